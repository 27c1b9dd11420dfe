/* The publishing floor of the Apache benchmark: a module that does nothing but what any
 * geolocation module must do to publish 26 variables in the environment and in the notes,
 * 52 apr_table_addn calls of constant names and values, in the same hook mod_orvane uses.
 * Built by bench/run_bench.py with apxs at benchmark time; never installed. */
/* httpd.h comes first: the other headers use its types. */
/* clang-format off */
#include "httpd.h"
#include "http_config.h"
#include "http_protocol.h"
#include "apr_tables.h"
/* clang-format on */

static const char *const names[26] = {
    "ORVANE_IP",
    "ORVANE_COUNTRY_SHORT",
    "ORVANE_COUNTRY_LONG",
    "ORVANE_REGION",
    "ORVANE_CITY",
    "ORVANE_ISP",
    "ORVANE_LATITUDE",
    "ORVANE_LONGITUDE",
    "ORVANE_DOMAIN",
    "ORVANE_ZIPCODE",
    "ORVANE_TIMEZONE",
    "ORVANE_NETSPEED",
    "ORVANE_IDDCODE",
    "ORVANE_AREACODE",
    "ORVANE_WEATHERSTATIONCODE",
    "ORVANE_WEATHERSTATIONNAME",
    "ORVANE_MCC",
    "ORVANE_MNC",
    "ORVANE_MOBILEBRAND",
    "ORVANE_ELEVATION",
    "ORVANE_USAGETYPE",
    "ORVANE_ADDRESSTYPE",
    "ORVANE_CATEGORY",
    "ORVANE_DISTRICT",
    "ORVANE_ASN",
    "ORVANE_AS",
};

static int publish_floor(request_rec *r) {
    int i;
    for (i = 0; i < 26; ++i) apr_table_addn(r->subprocess_env, names[i], "value");
    for (i = 0; i < 26; ++i) apr_table_addn(r->notes, names[i], "value");
    return DECLINED;
}

static void register_hooks(apr_pool_t *p) {
    (void)p;
    ap_hook_post_read_request(publish_floor, NULL, NULL, APR_HOOK_MIDDLE);
}

module AP_MODULE_DECLARE_DATA publish_floor_module = {
    STANDARD20_MODULE_STUFF, NULL, NULL, NULL, NULL, NULL, register_hooks,
};
