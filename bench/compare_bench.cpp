// Lookup cost of the engine against libmaxminddb and libGeoIP on the same ranges and texts,
// and against a floor: the least work this file layout allows (parse, index, binary search,
// the texts read in place). Run by bench/run_bench.py, which builds the data and prints the
// ratios; alone:
//
//   ORVANE_BENCH_DATA=DIR compare_bench [--benchmark_filter=...]
//   compare_bench --load FILE.bin      seconds to open FILE, load it into memory and verify it
//   compare_bench --copy FILE          seconds to copy FILE into fresh memory of the image's
//                                      kind, and nothing else: what any load must pay
//   compare_bench --addresses FILE.bin FILE.mmdb N    N sampled addresses, one per line
//   compare_bench --once NAME N        N lookups of the reader NAME (for callgrind), no timing
//
// DIR holds what run_bench.py writes: country.bin/.mmdb (the real country data), wide.bin
// /.mmdb (a generated type 26 set), city.bin with city4.mmdb and city6.mmdb (DB-IP's city
// data). A missing pair is skipped. libGeoIP reads /usr/share/GeoIP/GeoIP.dat (and
// GeoIPv6.dat), its own country data.
//
// Addresses: for each data set and family, ORVANE_BENCH_ADDRESSES texts (default 262144),
// each inside a range of the Orvane file picked at random (fixed seed) that the MMDB file
// also holds, so every reader finds every address. Names: SET/FAMILY/READER/FIELDS.
#include <GeoIP.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "orvane/orvane.h"

namespace {

std::string data_dir() {
    const char *dir = std::getenv("ORVANE_BENCH_DATA");
    return dir != nullptr ? dir : ".";
}

bool readable(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

size_t address_count() {
    const char *n = std::getenv("ORVANE_BENCH_ADDRESSES");
    return n != nullptr ? size_t(std::strtoul(n, nullptr, 10)) : size_t(1) << 18;
}

constexpr FieldMask bit(OrvaneField f) {
    return FieldMask(1) << f;
}

// The fields each comparison asks for, and the keys of the same fields in the MMDB files.
struct FieldSet {
    const char *name;
    FieldMask mask;
    std::vector<std::vector<const char *>> mmdb_paths;
};

const FieldSet kCountry{"country",
                        bit(OrvaneFieldCountryShort) | bit(OrvaneFieldCountryLong),
                        {{"country", "iso_code"}, {"country", "names", "en"}}};
const FieldSet kCountryFlat{"country",
                            bit(OrvaneFieldCountryShort) | bit(OrvaneFieldCountryLong),
                            {{"country_short"}, {"country_long"}}};
const FieldSet kCity10{"city10",
                       bit(OrvaneFieldCountryShort) | bit(OrvaneFieldCountryLong) |
                           bit(OrvaneFieldRegion) | bit(OrvaneFieldCity) |
                           bit(OrvaneFieldLatitude) | bit(OrvaneFieldLongitude) |
                           bit(OrvaneFieldZipcode) | bit(OrvaneFieldTimezone) |
                           bit(OrvaneFieldAreacode) | bit(OrvaneFieldDistrict),
                       {{"country_short"},
                        {"country_long"},
                        {"region"},
                        {"city"},
                        {"latitude"},
                        {"longitude"},
                        {"zipcode"},
                        {"timezone"},
                        {"areacode"},
                        {"district"}}};
FieldSet all_wide_fields() {
    FieldSet set{"all", 0, {}};
    for (int f = 0; f < OrvaneFieldSupplement1; ++f) {
        set.mask |= FieldMask(1) << f;
        set.mmdb_paths.push_back({orvane_fields[f].name});
    }
    return set;
}
const FieldSet kCity7{"city7",
                      bit(OrvaneFieldCountryShort) | bit(OrvaneFieldRegion) | bit(OrvaneFieldCity) |
                          bit(OrvaneFieldLatitude) | bit(OrvaneFieldLongitude) |
                          bit(OrvaneFieldZipcode) | bit(OrvaneFieldTimezone),
                      {{"country_code"},
                       {"state1"},
                       {"city"},
                       {"latitude"},
                       {"longitude"},
                       {"postcode"},
                       {"timezone"}}};

// ---- the floor: the least a reader of this layout must do, image in memory ----

struct FloorText {
    const char *data;
    uint32_t length;
};

// Parses text (inet_pton, IPv4 first), narrows with the index, binary-searches the row and
// points at the texts of mask in place. The bounds checks of the engine are left out: the
// file is known to be sound. Returns false when no row holds the address.
bool floor_lookup(const OrvaneDatabase *db, const char *text, FieldMask mask, FloorText *texts,
                  float *numbers) {
    const uint8_t *image = db->memory_image;
    uint8_t key[16];
    uint32_t width, count, base, index_base;
    if (inet_pton(AF_INET, text, key) == 1) {
        width = 4;
        count = db->ipv4_count;
        base = db->ipv4_base;
        index_base = db->ipv4_index_base;
    } else if (inet_pton(AF_INET6, text, key) == 1) {
        width = 16;
        count = db->ipv6_count;
        base = db->ipv6_base;
        index_base = db->ipv6_index_base;
    } else {
        return false;
    }
    uint32_t row_width = uint32_t(db->column_count) * 4 + (width == 16 ? 12 : 0);
    uint32_t low = 0, high = count;
    if (index_base != 0) {
        const uint8_t *entry = image + index_base - 1 + (uint32_t(key[0]) << 8 | key[1]) * 8;
        low = Orvane_load_u32le(entry);
        high = Orvane_load_u32le(entry + 4);
    }
    // Stored starts are least significant byte first.
    auto below = [&](const uint8_t *start) {
        for (uint32_t i = 0; i < width; ++i) {
            uint8_t s = start[width - 1 - i];
            if (key[i] != s) return key[i] < s;
        }
        return false;
    };
    const uint8_t *table = image + base - 1;
    const uint8_t *row = nullptr;
    while (low <= high) {
        uint32_t mid = low + (high - low) / 2;
        const uint8_t *probe = table + size_t(mid) * row_width;
        if (below(probe)) {
            if (mid == 0) return false;
            high = mid - 1;
        } else if (below(probe + row_width)) {
            row = probe;
            break;
        } else {
            low = mid + 1;
        }
    }
    if (row == nullptr) return false;
    const uint8_t *columns = row + width;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if ((mask & (FieldMask(1) << f)) == 0) continue;
        int column = Orvane_field_column(f, db->db_type);
        if (column < 2) continue;
        const uint8_t *cell = columns + 4 * (column - 2);
        OrvaneFieldKind kind = orvane_field_formats[f].kind;
        if (kind == OrvaneKindFloat) {
            numbers[f] = Orvane_load_f32le(cell);
            continue;
        }
        uint32_t offset = Orvane_load_u32le(cell);
        if (kind == OrvaneKindCountryLong) offset += ORVANE_LONG_COUNTRY_SKIP;
        texts[f] = FloorText{reinterpret_cast<const char *>(image + offset + 1), image[offset]};
        if (kind == OrvaneKindDecimalText) {
            char number[256];
            std::memcpy(number, texts[f].data, texts[f].length);
            number[texts[f].length] = '\0';
            numbers[f] = std::strtof(number, nullptr);
        }
    }
    return true;
}

// ---- data sets ----

struct DataSet {
    std::string name;
    std::string bin;
    std::string mmdb4, mmdb6;  // the same file for both families when the set has one
};

struct Opened {
    OrvaneDatabase *memory = nullptr;
    OrvaneDatabase *file = nullptr;
    MMDB_s mmdb4{}, mmdb6{};
    bool ok = false;
};

std::vector<std::string> sample_addresses(OrvaneDatabase *db, MMDB_s *mmdb, int family,
                                          size_t wanted) {
    std::vector<std::string> out;
    const uint8_t *image = db->memory_image;
    uint32_t count = family == 4 ? db->ipv4_count : db->ipv6_count;
    if (count == 0 || image == nullptr) return out;
    uint32_t width = family == 4 ? 4 : 16;
    uint32_t row_width = uint32_t(db->column_count) * 4 + (width == 16 ? 12 : 0);
    const uint8_t *table = image + (family == 4 ? db->ipv4_base : db->ipv6_base) - 1;
    std::mt19937_64 rng(family * 1000 + 7);
    char text[INET6_ADDRSTRLEN];
    for (size_t tries = 0; out.size() < wanted && tries < wanted * 20; ++tries) {
        uint32_t row = uint32_t(rng() % count);
        const uint8_t *start = table + size_t(row) * row_width;
        const uint8_t *next = start + row_width;
        uint8_t address[16];
        if (family == 4) {
            uint32_t a = Orvane_load_u32le(start), b = Orvane_load_u32le(next);
            if (b <= a) continue;
            uint32_t v = a + uint32_t(rng() % (uint64_t(b) - a));
            uint32_t n = htonl(v);
            inet_ntop(AF_INET, &n, text, sizeof text);
        } else {
            // Inside the row: the start with random low 64 bits kept below the next start
            // by taking the start's top half and the next start's top half apart.
            for (int i = 0; i < 16; ++i) address[i] = start[15 - i];
            bool same_top = std::memcmp(start + 8, next + 8, 8) == 0;
            if (!same_top) {
                uint64_t low = rng();
                for (int i = 0; i < 8; ++i) address[8 + i] = uint8_t(low >> (8 * (7 - i)));
            }
            inet_ntop(AF_INET6, address, text, sizeof text);
        }
        int gai = 0, mmdb_error = 0;
        MMDB_lookup_result_s r = MMDB_lookup_string(mmdb, text, &gai, &mmdb_error);
        if (gai != 0 || mmdb_error != MMDB_SUCCESS || !r.found_entry) continue;
        out.push_back(text);
    }
    return out;
}

// ---- the readers ----

using Reader = std::function<void(const char *text)>;

void run(benchmark::State &state, const std::vector<std::string> *addresses, Reader reader) {
    size_t n = addresses->size();
    size_t i = size_t(state.thread_index()) * 7919 % n;
    for (auto _ : state) {
        reader((*addresses)[i].c_str());
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

Reader orvane_view(OrvaneDatabase *db, FieldMask mask) {
    return [db, mask](const char *text) {
        OrvaneView view;
        int found = Orvane_lookup_view(db, text, mask, &view);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(view.country_short.data);
        benchmark::ClobberMemory();
    };
}

Reader orvane_copies(OrvaneDatabase *db, FieldMask mask) {
    return [db, mask](const char *text) {
        OrvaneResult *r = Orvane_lookup(db, text, mask);
        benchmark::DoNotOptimize(r);
        Orvane_release_result(r);
    };
}

Reader floor_reader(OrvaneDatabase *db, FieldMask mask, bool copies) {
    return [db, mask, copies](const char *text) {
        FloorText texts[OrvaneFieldCount] = {};
        float numbers[OrvaneFieldCount];
        bool found = floor_lookup(db, text, mask, texts, numbers);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(texts);
        if (!copies) return;
        // What a result of owned texts costs beyond the view: one allocation per text field,
        // the record's own, and their release.
        char *owned[OrvaneFieldCount];
        auto *record = static_cast<char *>(std::malloc(sizeof(OrvaneResult)));
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            if (orvane_fields[f].text == nullptr) continue;
            const FloorText &t = texts[f];
            const char *from = t.data != nullptr ? t.data : ORVANE_UNAVAILABLE;
            uint32_t length =
                t.data != nullptr ? t.length : uint32_t(sizeof ORVANE_UNAVAILABLE - 1);
            owned[f] = static_cast<char *>(std::malloc(length + 1));
            std::memcpy(owned[f], from, length);
            owned[f][length] = '\0';
        }
        benchmark::DoNotOptimize(owned);
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            if (orvane_fields[f].text != nullptr) std::free(owned[f]);
        }
        std::free(record);
    };
}

Reader mmdb_reader(MMDB_s *mmdb, const FieldSet *fields, bool copies) {
    return [mmdb, fields, copies](const char *text) {
        int gai = 0, error = 0;
        MMDB_lookup_result_s r = MMDB_lookup_string(mmdb, text, &gai, &error);
        if (!r.found_entry) return;
        char *owned[32];
        int n = 0;
        for (const auto &path : fields->mmdb_paths) {
            MMDB_entry_data_s data;
            const char *p[4] = {nullptr, nullptr, nullptr, nullptr};
            for (size_t k = 0; k < path.size(); ++k) p[k] = path[k];
            MMDB_aget_value(&r.entry, &data, p);
            benchmark::DoNotOptimize(data);
            if (copies && data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
                owned[n] = strndup(data.utf8_string, data.data_size);
                ++n;
            }
        }
        for (int k = 0; k < n; ++k) std::free(owned[k]);
    };
}

Reader geoip_reader(GeoIP *gi, bool ipv6) {
    return [gi, ipv6](const char *text) {
        int id = ipv6 ? GeoIP_id_by_addr_v6(gi, text) : GeoIP_id_by_addr(gi, text);
        const char *code = GeoIP_code_by_id(id);
        const char *name = GeoIP_name_by_id(id);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(name);
    };
}

// ---- cold readers: the lookup as a server's request meets it ----

// Between two of a server's lookups its request does other work (its own code, the kernel's
// network stack) that leaves little of the lookup's data in the core's private caches. The
// loop above keeps the trees' upper levels and the texts there, so its lookups wait for the
// memory far less often than a request's. A cold reader reads a buffer twice the size of
// the second-level cache before each lookup, untimed, and times the lookup alone.
constexpr size_t kColdBytes = size_t(2) << 20;
constexpr int64_t kColdLookups = 20000;

void run_cold(benchmark::State &state, const std::vector<std::string> *addresses,
              const Reader &reader) {
    static std::vector<uint8_t> churn(kColdBytes, 1);
    size_t n = addresses->size(), i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < churn.size(); at += 64) sum += churn[at];
        benchmark::DoNotOptimize(sum);
        auto start = std::chrono::steady_clock::now();
        reader((*addresses)[i].c_str());
        auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void add_cold(const std::string &name, const std::vector<std::string> *addresses, Reader reader) {
    if (addresses->empty()) return;
    benchmark::RegisterBenchmark(
        name.c_str(),
        [addresses, reader](benchmark::State &state) { run_cold(state, addresses, reader); })
        ->Iterations(kColdLookups)
        ->UseManualTime()
        ->Threads(1);
}

// Every reader by its name, for --once.
struct Registered {
    const std::vector<std::string> *addresses;
    Reader reader;
};
std::map<std::string, Registered> &registered() {
    static std::map<std::string, Registered> all;
    return all;
}

void add(const std::string &name, const std::vector<std::string> *addresses, Reader reader) {
    if (addresses->empty()) return;
    registered()[name] = Registered{addresses, reader};
    unsigned cores = std::thread::hardware_concurrency();
    benchmark::RegisterBenchmark(
        name.c_str(),
        [addresses, reader](benchmark::State &state) { run(state, addresses, reader); })
        ->Threads(1)
        ->Threads(int(cores))
        ->UseRealTime()
        ->MinTime(0.3);
}

// Every reader of one data set and family.
void register_set(const DataSet &set, Opened *o, int family, const std::vector<FieldSet> &fields,
                  bool with_all, GeoIP *geoip) {
    MMDB_s *mmdb = family == 4 ? &o->mmdb4 : &o->mmdb6;
    auto *addresses =
        new std::vector<std::string>(sample_addresses(o->memory, mmdb, family, address_count()));
    std::string prefix = set.name + "/ipv" + std::to_string(family) + "/";
    for (const FieldSet &f : fields) {
        auto *kept = new FieldSet(f);
        add(prefix + "view_memory/" + f.name, addresses, orvane_view(o->memory, f.mask));
        add(prefix + "view_file/" + f.name, addresses, orvane_view(o->file, f.mask));
        add(prefix + "copies_memory/" + f.name, addresses, orvane_copies(o->memory, f.mask));
        add(prefix + "floor/" + f.name, addresses, floor_reader(o->memory, f.mask, false));
        add(prefix + "floor_copies/" + f.name, addresses, floor_reader(o->memory, f.mask, true));
        add(prefix + "mmdb/" + f.name, addresses, mmdb_reader(mmdb, kept, false));
        add(prefix + "mmdb_copies/" + f.name, addresses, mmdb_reader(mmdb, kept, true));
    }
    if (with_all) {
        auto *all = new FieldSet(all_wide_fields());
        add(prefix + "all_memory/all", addresses, orvane_copies(o->memory, ORVANE_ALL_FIELDS));
        add(prefix + "all_file/all", addresses, orvane_copies(o->file, ORVANE_ALL_FIELDS));
        add(prefix + "floor_copies/all", addresses,
            floor_reader(o->memory, ORVANE_ALL_FIELDS, true));
        add(prefix + "mmdb_copies/all", addresses, mmdb_reader(mmdb, all, true));
    } else {
        add(prefix + "all_memory/all", addresses, orvane_copies(o->memory, ORVANE_ALL_FIELDS));
        add(prefix + "floor_copies/all", addresses,
            floor_reader(o->memory, ORVANE_ALL_FIELDS, true));
    }
    if (geoip != nullptr)
        add(prefix + "geoip/country", addresses, geoip_reader(geoip, family == 6));
    // What a request of Apache asks of the lookup, ours and the peers', with cold caches: on
    // libGeoIP's country data and on the full type 26 set.
    if (family != 4 || (geoip == nullptr && !with_all)) return;
    add_cold(prefix + "view_cold/country", addresses, orvane_view(o->memory, kCountry.mask));
    if (geoip != nullptr) {
        add_cold(prefix + "geoip_cold/country", addresses, geoip_reader(geoip, false));
    }
    if (with_all) {
        auto *all = new FieldSet(all_wide_fields());
        add_cold(prefix + "view_cold/all", addresses, orvane_view(o->memory, ORVANE_ALL_FIELDS));
        add_cold(prefix + "mmdb_cold/all", addresses, mmdb_reader(mmdb, all, false));
    }
}

Opened *open_set(const DataSet &set) {
    auto *o = new Opened;
    if (!readable(set.bin) || !readable(set.mmdb4) || !readable(set.mmdb6)) return o;
    o->memory = Orvane_open_database(set.bin.c_str());
    o->file = Orvane_open_database(set.bin.c_str());
    if (o->memory == nullptr || o->file == nullptr ||
        Orvane_select_access_mode(o->memory, MemoryCache) != 0 ||
        Orvane_select_access_mode(o->file, FileIo) != 0) {
        return o;
    }
    if (MMDB_open(set.mmdb4.c_str(), MMDB_MODE_MMAP, &o->mmdb4) != MMDB_SUCCESS) return o;
    if (MMDB_open(set.mmdb6.c_str(), MMDB_MODE_MMAP, &o->mmdb6) != MMDB_SUCCESS) return o;
    o->ok = true;
    return o;
}

int time_load(const char *path) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        OrvaneDatabase *db = Orvane_open_database(path);
        if (db == nullptr || Orvane_select_access_mode(db, MemoryCache) != 0) return 1;
        // As the module starts: the image verified whole before it serves.
        if (Orvane_verify_database(db, nullptr) != 0) return 1;
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Orvane_close_database(db);
        if (seconds < best) best = seconds;
    }
    std::printf("%.6f\n", best);
    return 0;
}

// The load's floor: the file read into a fresh private mapping that asks for huge pages, as
// the image's does, in the load's parts of 256 KiB; no check, no tree. Best of three.
int time_copy(const char *path) {
    int file = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) return 1;
    size_t size = size_t(st.st_size);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        void *p =
            mmap(nullptr, size + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return 1;
        madvise(p, size + 1, MADV_HUGEPAGE);
        auto *bytes = static_cast<uint8_t *>(p);
        constexpr size_t part = size_t(1) << 18;
        for (size_t done = 0; done < size;) {
            ssize_t n =
                pread(file, bytes + done, size - done < part ? size - done : part, off_t(done));
            if (n <= 0) return 1;
            done += size_t(n);
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        munmap(p, size + 1);
        if (seconds < best) best = seconds;
    }
    close(file);
    std::printf("%.6f\n", best);
    return 0;
}

}  // namespace

// Prints count addresses sampled as the benchmarks sample theirs, four IPv4 to one IPv6.
int print_addresses(const char *bin, const char *mmdb_path, size_t count) {
    OrvaneDatabase *db = Orvane_open_database(bin);
    MMDB_s mmdb;
    if (db == nullptr || Orvane_select_access_mode(db, MemoryCache) != 0 ||
        MMDB_open(mmdb_path, MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) {
        return 1;
    }
    std::vector<std::string> v4 = sample_addresses(db, &mmdb, 4, count - count / 5);
    std::vector<std::string> v6 = sample_addresses(db, &mmdb, 6, count / 5);
    for (size_t i = 0, j = 0; i < v4.size() || j < v6.size();) {
        if (i < v4.size()) std::printf("%s\n", v4[i++].c_str());
        if (i % 4 == 0 && j < v6.size()) std::printf("%s\n", v6[j++].c_str());
    }
    MMDB_close(&mmdb);
    Orvane_close_database(db);
    return 0;
}

// count lookups of one reader, outside Google Benchmark: under callgrind, the instructions the
// reader's own functions collect (--toggle-collect) divided by count are its cost per lookup.
__attribute__((noinline)) void run_once(const Registered &r, size_t count) {
    size_t n = r.addresses->size();
    for (size_t i = 0; i < count; ++i) r.reader((*r.addresses)[i % n].c_str());
}

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return time_load(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--copy") == 0) return time_copy(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "--addresses") == 0) {
        return print_addresses(argv[2], argv[3], size_t(std::strtoul(argv[4], nullptr, 10)));
    }
    const char *once = nullptr;
    size_t once_count = 0;
    if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
        once = argv[2];
        once_count = size_t(std::strtoul(argv[3], nullptr, 10));
        argc = 1;
    }
    benchmark::Initialize(&argc, argv);
    std::string dir = data_dir();

    GeoIP *geoip4 = GeoIP_open("/usr/share/GeoIP/GeoIP.dat", GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
    GeoIP *geoip6 =
        readable("/usr/share/GeoIP/GeoIPv6.dat")
            ? GeoIP_open("/usr/share/GeoIP/GeoIPv6.dat", GEOIP_MEMORY_CACHE | GEOIP_SILENCE)
            : nullptr;

    DataSet country{"country", dir + "/country.bin", dir + "/country.mmdb", dir + "/country.mmdb"};
    DataSet wide{"wide", dir + "/wide.bin", dir + "/wide.mmdb", dir + "/wide.mmdb"};
    DataSet city{"city", dir + "/city.bin", dir + "/city4.mmdb", dir + "/city6.mmdb"};
    if (Opened *o = open_set(country); o->ok) {
        register_set(country, o, 4, {kCountry}, false, geoip4);
        register_set(country, o, 6, {kCountry}, false, geoip6);
    }
    if (Opened *o = open_set(wide); o->ok) {
        register_set(wide, o, 4, {kCountryFlat, kCity10}, true, nullptr);
        register_set(wide, o, 6, {kCity10}, true, nullptr);
    }
    if (Opened *o = open_set(city); o->ok) {
        register_set(city, o, 4, {kCity7}, false, nullptr);
        register_set(city, o, 6, {kCity7}, false, nullptr);
    }
    if (once != nullptr) {
        auto found = registered().find(once);
        if (found == registered().end()) {
            std::fprintf(stderr, "compare_bench: no reader %s\n", once);
            return 1;
        }
        run_once(found->second, once_count);
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
