/*
 * Works out a database type's CSV layout by looking up which field sits in each row column, and
 * spells that layout out as a list of names.
 */
#include "builder/csv_columns.h"

OrvaneCsvColumns Orvane_csv_columns(int db_type) {
    OrvaneCsvColumns columns{};
    // Walk the row's columns in order and name the field each one holds.
    for (int c = 2; c <= Orvane_highest_column(unsigned(db_type)); ++c) {
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            // Both country fields share one row column, so the long name is skipped here and added
            // right after the short code.
            if (f == OrvaneFieldCountryLong || Orvane_field_column(f, unsigned(db_type)) != c) {
                continue;
            }
            columns.field[columns.count++] = f;
            if (f == OrvaneFieldCountryShort)
                columns.field[columns.count++] = OrvaneFieldCountryLong;
        }
    }
    return columns;
}

std::string Orvane_csv_column_names(int db_type) {
    OrvaneCsvColumns columns = Orvane_csv_columns(db_type);
    std::string names = "from,to";
    for (int i = 0; i < columns.count; ++i) {
        names += ',';
        names += orvane_fields[columns.field[i]].name;
    }
    return names;
}
