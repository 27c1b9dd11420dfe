// The column layout of the field table (orvane/fields.h), checked whole at compile time.
#include "engine/format.h"

namespace {

// Checks the field table while compiling, then answers two lookups from it at run time. A row of
// the wrong length, or a type whose columns leave a gap or overlap, stops the build.
// Orvane_field_column reads the table directly, while Orvane_highest_column reads maxima worked
// out from it at compile time, which the header check compares with a file's column count.
template <typename... Columns>
constexpr int count_of(Columns...) {
    return sizeof...(Columns);
}
// A short row would otherwise compile: the missing std::array elements become 0, which reads as a
// field the type lacks.
#define ORVANE_CHECK_ROW(name, Enum, kind, published, ...)  \
    static_assert(count_of(__VA_ARGS__) == ORVANE_MAX_TYPE, \
                  #name ": one column for each database type, 1 to 26");
ORVANE_FIELD_TABLE(ORVANE_CHECK_ROW)
#undef ORVANE_CHECK_ROW

constexpr int highest_column(unsigned type) {
    int highest = 1;
    for (const OrvaneFieldFormat &field : orvane_field_formats) {
        if (field.columns[type] > highest) highest = field.columns[type];
    }
    return highest;
}

// Each type's fields fill the columns from 2 to its highest, one field to a column, but for
// the long country name, which is read from the country column.
constexpr bool layout_is_sound() {
    for (unsigned type = 0; type < unsigned(ORVANE_TYPE_COUNT); ++type) {
        if (orvane_field_formats[OrvaneFieldCountryLong].columns[type] !=
            orvane_field_formats[OrvaneFieldCountryShort].columns[type]) {
            return false;
        }
        // Columns are uint8_t, so 256 slots cover every value used as an index.
        int used[256] = {};
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            int column = orvane_field_formats[f].columns[type];
            if (column == 1 || (column != 0 && type > unsigned(ORVANE_MAX_TYPE))) return false;
            if (f != OrvaneFieldCountryLong) ++used[column];
        }
        // With a highest column of 4, columns 2, 3 and 4 must each be counted once; a type without
        // fields has highest 1 and skips the loop.
        for (int column = 2; column <= highest_column(type); ++column) {
            if (used[column] != 1) return false;
        }
    }
    return true;
}
static_assert(layout_is_sound(),
              "each type's fields fill its columns from 2 on, one field to a column");
static_assert(orvane_field_formats[OrvaneFieldCountryLong].kind == OrvaneKindCountryLong &&
              orvane_field_formats[OrvaneFieldCountryShort].kind == OrvaneKindText);

}  // namespace

int Orvane_field_column(int field, unsigned db_type) {
    if (field < 0 || field >= OrvaneFieldCount || db_type >= unsigned(ORVANE_TYPE_COUNT)) return 0;
    return orvane_field_formats[field].columns[db_type];
}

int Orvane_highest_column(unsigned db_type) {
    static constexpr auto highest = [] {
        std::array<uint8_t, ORVANE_TYPE_COUNT> t{};
        for (unsigned type = 0; type < unsigned(ORVANE_TYPE_COUNT); ++type) {
            t[type] = uint8_t(highest_column(type));
        }
        return t;
    }();
    // A type past the table gives 1, the range start alone, so the header check still refuses a
    // column count of 0.
    return db_type < unsigned(ORVANE_TYPE_COUNT) ? highest[db_type] : 1;
}
