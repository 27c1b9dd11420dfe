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

// Each field's name, column, kind, and its members in the result and in the view.
#define ORVANE_TEXT_FIELD(name, column, kind) \
    { #name, column, kind, &OrvaneResult::name, nullptr, &OrvaneView::name, nullptr }
#define ORVANE_NUMBER_FIELD(name, column, kind) \
    { #name, column, kind, nullptr, &OrvaneResult::name, nullptr, &OrvaneView::name }
const OrvaneFieldInfo orvane_fields[OrvaneFieldCount] = {
    ORVANE_TEXT_FIELD(country_short, OrvaneColumnCountry, OrvaneKindText),
    ORVANE_TEXT_FIELD(country_long, OrvaneColumnCountry, OrvaneKindCountryLong),
    ORVANE_TEXT_FIELD(region, OrvaneColumnRegion, OrvaneKindText),
    ORVANE_TEXT_FIELD(city, OrvaneColumnCity, OrvaneKindText),
    ORVANE_TEXT_FIELD(isp, OrvaneColumnIsp, OrvaneKindText),
    ORVANE_NUMBER_FIELD(latitude, OrvaneColumnLatitude, OrvaneKindFloat),
    ORVANE_NUMBER_FIELD(longitude, OrvaneColumnLongitude, OrvaneKindFloat),
    ORVANE_TEXT_FIELD(domain, OrvaneColumnDomain, OrvaneKindText),
    ORVANE_TEXT_FIELD(zipcode, OrvaneColumnZipcode, OrvaneKindText),
    ORVANE_TEXT_FIELD(timezone, OrvaneColumnTimezone, OrvaneKindText),
    ORVANE_TEXT_FIELD(netspeed, OrvaneColumnNetspeed, OrvaneKindText),
    ORVANE_TEXT_FIELD(iddcode, OrvaneColumnIddcode, OrvaneKindText),
    ORVANE_TEXT_FIELD(areacode, OrvaneColumnAreacode, OrvaneKindText),
    ORVANE_TEXT_FIELD(weatherstationcode, OrvaneColumnWeatherstationcode, OrvaneKindText),
    ORVANE_TEXT_FIELD(weatherstationname, OrvaneColumnWeatherstationname, OrvaneKindText),
    ORVANE_TEXT_FIELD(mcc, OrvaneColumnMcc, OrvaneKindText),
    ORVANE_TEXT_FIELD(mnc, OrvaneColumnMnc, OrvaneKindText),
    ORVANE_TEXT_FIELD(mobilebrand, OrvaneColumnMobilebrand, OrvaneKindText),
    ORVANE_NUMBER_FIELD(elevation, OrvaneColumnElevation, OrvaneKindDecimalText),
    ORVANE_TEXT_FIELD(usagetype, OrvaneColumnUsagetype, OrvaneKindText),
    ORVANE_TEXT_FIELD(addresstype, OrvaneColumnAddresstype, OrvaneKindText),
    ORVANE_TEXT_FIELD(category, OrvaneColumnCategory, OrvaneKindText),
    ORVANE_TEXT_FIELD(district, OrvaneColumnDistrict, OrvaneKindText),
    ORVANE_TEXT_FIELD(asn, OrvaneColumnAsn, OrvaneKindText),
    ORVANE_TEXT_FIELD(as, OrvaneColumnAs, OrvaneKindText),
    ORVANE_TEXT_FIELD(supplement_1, OrvaneColumnSupplement1, OrvaneKindText),
    ORVANE_TEXT_FIELD(supplement_2, OrvaneColumnSupplement2, OrvaneKindText),
    ORVANE_TEXT_FIELD(supplement_3, OrvaneColumnSupplement3, OrvaneKindText),
};
#undef ORVANE_NUMBER_FIELD
#undef ORVANE_TEXT_FIELD

int Orvane_field_column(int field, unsigned db_type) {
    if (field < 0 || field >= OrvaneFieldCount || db_type >= unsigned(ORVANE_TYPE_COUNT)) return 0;
    return column_layout[orvane_fields[field].column][db_type];
}

int Orvane_highest_column(unsigned db_type) {
    if (db_type > unsigned(ORVANE_MAX_TYPE)) return 1;
    return type_columns[db_type].count + 1;
}
