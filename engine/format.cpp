#include "engine/format.h"

namespace {

// Short names for the table below.
constexpr OrvaneColumn country = OrvaneColumnCountry;
constexpr OrvaneColumn region = OrvaneColumnRegion;
constexpr OrvaneColumn city = OrvaneColumnCity;
constexpr OrvaneColumn isp = OrvaneColumnIsp;
constexpr OrvaneColumn latitude = OrvaneColumnLatitude;
constexpr OrvaneColumn longitude = OrvaneColumnLongitude;
constexpr OrvaneColumn domain = OrvaneColumnDomain;
constexpr OrvaneColumn zipcode = OrvaneColumnZipcode;
constexpr OrvaneColumn timezone = OrvaneColumnTimezone;
constexpr OrvaneColumn netspeed = OrvaneColumnNetspeed;
constexpr OrvaneColumn iddcode = OrvaneColumnIddcode;
constexpr OrvaneColumn areacode = OrvaneColumnAreacode;
constexpr OrvaneColumn weatherstationcode = OrvaneColumnWeatherstationcode;
constexpr OrvaneColumn weatherstationname = OrvaneColumnWeatherstationname;
constexpr OrvaneColumn mcc = OrvaneColumnMcc;
constexpr OrvaneColumn mnc = OrvaneColumnMnc;
constexpr OrvaneColumn mobilebrand = OrvaneColumnMobilebrand;
constexpr OrvaneColumn elevation = OrvaneColumnElevation;
constexpr OrvaneColumn usagetype = OrvaneColumnUsagetype;
constexpr OrvaneColumn addresstype = OrvaneColumnAddresstype;
constexpr OrvaneColumn category = OrvaneColumnCategory;
constexpr OrvaneColumn district = OrvaneColumnDistrict;
constexpr OrvaneColumn asn = OrvaneColumnAsn;
constexpr OrvaneColumn as_name = OrvaneColumnAs;
constexpr OrvaneColumn supplement_1 = OrvaneColumnSupplement1;
constexpr OrvaneColumn supplement_2 = OrvaneColumnSupplement2;
constexpr OrvaneColumn supplement_3 = OrvaneColumnSupplement3;

// The fields of each type in column order, from column 2. Types 25 and 26 extend 24.
#define ORVANE_T24                                                                                 \
    country, region, city, latitude, longitude, zipcode, timezone, isp, domain, netspeed, iddcode, \
        areacode, weatherstationcode, weatherstationname, mcc, mnc, mobilebrand, elevation,        \
        usagetype
#define ORVANE_T25 ORVANE_T24, addresstype, category

struct TypeColumns {
    int count;
    OrvaneColumn columns[OrvaneColumnCount];
};

template <typename... Cs>
constexpr TypeColumns columns_of(Cs... cs) {
    return TypeColumns{int(sizeof...(cs)), {cs...}};
}

constexpr TypeColumns type_columns[ORVANE_MAX_TYPE + 1] = {
    columns_of(),  // 0
    columns_of(country),
    columns_of(country, isp),
    columns_of(country, region, city),
    columns_of(country, region, city, isp),
    columns_of(country, region, city, latitude, longitude),
    columns_of(country, region, city, latitude, longitude, isp),
    columns_of(country, region, city, isp, domain),
    columns_of(country, region, city, latitude, longitude, isp, domain),
    columns_of(country, region, city, latitude, longitude, zipcode),
    columns_of(country, region, city, latitude, longitude, zipcode, isp, domain),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, isp, domain),
    columns_of(country, region, city, latitude, longitude, timezone, netspeed),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, isp, domain,
               netspeed),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, iddcode, areacode),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, isp, domain, netspeed,
               iddcode, areacode),
    columns_of(country, region, city, latitude, longitude, timezone, netspeed, weatherstationcode,
               weatherstationname),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, isp, domain, netspeed,
               iddcode, areacode, weatherstationcode, weatherstationname),
    columns_of(country, region, city, latitude, longitude, isp, domain, mcc, mnc, mobilebrand),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, isp, domain, netspeed,
               iddcode, areacode, weatherstationcode, weatherstationname, mcc, mnc, mobilebrand),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, iddcode, areacode,
               elevation),
    columns_of(country, region, city, latitude, longitude, zipcode, timezone, isp, domain, netspeed,
               iddcode, areacode, weatherstationcode, weatherstationname, mcc, mnc, mobilebrand,
               elevation),
    columns_of(country, region, city, latitude, longitude, isp, domain, mcc, mnc, mobilebrand,
               usagetype),
    columns_of(ORVANE_T24),
    columns_of(ORVANE_T25),
    columns_of(ORVANE_T25, district, asn, as_name, supplement_1, supplement_2, supplement_3),
};

#undef ORVANE_T25
#undef ORVANE_T24

constexpr OrvaneLayout make_layout() {
    OrvaneLayout layout{};
    for (int type = 0; type <= ORVANE_MAX_TYPE; ++type) {
        for (int i = 0; i < type_columns[type].count; ++i) {
            layout[type_columns[type].columns[i]][type] = uint8_t(i + 2);
        }
    }
    return layout;
}

}  // namespace

constinit const OrvaneLayout column_layout = make_layout();

// Each field's name and its members in the result and in the view.
#define ORVANE_TEXT_FIELD(name) \
    { #name, &OrvaneResult::name, nullptr, &OrvaneView::name, nullptr }
#define ORVANE_NUMBER_FIELD(name) \
    { #name, nullptr, &OrvaneResult::name, nullptr, &OrvaneView::name }
const OrvaneFieldInfo orvane_fields[OrvaneFieldCount] = {
    ORVANE_TEXT_FIELD(country_short),
    ORVANE_TEXT_FIELD(country_long),
    ORVANE_TEXT_FIELD(region),
    ORVANE_TEXT_FIELD(city),
    ORVANE_TEXT_FIELD(isp),
    ORVANE_NUMBER_FIELD(latitude),
    ORVANE_NUMBER_FIELD(longitude),
    ORVANE_TEXT_FIELD(domain),
    ORVANE_TEXT_FIELD(zipcode),
    ORVANE_TEXT_FIELD(timezone),
    ORVANE_TEXT_FIELD(netspeed),
    ORVANE_TEXT_FIELD(iddcode),
    ORVANE_TEXT_FIELD(areacode),
    ORVANE_TEXT_FIELD(weatherstationcode),
    ORVANE_TEXT_FIELD(weatherstationname),
    ORVANE_TEXT_FIELD(mcc),
    ORVANE_TEXT_FIELD(mnc),
    ORVANE_TEXT_FIELD(mobilebrand),
    ORVANE_NUMBER_FIELD(elevation),
    ORVANE_TEXT_FIELD(usagetype),
    ORVANE_TEXT_FIELD(addresstype),
    ORVANE_TEXT_FIELD(category),
    ORVANE_TEXT_FIELD(district),
    ORVANE_TEXT_FIELD(asn),
    ORVANE_TEXT_FIELD(as),
    ORVANE_TEXT_FIELD(supplement_1),
    ORVANE_TEXT_FIELD(supplement_2),
    ORVANE_TEXT_FIELD(supplement_3),
};
#undef ORVANE_NUMBER_FIELD
#undef ORVANE_TEXT_FIELD

const OrvaneFieldFormat orvane_field_formats[OrvaneFieldCount] = {
    {OrvaneColumnCountry, OrvaneKindText},             // country_short
    {OrvaneColumnCountry, OrvaneKindCountryLong},      // country_long
    {OrvaneColumnRegion, OrvaneKindText},              // region
    {OrvaneColumnCity, OrvaneKindText},                // city
    {OrvaneColumnIsp, OrvaneKindText},                 // isp
    {OrvaneColumnLatitude, OrvaneKindFloat},           // latitude
    {OrvaneColumnLongitude, OrvaneKindFloat},          // longitude
    {OrvaneColumnDomain, OrvaneKindText},              // domain
    {OrvaneColumnZipcode, OrvaneKindText},             // zipcode
    {OrvaneColumnTimezone, OrvaneKindText},            // timezone
    {OrvaneColumnNetspeed, OrvaneKindText},            // netspeed
    {OrvaneColumnIddcode, OrvaneKindText},             // iddcode
    {OrvaneColumnAreacode, OrvaneKindText},            // areacode
    {OrvaneColumnWeatherstationcode, OrvaneKindText},  // weatherstationcode
    {OrvaneColumnWeatherstationname, OrvaneKindText},  // weatherstationname
    {OrvaneColumnMcc, OrvaneKindText},                 // mcc
    {OrvaneColumnMnc, OrvaneKindText},                 // mnc
    {OrvaneColumnMobilebrand, OrvaneKindText},         // mobilebrand
    {OrvaneColumnElevation, OrvaneKindDecimalText},    // elevation
    {OrvaneColumnUsagetype, OrvaneKindText},           // usagetype
    {OrvaneColumnAddresstype, OrvaneKindText},         // addresstype
    {OrvaneColumnCategory, OrvaneKindText},            // category
    {OrvaneColumnDistrict, OrvaneKindText},            // district
    {OrvaneColumnAsn, OrvaneKindText},                 // asn
    {OrvaneColumnAs, OrvaneKindText},                  // as
    {OrvaneColumnSupplement1, OrvaneKindText},         // supplement_1
    {OrvaneColumnSupplement2, OrvaneKindText},         // supplement_2
    {OrvaneColumnSupplement3, OrvaneKindText},         // supplement_3
};

int Orvane_field_column(int field, unsigned db_type) {
    if (field < 0 || field >= OrvaneFieldCount || db_type >= unsigned(ORVANE_TYPE_COUNT)) return 0;
    return column_layout[orvane_field_formats[field].column][db_type];
}

int Orvane_highest_column(unsigned db_type) {
    if (db_type > unsigned(ORVANE_MAX_TYPE)) return 1;
    return type_columns[db_type].count + 1;
}
