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

const OrvaneFieldInfo orvane_fields[OrvaneFieldCount] = {
    {"country_short", OrvaneColumnCountry, OrvaneKindText, &OrvaneResult::country_short, nullptr},
    {"country_long", OrvaneColumnCountry, OrvaneKindCountryLong, &OrvaneResult::country_long,
     nullptr},
    {"region", OrvaneColumnRegion, OrvaneKindText, &OrvaneResult::region, nullptr},
    {"city", OrvaneColumnCity, OrvaneKindText, &OrvaneResult::city, nullptr},
    {"isp", OrvaneColumnIsp, OrvaneKindText, &OrvaneResult::isp, nullptr},
    {"latitude", OrvaneColumnLatitude, OrvaneKindFloat, nullptr, &OrvaneResult::latitude},
    {"longitude", OrvaneColumnLongitude, OrvaneKindFloat, nullptr, &OrvaneResult::longitude},
    {"domain", OrvaneColumnDomain, OrvaneKindText, &OrvaneResult::domain, nullptr},
    {"zipcode", OrvaneColumnZipcode, OrvaneKindText, &OrvaneResult::zipcode, nullptr},
    {"timezone", OrvaneColumnTimezone, OrvaneKindText, &OrvaneResult::timezone, nullptr},
    {"netspeed", OrvaneColumnNetspeed, OrvaneKindText, &OrvaneResult::netspeed, nullptr},
    {"iddcode", OrvaneColumnIddcode, OrvaneKindText, &OrvaneResult::iddcode, nullptr},
    {"areacode", OrvaneColumnAreacode, OrvaneKindText, &OrvaneResult::areacode, nullptr},
    {"weatherstationcode", OrvaneColumnWeatherstationcode, OrvaneKindText,
     &OrvaneResult::weatherstationcode, nullptr},
    {"weatherstationname", OrvaneColumnWeatherstationname, OrvaneKindText,
     &OrvaneResult::weatherstationname, nullptr},
    {"mcc", OrvaneColumnMcc, OrvaneKindText, &OrvaneResult::mcc, nullptr},
    {"mnc", OrvaneColumnMnc, OrvaneKindText, &OrvaneResult::mnc, nullptr},
    {"mobilebrand", OrvaneColumnMobilebrand, OrvaneKindText, &OrvaneResult::mobilebrand, nullptr},
    {"elevation", OrvaneColumnElevation, OrvaneKindDecimalText, nullptr, &OrvaneResult::elevation},
    {"usagetype", OrvaneColumnUsagetype, OrvaneKindText, &OrvaneResult::usagetype, nullptr},
    {"addresstype", OrvaneColumnAddresstype, OrvaneKindText, &OrvaneResult::addresstype, nullptr},
    {"category", OrvaneColumnCategory, OrvaneKindText, &OrvaneResult::category, nullptr},
    {"district", OrvaneColumnDistrict, OrvaneKindText, &OrvaneResult::district, nullptr},
    {"asn", OrvaneColumnAsn, OrvaneKindText, &OrvaneResult::asn, nullptr},
    {"as", OrvaneColumnAs, OrvaneKindText, &OrvaneResult::as, nullptr},
    {"supplement_1", OrvaneColumnSupplement1, OrvaneKindText, &OrvaneResult::supplement_1, nullptr},
    {"supplement_2", OrvaneColumnSupplement2, OrvaneKindText, &OrvaneResult::supplement_2, nullptr},
    {"supplement_3", OrvaneColumnSupplement3, OrvaneKindText, &OrvaneResult::supplement_3, nullptr},
};

int Orvane_field_column(int field, unsigned db_type) {
    if (field < 0 || field >= OrvaneFieldCount || db_type >= unsigned(ORVANE_TYPE_COUNT)) return 0;
    return column_layout[orvane_fields[field].column][db_type];
}

int Orvane_highest_column(unsigned db_type) {
    if (db_type > unsigned(ORVANE_MAX_TYPE)) return 1;
    return type_columns[db_type].count + 1;
}
