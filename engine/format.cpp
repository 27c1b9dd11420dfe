#include "engine/format.h"

namespace {

using C = OrvaneColumn;

// The fields of each type in column order, from column 2. Types 25 and 26 extend 24.
#define ORVANE_T24                                                                           \
    C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,                      \
        C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,           \
        C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain,                  \
        C::OrvaneColumnNetspeed, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode,            \
        C::OrvaneColumnWeatherstationcode, C::OrvaneColumnWeatherstationname,                \
        C::OrvaneColumnMcc, C::OrvaneColumnMnc, C::OrvaneColumnMobilebrand,                  \
        C::OrvaneColumnElevation, C::OrvaneColumnUsagetype
#define ORVANE_T25 ORVANE_T24, C::OrvaneColumnAddresstype, C::OrvaneColumnCategory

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
    columns_of(C::OrvaneColumnCountry),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnIsp),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnIsp),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnIsp),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnIsp, C::OrvaneColumnDomain),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnIsp,
               C::OrvaneColumnDomain),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnIsp, C::OrvaneColumnDomain),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnTimezone,
               C::OrvaneColumnNetspeed),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain,
               C::OrvaneColumnNetspeed),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain,
               C::OrvaneColumnNetspeed, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnTimezone,
               C::OrvaneColumnNetspeed, C::OrvaneColumnWeatherstationcode,
               C::OrvaneColumnWeatherstationname),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain,
               C::OrvaneColumnNetspeed, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode,
               C::OrvaneColumnWeatherstationcode, C::OrvaneColumnWeatherstationname),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnIsp,
               C::OrvaneColumnDomain, C::OrvaneColumnMcc, C::OrvaneColumnMnc,
               C::OrvaneColumnMobilebrand),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain,
               C::OrvaneColumnNetspeed, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode,
               C::OrvaneColumnWeatherstationcode, C::OrvaneColumnWeatherstationname,
               C::OrvaneColumnMcc, C::OrvaneColumnMnc, C::OrvaneColumnMobilebrand),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode,
               C::OrvaneColumnElevation),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnZipcode,
               C::OrvaneColumnTimezone, C::OrvaneColumnIsp, C::OrvaneColumnDomain,
               C::OrvaneColumnNetspeed, C::OrvaneColumnIddcode, C::OrvaneColumnAreacode,
               C::OrvaneColumnWeatherstationcode, C::OrvaneColumnWeatherstationname,
               C::OrvaneColumnMcc, C::OrvaneColumnMnc, C::OrvaneColumnMobilebrand,
               C::OrvaneColumnElevation),
    columns_of(C::OrvaneColumnCountry, C::OrvaneColumnRegion, C::OrvaneColumnCity,
               C::OrvaneColumnLatitude, C::OrvaneColumnLongitude, C::OrvaneColumnIsp,
               C::OrvaneColumnDomain, C::OrvaneColumnMcc, C::OrvaneColumnMnc,
               C::OrvaneColumnMobilebrand, C::OrvaneColumnUsagetype),
    columns_of(ORVANE_T24),
    columns_of(ORVANE_T25),
    columns_of(ORVANE_T25, C::OrvaneColumnDistrict, C::OrvaneColumnAsn, C::OrvaneColumnAs,
               C::OrvaneColumnSupplement1, C::OrvaneColumnSupplement2,
               C::OrvaneColumnSupplement3),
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
