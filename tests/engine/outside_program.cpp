// A program written as an outside user would write it: the public headers alone, linked
// against liborvane_engine.a by the system compiler. Usage:
//   outside_program DATABASE ADDRESS CITY [ADDRESS CITY ...]
// CITY "null" means that no range may hold the address. Exits 0 when every answer matches.
#include <cstdio>
#include <cstring>

#include "orvane/orvane.h"
#include "orvane/orvane_facts.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s DATABASE ADDRESS CITY [ADDRESS CITY ...]\n", argv[0]);
        return 2;
    }
    OrvaneDatabase *db = Orvane_open_database(argv[1]);
    if (db == nullptr) return 2;
    OrvaneDatabaseFacts facts;
    bool selected = Orvane_select_access_mode(db, MemoryCache) == 0;
    Orvane_database_facts(db, &facts);
    if (!selected || facts.access_mode != MemoryCache) {
        std::fprintf(stderr, "MemoryCache was not selected\n");
        Orvane_close_database(db);
        return 1;
    }
    int wrong = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        OrvaneResult *r = Orvane_lookup_all(db, argv[i]);
        const char *city = r != nullptr ? r->city : "null";
        std::printf("%s -> %s\n", argv[i], city);
        if (std::strcmp(city, argv[i + 1]) != 0) ++wrong;
        Orvane_release_result(r);
    }
    Orvane_close_database(db);
    return wrong == 0 ? 0 : 1;
}
