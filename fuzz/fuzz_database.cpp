// Any bytes as a database file: opened twice, once per storage mode, and a few addresses of
// each family looked up in both. Nothing may read outside the file, and both modes must give
// the same answer, whatever the file holds, and the view (Orvane_lookup_view) the same bytes
// as the owned result, and a found row's range holds the address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "fuzz/memory_file.h"
#include "fuzz/result_check.h"
#include "orvane/orvane.h"

namespace {

// The edges of both tables, each IPv4-carrying IPv6 form, and texts that are no address.
const char *const fixed_addresses[] = {
    "0.0.0.0",
    "1.2.3.4",
    "127.255.0.1",
    "255.255.255.254",
    "255.255.255.255",
    "::ffff:192.0.2.1",
    "2002:c000:201::1",
    "2001:0:4136:e378:8000:63bf:3fff:fdd2",
    "::",
    "::1",
    "2001:db8::1",
    "8000::",
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "not an address",
};

void lookup_both(const OrvaneDatabase *file, const OrvaneDatabase *memory, const char *text,
                 FieldMask mask) {
    OrvaneResult *a = Orvane_lookup(file, text, mask);
    OrvaneResult *b = Orvane_lookup(memory, text, mask);
    Orvane_fuzz_touch_texts(a);
    Orvane_fuzz_require_same(a, b, text);
    Orvane_fuzz_require_view(file, text, mask, a);
    Orvane_fuzz_require_view(memory, text, mask, b);
    Orvane_fuzz_require_range(file, text, mask);
    Orvane_fuzz_require_range(memory, text, mask);
    Orvane_release_result(a);
    Orvane_release_result(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static OrvaneFuzzFile file = {-1, {}};
    if (file.fd < 0) {
        Orvane_fuzz_require(Orvane_fuzz_file_create(&file), "memfd_create failed", nullptr);
    }
    Orvane_fuzz_require(Orvane_fuzz_file_fill(&file, data, size), "cannot write the file", nullptr);

    OrvaneDatabase *file_db = Orvane_open_database(file.path);
    OrvaneDatabase *memory_db = Orvane_open_database(file.path);
    Orvane_fuzz_require((file_db == nullptr) == (memory_db == nullptr),
                        "the same bytes opened once and refused once", nullptr);
    if (file_db == nullptr) return 0;
    Orvane_fuzz_require(Orvane_select_access_mode(file_db, FileIo) == 0, "FileIo refused", nullptr);
    // A file the open check accepted always loads: the image is the file.
    Orvane_fuzz_require(Orvane_select_access_mode(memory_db, MemoryCache) == 0, "image not loaded",
                        nullptr);

    // The whole-file pass reads every row of the accepted tables; both modes see the same
    // bytes, so they must find the same first fault.
    OrvaneVerifyReport from_file, from_memory;
    int file_status = Orvane_verify_database(file_db, &from_file);
    int memory_status = Orvane_verify_database(memory_db, &from_memory);
    Orvane_fuzz_require(file_status == memory_status && from_file.problem == from_memory.problem &&
                            from_file.offset == from_memory.offset,
                        "the verification differs between the modes", nullptr);

    for (const char *text : fixed_addresses)
        lookup_both(file_db, memory_db, text, ORVANE_ALL_FIELDS);

    // Addresses and a field mask taken from the input's last bytes, so the fuzzer can aim
    // at any row and any subset of fields.
    uint8_t tail[24] = {};
    size_t n = size < sizeof tail ? size : sizeof tail;
    std::memcpy(tail, data + size - n, n);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET, tail, text, sizeof text);
    lookup_both(file_db, memory_db, text, ORVANE_ALL_FIELDS);
    inet_ntop(AF_INET6, tail + 4, text, sizeof text);
    FieldMask mask;
    std::memcpy(&mask, tail + 20, sizeof mask);
    lookup_both(file_db, memory_db, text, mask);

    Orvane_close_database(file_db);
    Orvane_close_database(memory_db);
    return 0;
}
