// The fields of an answer: one FieldMask bit each, in this order, their names, and where each
// stands in OrvaneResult and in OrvaneView; which fields a database type holds, and in which
// column of its rows.
#ifndef ORVANE_FIELDS_H
#define ORVANE_FIELDS_H

#include "orvane/orvane.h"

// Result fields in FieldMask bit order: field f is bit (1 << f) of a mask.
enum OrvaneField : int {
    OrvaneFieldCountryShort = 0,
    OrvaneFieldCountryLong,
    OrvaneFieldRegion,
    OrvaneFieldCity,
    OrvaneFieldIsp,
    OrvaneFieldLatitude,
    OrvaneFieldLongitude,
    OrvaneFieldDomain,
    OrvaneFieldZipcode,
    OrvaneFieldTimezone,
    OrvaneFieldNetspeed,
    OrvaneFieldIddcode,
    OrvaneFieldAreacode,
    OrvaneFieldWeatherstationcode,
    OrvaneFieldWeatherstationname,
    OrvaneFieldMcc,
    OrvaneFieldMnc,
    OrvaneFieldMobilebrand,
    OrvaneFieldElevation,
    OrvaneFieldUsagetype,
    OrvaneFieldAddresstype,
    OrvaneFieldCategory,
    OrvaneFieldDistrict,
    OrvaneFieldAsn,
    OrvaneFieldAs,
    OrvaneFieldSupplement1,
    OrvaneFieldSupplement2,
    OrvaneFieldSupplement3,
    OrvaneFieldCount  // 28
};

// Database types: 1 to ORVANE_MAX_TYPE hold fields; the layout has entries for types 0 to
// ORVANE_TYPE_COUNT - 1, and types 0 and 27 and above hold none.
constexpr int ORVANE_TYPE_COUNT = 32;
constexpr int ORVANE_MAX_TYPE = 26;

struct OrvaneFieldInfo {
    const char *name;                   // lower-case field name, as in OrvaneResult
    char *OrvaneResult::*text;          // for texts; null for the three numbers
    float OrvaneResult::*number;        // for latitude, longitude, elevation; null for texts
    OrvaneText OrvaneView::*view_text;  // the same field in a view
    float OrvaneView::*view_number;
};

// Indexed by OrvaneField.
extern const OrvaneFieldInfo orvane_fields[OrvaneFieldCount];

// The row column (2 or more; column 1 is the range start) that holds field in a database of
// db_type, 0 when the type lacks it (and for types outside the layout).
int Orvane_field_column(int field, unsigned db_type);

// The highest column a type uses (1, the range start, for types without fields): the least
// column_count its files may have.
int Orvane_highest_column(unsigned db_type);

#endif
