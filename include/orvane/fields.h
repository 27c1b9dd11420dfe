// The fields of an answer, in one table: each field's name (its member in OrvaneResult and in
// OrvaneView), how its column is read, the variable it is published as, and the column that
// holds it in each database type. The rest is derived from the table: the FieldMask bits and
// OrvaneField, the names and members below, the engine's column layout (engine/format.h),
// the published variables (published/published_variables.h). OrvaneResult and OrvaneView
// stay written out in orvane/orvane.h and are checked against the table here at compile
// time. Adding a field: a row of the table, a member in each of the two records.
#ifndef ORVANE_FIELDS_H
#define ORVANE_FIELDS_H

#include <stddef.h>

#include "orvane/orvane.h"
#include "orvane/orvane_api.h"

// X(name, Enum, kind, published, c1, ..., c26) for each field, in FieldMask bit order:
//   name       its member in OrvaneResult and OrvaneView, and its name in words
//   Enum       it is OrvaneField<Enum>
//   kind       how its column is read: Text (the offset of a text), CountryLong (the country
//              column's offset + 3: the long name follows the short one), Float (a binary32
//              in the column) or DecimalText (the offset of a text that spells a number);
//              Float and DecimalText fields are numbers in the records, the others texts
//   published  the variable the module and orvane-lookup publish it as; the fields of
//              ORVANE_UNPUBLISHED_FIELDS, after all the published ones, have none (NULL)
//   c1..c26    the row column that holds it in database types 1 to 26 (column 1 is the
//              range start), 0 where the type lacks it
// clang-format off
#define ORVANE_PUBLISHED_FIELDS(X)                                                               \
    /*                                                        types 1 to 26 */                  \
    X(country_short,   CountryShort,   Text,        "ORVANE_COUNTRY_SHORT",                      \
      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2)             \
    X(country_long,    CountryLong,    CountryLong, "ORVANE_COUNTRY_LONG",                       \
      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2)             \
    X(region,          Region,         Text,        "ORVANE_REGION",                             \
      0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3)             \
    X(city,            City,           Text,        "ORVANE_CITY",                               \
      0, 0, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4)             \
    X(isp,             Isp,            Text,        "ORVANE_ISP",                                \
      0, 3, 0, 5, 0, 7, 5, 7, 0, 8, 0, 9, 0, 9, 0, 9, 0, 9, 7, 9, 0, 9, 7, 9, 9, 9)             \
    X(latitude,        Latitude,       Float,       "ORVANE_LATITUDE",                           \
      0, 0, 0, 0, 5, 5, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5)             \
    X(longitude,       Longitude,      Float,       "ORVANE_LONGITUDE",                          \
      0, 0, 0, 0, 6, 6, 0, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6)             \
    X(domain,          Domain,         Text,        "ORVANE_DOMAIN",                             \
      0, 0, 0, 0, 0, 0, 6, 8, 0, 9, 0,10, 0,10, 0,10, 0,10, 8,10, 0,10, 8,10,10,10)             \
    X(zipcode,         Zipcode,        Text,        "ORVANE_ZIPCODE",                            \
      0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 0, 7, 7, 7, 0, 7, 0, 7, 7, 7, 0, 7, 7, 7)             \
    X(timezone,        Timezone,       Text,        "ORVANE_TIMEZONE",                           \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 7, 8, 8, 8, 7, 8, 0, 8, 8, 8, 0, 8, 8, 8)             \
    X(netspeed,        Netspeed,       Text,        "ORVANE_NETSPEED",                           \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,11, 0,11, 8,11, 0,11, 0,11, 0,11,11,11)             \
    X(iddcode,         Iddcode,        Text,        "ORVANE_IDDCODE",                            \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,12, 0,12, 0,12, 9,12, 0,12,12,12)             \
    X(areacode,        Areacode,       Text,        "ORVANE_AREACODE",                           \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,10,13, 0,13, 0,13,10,13, 0,13,13,13)             \
    X(weatherstationcode, Weatherstationcode, Text, "ORVANE_WEATHERSTATIONCODE",                 \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,14, 0,14, 0,14, 0,14,14,14)             \
    X(weatherstationname, Weatherstationname, Text, "ORVANE_WEATHERSTATIONNAME",                 \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,10,15, 0,15, 0,15, 0,15,15,15)             \
    X(mcc,             Mcc,            Text,        "ORVANE_MCC",                                \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,16, 0,16, 9,16,16,16)             \
    X(mnc,             Mnc,            Text,        "ORVANE_MNC",                                \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,10,17, 0,17,10,17,17,17)             \
    X(mobilebrand,     Mobilebrand,    Text,        "ORVANE_MOBILEBRAND",                        \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,11,18, 0,18,11,18,18,18)             \
    X(elevation,       Elevation,      DecimalText, "ORVANE_ELEVATION",                          \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,11,19, 0,19,19,19)             \
    X(usagetype,       Usagetype,      Text,        "ORVANE_USAGETYPE",                          \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,12,20,20,20)             \
    X(addresstype,     Addresstype,    Text,        "ORVANE_ADDRESSTYPE",                        \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,21,21)             \
    X(category,        Category,       Text,        "ORVANE_CATEGORY",                           \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,22,22)             \
    X(district,        District,       Text,        "ORVANE_DISTRICT",                           \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,23)             \
    X(asn,             Asn,            Text,        "ORVANE_ASN",                                \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,24)             \
    X(as,              As,             Text,        "ORVANE_AS",                                 \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,25)
#define ORVANE_UNPUBLISHED_FIELDS(X)                                                             \
    X(supplement_1,    Supplement1,    Text,        NULL,                                        \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,26)             \
    X(supplement_2,    Supplement2,    Text,        NULL,                                        \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,27)             \
    X(supplement_3,    Supplement3,    Text,        NULL,                                        \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,28)
// clang-format on
#define ORVANE_FIELD_TABLE(X) ORVANE_PUBLISHED_FIELDS(X) ORVANE_UNPUBLISHED_FIELDS(X)

// Result fields in FieldMask bit order: field f is bit (1 << f) of a mask.
#define ORVANE_FIELD_ENUM(name, Enum, ...) OrvaneField##Enum,
typedef enum OrvaneField ORVANE_INT_ENUM {
    ORVANE_FIELD_TABLE(ORVANE_FIELD_ENUM) OrvaneFieldCount
} OrvaneField;
#undef ORVANE_FIELD_ENUM

// Database types: 1 to ORVANE_MAX_TYPE hold fields; the layout has entries for types 0 to
// ORVANE_TYPE_COUNT - 1, and types 0 and 27 and above hold none.
#define ORVANE_TYPE_COUNT 32
#define ORVANE_MAX_TYPE 26

ORVANE_BEGIN_DECLS

// The row column (2 or more; column 1 is the range start) that holds field in a database of
// db_type, 0 when the type lacks it (and for types outside the layout).
int Orvane_field_column(int field, unsigned db_type);

// The highest column a type uses (1, the range start, for types without fields): the least
// column_count its files may have.
int Orvane_highest_column(unsigned db_type);

ORVANE_END_DECLS

#ifdef __cplusplus
// For C++ callers: each field's name and its members in the two records, indexed by
// OrvaneField. OrvaneResult and OrvaneView are checked against the table at compile time
// (engine/fields_check.cpp).

struct OrvaneFieldInfo {
    const char *name;                   // lower-case field name, as in OrvaneResult
    char *OrvaneResult::*text;          // for texts; null for the three numbers
    float OrvaneResult::*number;        // for latitude, longitude, elevation; null for texts
    OrvaneText OrvaneView::*view_text;  // the same field in a view
    float OrvaneView::*view_number;
};

// A field's members in the records, by its kind.
#define ORVANE_TEXT_MEMBERS(name) \
    { #name, &OrvaneResult::name, nullptr, &OrvaneView::name, nullptr }
#define ORVANE_NUMBER_MEMBERS(name) \
    { #name, nullptr, &OrvaneResult::name, nullptr, &OrvaneView::name }
#define ORVANE_MEMBERS_Text ORVANE_TEXT_MEMBERS
#define ORVANE_MEMBERS_CountryLong ORVANE_TEXT_MEMBERS
#define ORVANE_MEMBERS_Float ORVANE_NUMBER_MEMBERS
#define ORVANE_MEMBERS_DecimalText ORVANE_NUMBER_MEMBERS
#define ORVANE_FIELD_INFO(name, Enum, kind, ...) ORVANE_MEMBERS_##kind(name),

// Indexed by OrvaneField.
inline constexpr OrvaneFieldInfo orvane_fields[OrvaneFieldCount] = {
    ORVANE_FIELD_TABLE(ORVANE_FIELD_INFO)};

#undef ORVANE_FIELD_INFO
#undef ORVANE_MEMBERS_DecimalText
#undef ORVANE_MEMBERS_Float
#undef ORVANE_MEMBERS_CountryLong
#undef ORVANE_MEMBERS_Text
#undef ORVANE_NUMBER_MEMBERS
#undef ORVANE_TEXT_MEMBERS

#endif  // __cplusplus

#endif
