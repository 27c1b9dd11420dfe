// The CSV columns of each database type: from, to, then the type's fields in the order of
// their columns in a row, the country column given as two CSV columns (short code, long
// name). Type 3, for example: from,to,country_short,country_long,region,city.
#ifndef ORVANE_BUILDER_CSV_COLUMNS_H
#define ORVANE_BUILDER_CSV_COLUMNS_H

#include <string>

#include "orvane/fields.h"

struct OrvaneCsvColumns {
    int count;                    // fields after from and to
    int field[OrvaneFieldCount];  // OrvaneField of each of them, in CSV order
};

// The columns of db_type 1 to 26.
OrvaneCsvColumns Orvane_csv_columns(int db_type);

// "from,to,country_short,country_long,..." for messages and documentation.
std::string Orvane_csv_column_names(int db_type);

#endif
