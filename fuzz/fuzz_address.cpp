// Any bytes as an address text, looked up in the fixed databases in both storage modes.
// The answer must be the one the range list gives, or the right error result.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fixture.h"
#include "fuzz/result_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Orvane_fuzz_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A NUL byte ends the text there, as it would for any C caller.
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str();

    // The parse accepts exactly what inet_pton accepts, IPv4 first.
    OrvaneAddress address = Orvane_parse_address(t);
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, t, &v4) == 1) {
        Orvane_fuzz_require(address.kind == 4 && address.ipv4_number == ntohl(v4.s_addr),
                            "IPv4 text parsed otherwise", t);
    } else if (inet_pton(AF_INET6, t, &v6) == 1) {
        Orvane_fuzz_require(address.kind == 4 || address.kind == 6, "IPv6 text refused", t);
        Orvane_fuzz_require(std::memcmp(address.ipv6_bytes, v6.s6_addr, 16) == 0,
                            "IPv6 bytes differ", t);
    } else {
        Orvane_fuzz_require(address.kind == -1, "no address, yet accepted", t);
    }

    Orvane_fuzz_check_lookup(t);
    return 0;
}
