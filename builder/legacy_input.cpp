/*
 * Reads a legacy GeoIP database through libGeoIP and replays it as one source of a merged build.
 * The code walks the address space by lookups: it looks up an address, takes the result for the
 * range around it and goes on just past its end. Distinct records and joined ranges pile up in the
 * OrvaneLegacyInput, each range naming its record by index. Orvane_legacy_read must come before
 * Orvane_legacy_source, which turns those indexes into value ids, drops the records and sets up
 * next_range.
 */
#include "builder/legacy_input.h"

#include <GeoIP.h>
#include <GeoIPCity.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Selects the libGeoIP lookup that values_at makes, and so how its answer is spread over the
// fields.
enum Reader { ReadCountry, ReadRegion, ReadCity, ReadName, ReadNetspeed };

struct Edition {
    int edition;
    int family;
    Reader reader;
    // Where kNone stands, the reader chooses the fields itself. OrvaneFieldAsn makes values_at
    // split the text into number and name.
    OrvaneField field;  // where ReadName puts its text (the ASNum editions: asn and as)
};

// The editions whose data map onto fields (the fields an input gives are those its records
// hold).
constexpr OrvaneField kNone = OrvaneFieldCount;
// The family picks the walk and so which lookup functions are called. The region editions are
// listed for IPv4 only, and ReadRegion relies on that: it looks at ipnum and never at v6.
constexpr Edition kEditions[] = {
    {GEOIP_COUNTRY_EDITION, 4, ReadCountry, kNone},
    {GEOIP_LARGE_COUNTRY_EDITION, 4, ReadCountry, kNone},
    {GEOIP_COUNTRY_EDITION_V6, 6, ReadCountry, kNone},
    {GEOIP_LARGE_COUNTRY_EDITION_V6, 6, ReadCountry, kNone},
    {GEOIP_REGION_EDITION_REV0, 4, ReadRegion, kNone},
    {GEOIP_REGION_EDITION_REV1, 4, ReadRegion, kNone},
    {GEOIP_CITY_EDITION_REV0, 4, ReadCity, kNone},
    {GEOIP_CITY_EDITION_REV1, 4, ReadCity, kNone},
    {GEOIP_CITY_EDITION_REV0_V6, 6, ReadCity, kNone},
    {GEOIP_CITY_EDITION_REV1_V6, 6, ReadCity, kNone},
    {GEOIP_ASNUM_EDITION, 4, ReadName, OrvaneFieldAsn},
    {GEOIP_ASNUM_EDITION_V6, 6, ReadName, OrvaneFieldAsn},
    {GEOIP_ISP_EDITION, 4, ReadName, OrvaneFieldIsp},
    {GEOIP_ISP_EDITION_V6, 6, ReadName, OrvaneFieldIsp},
    {GEOIP_ORG_EDITION, 4, ReadName, OrvaneFieldIsp},
    {GEOIP_ORG_EDITION_V6, 6, ReadName, OrvaneFieldIsp},
    {GEOIP_DOMAIN_EDITION, 4, ReadName, OrvaneFieldDomain},
    {GEOIP_DOMAIN_EDITION_V6, 6, ReadName, OrvaneFieldDomain},
    {GEOIP_NETSPEED_EDITION, 4, ReadNetspeed, OrvaneFieldNetspeed},
    {GEOIP_NETSPEED_EDITION_REV1, 4, ReadName, OrvaneFieldNetspeed},
    {GEOIP_NETSPEED_EDITION_REV1_V6, 6, ReadName, OrvaneFieldNetspeed},
};

// The IPv6 prefixes that lookups answer from the IPv4 table, in ascending order.
struct Prefix {
    OrvaneU128 start;
    int bits;
};
constexpr OrvaneU128 kOne = 1;
// walk_ipv6 takes the first entry that ends at or above its position, so the order matters. These
// blocks are left out of the IPv6 ranges altogether; the first begins at 0, which makes ::1:0:0
// the first address looked up.
const Prefix kIpv4Forms[] = {
    {0, 96},                             // ::a.b.c.d
    {OrvaneU128(0xFFFF) << 32, 96},      // ::ffff:a.b.c.d
    {OrvaneU128(0x20010000) << 96, 32},  // Teredo
    {OrvaneU128(0x2002) << 112, 16},     // 6to4
};

// Setting the host bits with OR works from any address inside the prefix, not just its first: 5
// with 126 bits gives 5 | 3 = 7. Zero bits are handled apart because a shift by 128, the full
// width of the type, is undefined.
OrvaneU128 prefix_end(OrvaneU128 start, int bits) {
    return bits == 0 ? ~OrvaneU128(0) : start | ((kOne << (128 - bits)) - 1);
}

// Fills from the last byte backwards, so that the lowest eight bits land in s6_addr[15], as
// network order wants.
geoipv6_t to_in6(OrvaneU128 value) {
    geoipv6_t address;
    for (int i = 15; i >= 0; --i, value >>= 8) address.s6_addr[i] = uint8_t(value);
    return address;
}

// Null and empty texts leave the field as it was and its held bit clear, so callers can pass
// lookup results on unchecked.
void set_text(OrvaneValues *values, OrvaneField field, const char *text) {
    if (text == nullptr || text[0] == '\0') return;
    values->texts[field] = text;
    values->held |= uint32_t(1) << field;
}

// The country of a libGeoIP country code: its code and, from libGeoIP's own table in its
// default character set (ASCII for every country), its name, as mod_geoip publishes it
// whatever the edition.
void set_country_id(OrvaneValues *values, int id) {
    // The upper bound also keeps the direct index into GeoIP_country_name inside the table.
    if (id <= 0 || unsigned(id) >= GeoIP_num_countries()) return;  // 0: "--", no country
    set_text(values, OrvaneFieldCountryShort, GeoIP_code_by_id(id));
    set_text(values, OrvaneFieldCountryLong, GeoIP_country_name[id]);
}

// The same for a record's code.
void set_country(OrvaneValues *values, const char *code) {
    if (code != nullptr && code[0] != '\0') set_country_id(values, GeoIP_id_by_code(code));
}

// "AS15169 Google LLC": the number and the name.
void set_asn(OrvaneValues *values, const char *text) {
    // "AS64500 Example Net" gives asn 64500 and as "Example Net"; "AS64500" alone gives only asn.
    // A text without the prefix goes to as whole.
    if (text[0] != 'A' || text[1] != 'S') return set_text(values, OrvaneFieldAs, text);
    const char *space = std::strchr(text, ' ');
    std::string number(text + 2,
                       space != nullptr ? size_t(space - text - 2) : std::strlen(text + 2));
    set_text(values, OrvaneFieldAsn, number.c_str());
    if (space != nullptr) set_text(values, OrvaneFieldAs, space + 1);
}

void set_city(OrvaneValues *values, GeoIPRecord *record) {
    if (record == nullptr) return;
    set_country(values, record->country_code);
    // Region names and time zones are looked up by country and region together, so both codes must
    // be there.
    if (record->country_code != nullptr && record->region != nullptr) {
        set_text(values, OrvaneFieldRegion,
                 GeoIP_region_name_by_code(record->country_code, record->region));
        set_text(values, OrvaneFieldTimezone,
                 GeoIP_time_zone_by_country_and_region(record->country_code, record->region));
    }
    set_text(values, OrvaneFieldCity, record->city);
    set_text(values, OrvaneFieldZipcode, record->postal_code);
    if (record->area_code > 0) {
        set_text(values, OrvaneFieldAreacode, std::to_string(record->area_code).c_str());
    }
    values->latitude = record->latitude;
    values->longitude = record->longitude;
    // Coordinates count as held whenever there is a record, even at 0, so add_range never takes a
    // city record for a gap.
    values->held |= uint32_t(1) << OrvaneFieldLatitude | uint32_t(1) << OrvaneFieldLongitude;
}

struct Walk {
    OrvaneLegacyInput *input;
    GeoIP *gi;
    const Edition *edition;
    // Used only while walking. The indexes stay valid because input->records only grows until the
    // walk is over.
    std::map<std::string, uint32_t> record_of;  // a record's texts -> its index
};

// The values at the IPv4 address ipnum, or at the IPv6 address v6; *netmask the prefix
// length of the network that holds it (IPv6 only).
OrvaneValues values_at(Walk *walk, unsigned long ipnum, const geoipv6_t *v6, int *netmask) {
    // Starting from missing values, a lookup that finds nothing returns held 0, which add_range
    // takes as a gap. Each case copies the texts into values before the library's result is
    // released.
    GeoIP *gi = walk->gi;
    OrvaneValues values = Orvane_values_missing();
    values.held = 0;
    GeoIPLookup gl{};
    switch (walk->edition->reader) {
        case ReadCountry:
        case ReadNetspeed: {
            int id = v6 != nullptr ? GeoIP_id_by_ipnum_v6_gl(gi, *v6, &gl)
                                   : GeoIP_id_by_ipnum_gl(gi, ipnum, &gl);
            if (walk->edition->reader == ReadCountry) {
                set_country_id(&values, id);
            } else {
                // libGeoIP's names of its speeds, as its geoiplookup prints them.
                const char *speed = id == GEOIP_DIALUP_SPEED      ? "Dialup"
                                    : id == GEOIP_CABLEDSL_SPEED  ? "Cable/DSL"
                                    : id == GEOIP_CORPORATE_SPEED ? "Corporate"
                                                                  : nullptr;
                // Other speed ids leave the pointer null, and so the field missing.
                set_text(&values, OrvaneFieldNetspeed, speed);
            }
            break;
        }
        case ReadRegion: {
            GeoIPRegion *region = GeoIP_region_by_ipnum_gl(gi, ipnum, &gl);
            if (region != nullptr) {
                set_country(&values, region->country_code);
                // held is nonzero here only if the country was recognised; without one the region
                // is left missing.
                if (values.held != 0 && region->region[0] != '\0') {
                    set_text(&values, OrvaneFieldRegion,
                             GeoIP_region_name_by_code(region->country_code, region->region));
                }
                GeoIPRegion_delete(region);
            }
            break;
        }
        case ReadCity: {
            GeoIPRecord *record = v6 != nullptr ? GeoIP_record_by_ipnum_v6(gi, *v6)
                                                : GeoIP_record_by_ipnum(gi, ipnum);
            // The record lookups take no GeoIPLookup, so the prefix length is copied out of the
            // record before it is deleted.
            if (record != nullptr) gl.netmask = record->netmask;
            set_city(&values, record);
            if (record != nullptr) GeoIPRecord_delete(record);
            break;
        }
        case ReadName: {
            char *name = v6 != nullptr ? GeoIP_name_by_ipnum_v6_gl(gi, *v6, &gl)
                                       : GeoIP_name_by_ipnum_gl(gi, ipnum, &gl);
            if (name != nullptr) {
                if (walk->edition->field == OrvaneFieldAsn) {
                    set_asn(&values, name);
                } else {
                    set_text(&values, walk->edition->field, name);
                }
                // libGeoIP hands the name over as allocated memory that its caller frees.
                std::free(name);
            }
            break;
        }
    }
    *netmask = gl.netmask;
    return values;
}

void add_range(Walk *walk, OrvaneU128 from, OrvaneU128 to, const OrvaneValues &values) {
    if (values.held == 0) return;  // no data: a gap
    // The key is the bytes of both floats, which relies on longitude following latitude directly
    // in OrvaneValues, then each text with a NUL after it. The NUL keeps neighbouring texts apart:
    // "ab","c" and "a","bc" would otherwise give the same key.
    std::string key(reinterpret_cast<const char *>(&values.latitude), sizeof(float) * 2);
    for (const std::string &text : values.texts) key += text + '\0';
    // size() is the index a new record would get. For a known key emplace keeps the old entry, and
    // at->second is the earlier index.
    auto [at, added] = walk->record_of.emplace(key, uint32_t(walk->input->records.size()));
    if (added) walk->input->records.push_back(values);
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        // Collects the union over the records, so a single one holding a city is enough for the
        // file to count as giving cities.
        if ((values.held >> f & 1) != 0) walk->input->gives[f] = true;
    }
    std::vector<OrvaneSourceRange> &ranges = walk->input->ranges;
    // Neighbours of one record become one range.
    if (!ranges.empty() && ranges.back().value == at->second && ranges.back().to + 1 == from) {
        // With record 3 at both 0-255 and 256-511, the stored range grows to 0-511 instead of a
        // second one being added. A gap between them prevents this, as to + 1 no longer equals
        // from.
        ranges.back().to = to;
        ranges.back().prefix = -1;
        return;
    }
    // value is a record index for now; Orvane_legacy_source replaces it with a value id.
    ranges.push_back({from, to, at->second, -1});
}

bool walk_ipv4(Walk *walk, std::string *error) {
    // Sixty-four bits let at reach 4294967296 after the last range, which ends the loop; in 32
    // bits it would wrap to 0 and start over.
    uint64_t at = 0;
    while (at <= 0xFFFFFFFFu) {
        char text[INET_ADDRSTRLEN];
        in_addr address{htonl(uint32_t(at))};
        inet_ntop(AF_INET, &address, text, sizeof text);
        GeoIPLookup gl{};
        // Addresses go in and come back as text. range[1] is the last address of the range and is
        // parsed before the pair is deleted.
        char **range = GeoIP_range_by_ip_gl(walk->gi, text, &gl);
        in_addr last{};
        bool read =
            range != nullptr && range[1] != nullptr && inet_pton(AF_INET, range[1], &last) == 1;
        if (range != nullptr) GeoIP_range_by_ip_delete(range);
        uint64_t to = read ? ntohl(last.s_addr) : 0;
        // An end below at would send the walk backwards. Past this check each round moves at up by
        // at least one, so the loop ends.
        if (!read || to < at) {
            *error = std::string("libGeoIP gives no range for ") + text;
            return false;
        }
        int netmask = 0;
        // One lookup at the first address stands for the whole range. netmask goes unused, since
        // the range call already gave the end.
        add_range(walk, at, to, values_at(walk, (unsigned long)at, nullptr, &netmask));
        at = to + 1;
    }
    return true;
}

bool walk_ipv6(Walk *walk, std::string *error) {
    OrvaneU128 at = 0;
    for (;;) {
        const Prefix *next = nullptr;  // the first IPv4 form at or above at
        bool inside = false;
        for (const Prefix &p : kIpv4Forms) {
            // Forms that end below at are already behind the walk. The one found either holds at,
            // and is skipped, or lies ahead and limits the next range; after 6to4 there is none
            // and next stays null.
            if (at <= prefix_end(p.start, p.bits)) {
                next = &p;
                inside = at >= p.start;
                break;
            }
        }
        if (inside) {
            OrvaneU128 end = prefix_end(next->start, next->bits);
            if (end == ~OrvaneU128(0)) return true;
            at = end + 1;
            continue;
        }
        geoipv6_t address = to_in6(at);
        int netmask = 0;
        OrvaneValues values = values_at(walk, 0, &address, &netmask);
        // Without a valid prefix length there is no telling where the next lookup should start, so
        // the walk stops with a message.
        if (netmask < 1 || netmask > 128) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &address, text, sizeof text);
            *error = std::string("libGeoIP gives no network for ") + text;
            return false;
        }
        // After a skipped form, at may lie in the middle of a network; this still gives that
        // network's last address.
        OrvaneU128 end = prefix_end(at, netmask);
        // A network may reach into an IPv4 form. One of length 3 found at 2000:: would run to the
        // end of 3fff::/16, but is cut just before 2001::; the walk skips Teredo and looks up
        // again at 2001:1::.
        if (next != nullptr && end >= next->start) end = next->start - 1;
        add_range(walk, at, end, values);
        // Tested before moving on, because end + 1 would wrap to 0 and the walk would never
        // finish.
        if (end == ~OrvaneU128(0)) return true;
        at = end + 1;
    }
}

const Edition *find_edition(int edition) {
    for (const Edition &e : kEditions) {
        if (e.edition == edition) return &e;
    }
    return nullptr;
}

// Replays the stored ranges in walk order, which is ascending. Everything was read beforehand, so
// it cannot fail and sets no message.
OrvaneSourceStatus next_range(void *state, OrvaneSourceRange *range, std::string *) {
    auto *input = static_cast<OrvaneLegacyInput *>(state);
    if (input->next == input->ranges.size()) return OrvaneSourceEnd;
    *range = input->ranges[input->next++];
    ++input->source.read;
    return OrvaneSourceNext;
}

}  // namespace

bool Orvane_legacy_opens(const char *path) {
    // Opened without the memory cache, as the file is closed again at once.
    GeoIP *gi = GeoIP_open(path, GEOIP_STANDARD | GEOIP_SILENCE);
    if (gi == nullptr) return false;
    GeoIP_delete(gi);
    return true;
}

bool Orvane_legacy_read(OrvaneLegacyInput *input, const char *path, std::string *error) {
    input->path = path;
    // The walk makes lookups for range after range, so the file is held in memory for it.
    GeoIP *gi = GeoIP_open(path, GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
    if (gi == nullptr) {
        *error = "libGeoIP cannot open it";
        return false;
    }
    int edition = GeoIP_database_edition(gi);
    // The edition number comes from the file, so it is checked against the table's size before
    // indexing; a null entry falls back to the number in text.
    const char *description =
        edition >= 0 && edition < NUM_DB_TYPES ? GeoIPDBDescription[edition] : nullptr;
    input->edition = description != nullptr ? description : "edition " + std::to_string(edition);
    const Edition *known = find_edition(edition);
    if (known == nullptr) {
        GeoIP_delete(gi);
        *error = "a legacy GeoIP file of the " + input->edition +
                 ", whose data map onto no field of a BIN file";
        return false;
    }
    input->family = known->family;
    // Set before the walk, as the texts are copied out of the library's results during it.
    if (known->reader == ReadCity || known->reader == ReadRegion) {
        GeoIP_set_charset(gi, GEOIP_CHARSET_UTF8);
    }
    Walk walk{input, gi, known, {}};
    bool walked = known->family == 4 ? walk_ipv4(&walk, error) : walk_ipv6(&walk, error);
    // Records and ranges are copies, so the handle can go whether or not the walk succeeded. After
    // a failure they cover only the part walked.
    GeoIP_delete(gi);
    return walked;
}

void Orvane_legacy_source(OrvaneLegacyInput *input, const OrvaneFieldSet &keep, bool iso_names,
                          const OrvaneCountryNames &names) {
    // ids[i] is the value id of record i. Records that differ only in fields outside keep get the
    // same id; their ranges stay separate here.
    std::vector<uint32_t> ids;
    ids.reserve(input->records.size());
    for (OrvaneValues &values : input->records) {
        if (iso_names && (values.held >> OrvaneFieldCountryShort & 1) != 0) {
            const std::string *name =
                Orvane_country_name(names, values.texts[OrvaneFieldCountryShort]);
            // A code that names does not know keeps libGeoIP's own country name.
            if (name != nullptr) values.texts[OrvaneFieldCountryLong] = *name;
        }
        ids.push_back(Orvane_value_id(&input->values, Orvane_values_keep(values, keep)));
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<OrvaneValues>().swap(input->records);
    // This can be done only once per read: a second pass would take value ids for record indexes.
    for (OrvaneSourceRange &range : input->ranges) range.value = ids[range.value];
    // Comes after the last Orvane_value_id call, which needs the lookup data freed here.
    Orvane_value_table_freeze(&input->values);
    input->next = 0;
    input->source.read = 0;
    input->source.name = input->path;
    input->source.family = input->family;
    // The source points back at input, which must therefore stay at its address while ranges are
    // pulled.
    input->source.state = input;
    input->source.next = next_range;
}
