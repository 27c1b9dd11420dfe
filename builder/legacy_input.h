// Legacy GeoIP files (GeoIP.dat, GeoIPv6.dat and the other editions) as orvane-build input,
// read through Debian's libGeoIP only: the edition from GeoIP_database_edition, the IPv4
// ranges from GeoIP_range_by_ip_gl, the IPv6 networks from the netmask each lookup gives,
// the values from the edition's own lookup call.
//
// Editions and the fields they give:
//   Country, Large Country (IPv4 and IPv6)  country_short, country_long
//   Region (rev 0 and 1)                    country_short, country_long, region
//   City (rev 0 and 1, IPv4 and IPv6)       those, city, latitude, longitude, zipcode,
//                                           timezone, areacode
//   ASN ("AS15169 Google LLC")              asn, as
//   ISP, Organization                       isp
//   Domain                                  domain
//   Netspeed (both revisions)               netspeed
// Any other edition (Proxy, Registrar, User Type, Location A, Accuracy Radius, the
// confidence editions) is refused, named. The unknown country (id 0, "--") and an empty
// name are no data: those addresses stay gaps. Country names are libGeoIP's (its default
// character set, ASCII for every country), or iso-codes' when the build's other inputs take
// theirs from there; city and region names are read as UTF-8.
//
// An IPv6 edition gives IPv6 ranges only: the prefixes that lookups answer from the IPv4
// table (::/96, ::ffff:0:0/96, 6to4 2002::/16, Teredo 2001::/32) are left to an IPv4 input.
#ifndef ORVANE_BUILDER_LEGACY_INPUT_H
#define ORVANE_BUILDER_LEGACY_INPUT_H

#include <string>
#include <vector>

#include "builder/country_names.h"
#include "builder/field_values.h"
#include "builder/range_merge.h"

struct OrvaneLegacyInput {
    std::string path;
    std::string edition;  // libGeoIP's description: "GeoIP Country Edition"
    int family = 4;       // of its tree
    OrvaneFieldSet gives{};
    // Each distinct record once; ranges name them by index until the value table is made.
    std::vector<OrvaneValues> records;
    std::vector<OrvaneSourceRange> ranges;
    OrvaneValueTable values;
    OrvaneRangeSource source;
    size_t next = 0;
};

// True when libGeoIP opens path (whose end, published/file_kind.h, is that of a legacy
// GeoIP file).
bool Orvane_legacy_opens(const char *path);

// Reads the whole file through libGeoIP into input. false with a message: the file cannot
// be opened, or its edition maps onto no field (the message names it).
bool Orvane_legacy_read(OrvaneLegacyInput *input, const char *path, std::string *error);

// Makes the value table of the fields in keep (long country names from names when
// iso_names, where it knows the code) and sets up the source, of the input's family. Called
// once, for the walk that writes.
void Orvane_legacy_source(OrvaneLegacyInput *input, const OrvaneFieldSet &keep, bool iso_names,
                          const OrvaneCountryNames &names);

#endif
