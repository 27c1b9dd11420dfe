/*
 * Scans a fixed, ordered header list through the caller's getter, falling back to the connection's
 * address.
 */
#include "module/client_address.h"

const char *const orvane_proxy_headers[ORVANE_PROXY_HEADER_COUNT] = {
    "Client-IP", "X-Forwarded-For", "X-Forwarded-IP", "Forwarded-For", "X-Forwarded", "Via",
};

const char *Orvane_choose_client_address(bool detect_proxy, OrvaneHeaderGetter get_header,
                                         void *context, const char *connection_address) {
    // When detect_proxy is false, get_header is never called, so it may be null.
    if (detect_proxy) {
        for (const char *name : orvane_proxy_headers) {
            const char *value = get_header(context, name);
            if (value != nullptr) return value;
        }
    }
    return connection_address;
}
