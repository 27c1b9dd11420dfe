// Writes the small database that outside_program is run on. Usage: outside_database PATH
#include <cstdio>

#include "orvane/orvane_writer.h"

// Exits with 2 on a wrong argument count, 1 when the write fails, with the writer's error on
// stderr, and 0 otherwise.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    OrvaneWriterOptions options;
    options.db_type = 3;
    // Bytes not listed are zero, so doc_from is 2001:db8::, and the loop turns its copy into the
    // last address of that /32.
    std::array<uint8_t, 16> doc_from{0x20, 0x01, 0x0d, 0xb8}, doc_to = doc_from;
    for (int i = 4; i < 16; ++i) doc_to[i] = 0xFF;
    std::vector<OrvaneWriterRange> ranges = {
        Orvane_writer_ipv4_range(0x0A000000, 0x0AFFFFFF, "Tenville"),
        Orvane_writer_ipv6_range(doc_from, doc_to, "Docville"),
    };
    std::string error;
    if (!Orvane_write_database_file(argv[1], options, ranges, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
