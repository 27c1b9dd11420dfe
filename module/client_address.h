// The choice of the address text to look up for a request: the connection's address, or,
// when proxy detection is on, the whole value of the first present proxy header. Kept apart
// from the module so that it can be driven without a server (fuzzing, tests); it needs no
// httpd headers, only a way to read a request header.
#ifndef ORVANE_MODULE_CLIENT_ADDRESS_H
#define ORVANE_MODULE_CLIENT_ADDRESS_H

constexpr int ORVANE_PROXY_HEADER_COUNT = 6;

// Consulted in this order; the first present one wins. No other header is read.
extern const char *const orvane_proxy_headers[ORVANE_PROXY_HEADER_COUNT];

// Returns the value of the request header name (compared without regard to case), or null
// when the request has no such header. context is passed through unchanged.
typedef const char *(*OrvaneHeaderGetter)(void *context, const char *name);

// With detect_proxy, the value of the first of orvane_proxy_headers that get_header finds,
// exactly as it is held: not split at commas, not trimmed, not checked, and an empty value
// counts as present. Otherwise, or when none is present, connection_address. The result is
// one of those pointers, or null when connection_address is null and no header applies.
const char *Orvane_choose_client_address(bool detect_proxy, OrvaneHeaderGetter get_header,
                                         void *context, const char *connection_address);

#endif
