// Writes the networks of a flat-layout MMDB file (such as the DB-IP Lite city files) as CSV
// with a header and a network column, one line per network, for the conversion benchmark:
// the route through CSV that orvane-build's direct MMDB input is measured against.
//
//   mmdb_to_csv FILE.mmdb > networks.csv
#include <arpa/inet.h>
#include <maxminddb.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;

// These are both the header names and the top-level keys looked up in each record, so their order
// fixes the columns.
const char *const kFields[] = {"country_code", "state1",    "city",    "postcode",
                               "latitude",     "longitude", "timezone"};

// Nine and seventeen significant digits are enough to read a float and a double back unchanged. A
// value of another type, such as an integer or a map, prints nothing and leaves its cell empty.
void put_text(const MMDB_entry_data_s &d) {
    if (d.type == MMDB_DATA_TYPE_FLOAT) {
        std::printf("%.9g", double(d.float_value));
    } else if (d.type == MMDB_DATA_TYPE_DOUBLE) {
        std::printf("%.17g", d.double_value);
    } else if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
        // The library's strings are not null-terminated, so the length must come from data_size.
        std::string s(d.utf8_string, d.data_size);
        bool quote = s.find_first_of(",\"\r\n") != std::string::npos;
        if (!quote) {
            std::fwrite(s.data(), 1, s.size(), stdout);
            return;
        }
        // Inner quotes are doubled: a"b,c becomes "a""b,c".
        std::putchar('"');
        for (char c : s) {
            if (c == '"') std::putchar('"');
            std::putchar(c);
        }
        std::putchar('"');
    }
}

}  // namespace

int main(int argc, char **argv) {
    MMDB_s db;
    if (argc != 2 || MMDB_open(argv[1], MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
        std::fprintf(stderr, "usage: mmdb_to_csv FILE.mmdb (a readable MMDB file)\n");
        return 2;
    }
    int bits = db.metadata.ip_version == 4 ? 32 : 128;
    std::printf("network");
    for (const char *f : kFields) std::printf(",%s", f);
    std::printf("\n");
    // A tree record still to be visited. type tells whether node or entry is meaningful; depth is
    // the prefix length so far, and prefix is right-aligned in a number of bits width.
    struct Frame {
        uint8_t type;
        uint32_t node;
        MMDB_entry_s entry;
        int depth;
        u128 prefix;
    };
    // Depth-first walk from root node 0 with an explicit stack. Visited nodes are not remembered,
    // so a subtree reachable by two paths is written once for each.
    std::vector<Frame> stack{{MMDB_RECORD_TYPE_SEARCH_NODE, 0, {}, 0, 0}};
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE) {
            MMDB_search_node_s node;
            if (MMDB_read_node(&db, f.node, &node) != MMDB_SUCCESS) return 1;
            // Right first onto the stack, so that the lower half comes out first.
            stack.push_back({node.right_record_type, uint32_t(node.right_record),
                             node.right_record_entry, f.depth + 1,
                             f.prefix | u128(1) << (bits - 1 - f.depth)});
            stack.push_back({node.left_record_type, uint32_t(node.left_record),
                             node.left_record_entry, f.depth + 1, f.prefix});
            continue;
        }
        // Networks without data get no line.
        if (f.type != MMDB_RECORD_TYPE_DATA) continue;
        {
            MMDB_entry_s entry = f.entry;
            u128 prefix = f.prefix;
            uint8_t bytes[16];
            u128 v = prefix;
            // Lowest byte last gives network order. A 32-bit prefix fills bytes 12 to 15, hence
            // the bytes + 12 below.
            for (int i = 15; i >= 0; --i, v >>= 8) bytes[i] = uint8_t(v);
            char text[INET6_ADDRSTRLEN];
            inet_ntop(bits == 32 ? AF_INET : AF_INET6, bits == 32 ? bytes + 12 : bytes, text,
                      sizeof text);
            std::printf("%s/%d", text, f.depth);
            for (const char *name : kFields) {
                std::putchar(',');
                MMDB_entry_data_s d;
                const char *path[] = {name, nullptr};
                // The comma is already out, so a missing key still leaves an empty cell and each
                // line keeps eight columns.
                if (MMDB_aget_value(&entry, &d, path) == MMDB_SUCCESS && d.has_data) put_text(d);
            }
            std::putchar('\n');
        }
    }
    MMDB_close(&db);
    return 0;
}
