#include "module/request_lookup.h"

#include <cstring>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_tables.h"
// clang-format on

#include "engine/format.h"
#include "module/client_address.h"
#include "module/counters.h"
#include "module/settings.h"

namespace {

// The fields that stand among the published variables (the supplements do not).
constexpr FieldMask PUBLISHED_FIELDS = (FieldMask(1) << (ORVANE_PUBLISHED_COUNT - 1)) - 1;

// A subrequest's or redirect's chain of earlier requests is short; the walk is bounded all
// the same.
constexpr int MAX_CHAIN = 16;

const char *request_header(void *headers_in, const char *name) {
    return apr_table_get(static_cast<const apr_table_t *>(headers_in), name);
}

const char *number_value(apr_pool_t *pool, float value) {
    char number[ORVANE_NUMBER_BUFFER];
    return apr_pstrdup(pool, Orvane_format_number(value, number));
}

// Looks address up for the fields of mask and fills their values in lookup.
// Every search is counted (counters.h), with the time it took.
OrvaneLookupStatus fetch(apr_pool_t *pool, const OrvaneDatabase *database, FieldMask mask,
                         OrvaneRequestLookup *lookup) {
    uint64_t started = Orvane_counter_clock();
    const char *address = lookup->values[0];
    OrvaneAddress parsed = Orvane_parse_address(address);
    OrvaneResult *result = Orvane_lookup(database, address, mask);
    if (result == nullptr) {
        // Nothing is kept of an answer that does not exist.
        for (int i = 1; i < ORVANE_PUBLISHED_COUNT; ++i) lookup->values[i] = nullptr;
        lookup->fields = 0;
        Orvane_count_lookup(OrvaneOutcomeNotFound, Orvane_counter_clock() - started);
        return OrvaneLookupNotFound;
    }
    for (int f = 0; f < ORVANE_PUBLISHED_COUNT - 1; ++f) {
        if ((mask & (FieldMask(1) << f)) == 0) continue;
        const OrvaneFieldInfo &field = orvane_fields[f];
        lookup->values[1 + f] = field.text != nullptr ? apr_pstrdup(pool, result->*field.text)
                                                      : number_value(pool, result->*field.number);
    }
    Orvane_release_result(result);
    lookup->fields |= mask;
    // The same two cases in which the lookup hands out its error result.
    bool invalid = parsed.kind == -1;
    bool error = invalid || (parsed.kind == 6 && database->ipv6_count == 0);
    Orvane_count_lookup(invalid ? OrvaneOutcomeInvalid
                        : error ? OrvaneOutcomeError
                                : OrvaneOutcomeFound,
                        Orvane_counter_clock() - started);
    return error ? OrvaneLookupError : OrvaneLookupFound;
}

// The answer an earlier request of the chain (the main request of a subrequest, the request
// an internal redirect came from) holds for the same settings and address, or null.
const OrvaneRequestLookup *earlier_answer(const request_rec *request, const void *settings,
                                          const char *address) {
    const request_rec *earlier = request->main != nullptr ? request->main : request->prev;
    for (int step = 0; earlier != nullptr && step < MAX_CHAIN; ++step) {
        auto *lookup = static_cast<const OrvaneRequestLookup *>(
            ap_get_module_config(earlier->request_config, &Orvane_module));
        if (lookup != nullptr && lookup->settings == settings &&
            std::strcmp(lookup->values[0], address) == 0) {
            return lookup;
        }
        earlier = earlier->main != nullptr ? earlier->main : earlier->prev;
    }
    return nullptr;
}

}  // namespace

const OrvaneRequestLookup *Orvane_request_lookup(request_rec *request, FieldMask mask) {
    const OrvaneServerSettings *settings = settings_of(request->server);
    if (!settings->enabled) return nullptr;
    mask &= PUBLISHED_FIELDS;

    auto *lookup = static_cast<OrvaneRequestLookup *>(
        ap_get_module_config(request->request_config, &Orvane_module));
    bool searched = lookup != nullptr;
    if (lookup == nullptr) {
        const OrvaneDatabase *database = current_database(settings, request);
        if (database == nullptr) return nullptr;
        const char *address =
            Orvane_choose_client_address(settings->detect_proxy != 0, request_header,
                                         request->headers_in, request->useragent_ip);
        if (address == nullptr) return nullptr;
        lookup = static_cast<OrvaneRequestLookup *>(
            apr_palloc(request->pool, sizeof(OrvaneRequestLookup)));
        *lookup = OrvaneRequestLookup{};
        if (const OrvaneRequestLookup *earlier = earlier_answer(request, settings, address)) {
            // The earlier request's values live in its pool, which outlives this request.
            *lookup = *earlier;
            searched = true;
        }
        if (!searched) lookup->database = database;
        lookup->settings = settings;
        lookup->values[0] = address;
        ap_set_module_config(request->request_config, &Orvane_module, lookup);
    }
    // The first search runs even for no field: whether a range holds the address decides
    // whether anything is published at all.
    FieldMask missing = mask & ~lookup->fields;
    if (!searched || (missing != 0 && lookup->status != OrvaneLookupNotFound)) {
        lookup->status = fetch(request->pool, lookup->database, missing, lookup);
    }
    return lookup;
}
