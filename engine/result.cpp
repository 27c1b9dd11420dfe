// Result records: building one from a found row, error results, and release.
#include <cstdlib>
#include <cstring>

#include "engine/format.h"

namespace {

OrvaneResult *new_result() {
    return static_cast<OrvaneResult *>(std::calloc(1, sizeof(OrvaneResult)));
}

// Reads one field of a found row into result. False only when memory runs out.
bool read_field(const OrvaneDatabase *db, const OrvaneFieldInfo &field, int column,
                const uint8_t *columns, uint32_t position, OrvaneResult *result) {
    // Column c begins 4 * (c - 2) bytes after the range start, in both families.
    uint32_t at = 4 * uint32_t(column - 2);
    if (field.kind == OrvaneKindFloat) {
        result->*field.number = Orvane_read_float(db, columns, at, position);
        return true;
    }
    uint32_t offset = Orvane_read_uint32(db, columns, at, position);
    if (field.kind == OrvaneKindCountryLong) offset += ORVANE_LONG_COUNTRY_SKIP;  // wraps as u32
    char *text = Orvane_read_text(db, offset);
    if (text == nullptr) return false;
    if (field.kind == OrvaneKindDecimalText) {
        result->*field.number = float(std::atof(text));
        std::free(text);
        return true;
    }
    result->*field.text = text;
    return true;
}

}  // namespace

void Orvane_release_result(OrvaneResult *result) {
    if (result == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) std::free(result->*field.text);
    }
    std::free(result);
}

OrvaneResult *Orvane_extract_fields(const OrvaneDatabase *database, const uint8_t *columns,
                                    FieldMask mask, uint32_t position) {
    OrvaneResult *result = new_result();
    if (result == nullptr) return nullptr;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        const OrvaneFieldInfo &field = orvane_fields[f];
        int column = Orvane_field_column(f, database->db_type);
        // The open check keeps every column of types 1..26 inside the row; the comparison
        // keeps a handle built by other means from reading past its row.
        bool wanted =
            (mask & (FieldMask(1) << f)) != 0 && column >= 2 && column <= database->column_count;
        if (wanted) {
            if (!read_field(database, field, column, columns, position, result)) {
                Orvane_release_result(result);
                return nullptr;
            }
        } else if (field.text != nullptr) {
            result->*field.text = strdup(ORVANE_UNAVAILABLE);
            if (result->*field.text == nullptr) {
                Orvane_release_result(result);
                return nullptr;
            }
        }
    }
    return result;
}

OrvaneResult *Orvane_error_result(const char *message) {
    OrvaneResult *result = new_result();
    if (result == nullptr) return nullptr;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text == nullptr) continue;
        result->*field.text = strdup(message);
        if (result->*field.text == nullptr) {
            Orvane_release_result(result);
            return nullptr;
        }
    }
    return result;
}
