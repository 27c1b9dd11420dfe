#include "module/request_lookup.h"

#include <cstring>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_tables.h"
// clang-format on

#include "module/auto_reload.h"
#include "module/client_address.h"
#include "module/counters.h"
#include "module/settings.h"
#include "orvane/fields.h"
#include "published/continent_code.h"
#include "published/network_text.h"

namespace {

// The fields that stand among the published variables (the supplements do not), and the
// range.
constexpr FieldMask PUBLISHED_FIELDS = ((FieldMask(1) << (ORVANE_PUBLISHED_COUNT - 1)) - 1) |
                                       ORVANE_NETWORK_FIELD | ORVANE_CONTINENT_FIELD;
constexpr FieldMask COUNTRY_FIELD = FieldMask(1) << OrvaneFieldCountryShort;

// A subrequest's or redirect's chain of earlier requests is short; the walk is bounded all
// the same.
constexpr int MAX_CHAIN = 16;

const char *request_header(void *headers_in, const char *name) {
    return apr_table_get(static_cast<const apr_table_t *>(headers_in), name);
}

// Copies n bytes in a few wide moves (overlapping at the end) instead of a call: the texts are
// short, and a call per text cost more than the copy.
inline void copy_text(char *to, const char *from, size_t n) {
    for (; n >= 8; n -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
    if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Looks the address up for the fields of mask and fills their values in lookup: one search,
// and one block of the request's pool that takes every text as the module publishes it.
// Every search is counted (counters.h), with the time it took.
OrvaneLookupStatus fetch(apr_pool_t *pool, const OrvaneDatabase *database, FieldMask mask,
                         OrvaneRequestLookup *lookup) {
    uint64_t started = Orvane_counter_clock();
    OrvaneView view;
    OrvaneRange range;
    bool network = (mask & ORVANE_NETWORK_FIELD) != 0;
    bool continent = (mask & ORVANE_CONTINENT_FIELD) != 0;
    // The range and the continent are no fields of the row; the continent needs the country.
    FieldMask fields = mask & ~(ORVANE_NETWORK_FIELD | ORVANE_CONTINENT_FIELD);
    FieldMask read = fields | (continent ? COUNTRY_FIELD : 0);
    int found = network ? Orvane_lookup_view_range(database, lookup->values[0], read, &view, &range)
                        : Orvane_lookup_view(database, lookup->values[0], read, &view);
    if (found == 0) {
        // Nothing is kept of an answer that does not exist.
        for (int i = 1; i < ORVANE_VARIABLE_COUNT; ++i) lookup->values[i] = nullptr;
        lookup->fields = 0;
        Orvane_count_lookup(OrvaneOutcomeNotFound, Orvane_counter_clock() - started);
        return OrvaneLookupNotFound;
    }
    size_t size = 0;
    for (FieldMask left = fields; left != 0; left &= left - 1) {
        const OrvaneFieldInfo &field = orvane_fields[__builtin_ctz(left)];
        size += field.view_text != nullptr ? (view.*field.view_text).length + 1
                                           : size_t(ORVANE_NUMBER_BUFFER);
    }
    char *at = static_cast<char *>(apr_palloc(pool, size));
    for (FieldMask left = fields; left != 0; left &= left - 1) {
        int f = __builtin_ctz(left);
        const OrvaneFieldInfo &field = orvane_fields[f];
        lookup->values[1 + f] = at;
        if (field.view_text != nullptr) {
            const OrvaneText &text = view.*field.view_text;
            copy_text(at, text.data, text.length);
            at[text.length] = '\0';
            at += text.length + 1;
        } else {
            char number[ORVANE_NUMBER_BUFFER];
            size_t length = std::strlen(Orvane_format_number(view.*field.view_number, number));
            std::memcpy(at, number, length + 1);
            at += length + 1;
        }
    }
    if (network) {
        char text[ORVANE_NETWORK_BUFFER];
        // An error view holds its message in every text, and so does the network's value.
        lookup->values[ORVANE_NETWORK_VARIABLE] =
            found == 1 ? apr_pstrdup(pool, Orvane_format_network(range, text))
                       : apr_pstrmemdup(pool, view.country_short.data, view.country_short.length);
    }
    if (continent) {
        // The table's texts live as long as the program; an error view's message is copied.
        const OrvaneText &country = view.country_short;
        lookup->values[ORVANE_CONTINENT_VARIABLE] =
            found == 1 ? Orvane_continent_code(country.data, country.length)
                       : apr_pstrmemdup(pool, country.data, country.length);
    }
    lookup->fields |= mask;
    // An error view holds its message in every text: the invalid address's, or the
    // message of an IPv6 address in a file without IPv6 rows.
    const OrvaneText &message = view.country_short;
    bool invalid = found == -1 && message.length == sizeof ORVANE_INVALID_ADDRESS - 1 &&
                   std::memcmp(message.data, ORVANE_INVALID_ADDRESS, message.length) == 0;
    Orvane_count_lookup(found == 1 ? OrvaneOutcomeFound
                        : invalid  ? OrvaneOutcomeInvalid
                                   : OrvaneOutcomeError,
                        Orvane_counter_clock() - started);
    return found == 1 ? OrvaneLookupFound : OrvaneLookupError;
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
    const OrvaneServerSettings *settings = Orvane_settings_of(request->server);
    if (!settings->enabled) return nullptr;
    mask &= PUBLISHED_FIELDS;

    auto *lookup = static_cast<OrvaneRequestLookup *>(
        ap_get_module_config(request->request_config, &Orvane_module));
    bool searched = lookup != nullptr;
    if (lookup == nullptr) {
        const OrvaneDatabase *database = Orvane_current_database(settings, request);
        if (database == nullptr) return nullptr;
        // A link-local peer's address comes with its zone ("fe80::1%lo"), which is no part
        // of the address looked up; proxy header values are taken as they stand.
        const char *connection = request->useragent_ip;
        if (connection != nullptr) {
            size_t length = Orvane_address_length_without_zone(connection);
            if (connection[length] != '\0') {
                connection = apr_pstrmemdup(request->pool, connection, length);
            }
        }
        const char *address = Orvane_choose_client_address(
            settings->detect_proxy != 0, request_header, request->headers_in, connection);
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
