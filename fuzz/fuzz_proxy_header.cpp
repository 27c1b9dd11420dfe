// Any proxy header values through the module's choice of the client address, then the
// lookup of the chosen text in the fixed databases.
//
// Input: byte 0 says which of the six proxy headers the request carries (bits 0..5), whether
// proxy detection is on (bit 6), and whether the names arrive in lower case (bit 7); the
// rest is the header values in list order, separated by NUL bytes (which a header value
// cannot hold), of any length and any other bytes.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fixture.h"
#include "fuzz/result_check.h"
#include "module/client_address.h"

namespace {

const char *const connection_address = "192.0.2.1";

struct Request {
    std::vector<std::string> names;
    std::vector<std::string> values;
};

// apr_table_get's rule: the first entry whose name matches without regard to case.
const char *get_header(void *context, const char *name) {
    auto *request = static_cast<Request *>(context);
    for (size_t i = 0; i < request->names.size(); ++i) {
        if (strcasecmp(request->names[i].c_str(), name) == 0) return request->values[i].c_str();
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Orvane_fuzz_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t flags = data[0];
    bool detect_proxy = (flags & 0x40) != 0;
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back() += char(data[i]);
        }
    }

    Request request;
    size_t next_part = 0;
    const char *expected = nullptr;
    for (int h = 0; h < ORVANE_PROXY_HEADER_COUNT; ++h) {
        if ((flags & (1u << h)) == 0) continue;
        std::string name = orvane_proxy_headers[h];
        if ((flags & 0x80) != 0) {
            for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        request.names.push_back(name);
        request.values.push_back(next_part < parts.size() ? parts[next_part++] : std::string());
    }
    // The request holds them in reverse list order: the choice must follow the list, not
    // the order of the request's headers.
    std::reverse(request.names.begin(), request.names.end());
    std::reverse(request.values.begin(), request.values.end());
    if (detect_proxy && !request.values.empty()) expected = request.values.back().c_str();

    const char *chosen =
        Orvane_choose_client_address(detect_proxy, get_header, &request, connection_address);
    if (expected == nullptr) expected = connection_address;
    Orvane_fuzz_require(chosen == expected, "another header chosen", chosen);

    Orvane_fuzz_check_lookup(chosen);
    return 0;
}
