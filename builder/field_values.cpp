/*
 * Stores each distinct record once and hands out its row number as an id, so that comparing two
 * ids compares whole records. A record becomes a row of 32-bit words: text ids, two floats and the
 * held bits. The id set keeps only row numbers; its hash and equality read the rows themselves, so
 * a candidate has to be appended before the set can be asked. Freezing drops the two lookup
 * indexes: ids can still be read, but a value added later would not be matched with its equals.
 * The other functions work on sets of fields, for --map and for choosing a type.
 */
#include "builder/field_values.h"

#include <cstring>

OrvaneValues Orvane_values_missing() {
    OrvaneValues v;
    for (auto &t : v.texts) t.assign(1, '-');
    return v;
}

size_t OrvaneValueTable::Hash::operator()(uint32_t id) const {
    const uint32_t *w = table->words.data() + size_t(id) * kWords;
    uint64_t h = 0xcbf29ce484222325u;
    // Texts take part by their ids, which is enough because one text has one id; the floats take
    // part as bit patterns.
    for (size_t i = 0; i < kWords; ++i) h = (h ^ w[i]) * 0x100000001b3u;
    return size_t(h ^ h >> 29);
}

// Compares bits, so a coordinate of 0.0 and one of -0.0 are different values.
bool OrvaneValueTable::Equal::operator()(uint32_t a, uint32_t b) const {
    const uint32_t *w = table->words.data();
    return std::memcmp(w + size_t(a) * kWords, w + size_t(b) * kWords, kWords * 4) == 0;
}

uint32_t Orvane_value_id(OrvaneValueTable *table, const OrvaneValues &values) {
    // The candidate goes in as the next id; when an equal one is there, it is taken back.
    uint32_t id = uint32_t(table->words.size() / OrvaneValueTable::kWords);
    if (table->texts.empty()) {  // "-", the text of every field a record lacks, is text 0
        table->texts.emplace_back(1, '-');
        table->text_ids.emplace("-", 0);
    }
    for (const std::string &t : values.texts) {
        if (t.size() == 1 && t[0] == '-') {
            table->words.push_back(0);
            continue;
        }
        auto [it, added] = table->text_ids.try_emplace(t, uint32_t(table->texts.size()));
        if (added) table->texts.push_back(t);
        table->words.push_back(it->second);
    }
    uint32_t bits[3];
    std::memcpy(&bits[0], &values.latitude, 4);
    std::memcpy(&bits[1], &values.longitude, 4);
    bits[2] = values.held;
    table->words.insert(table->words.end(), bits, bits + 3);
    auto [it, added] = table->ids.insert(id);
    // Only the words are taken back: an equal row already uses the same texts, so none was added.
    // With rows 0 to 4 present, a copy of row 2 is written as row 5, found equal, cut off, and 2
    // is returned.
    if (!added) table->words.resize(table->words.size() - OrvaneValueTable::kWords);
    return *it;
}

size_t Orvane_value_count(const OrvaneValueTable &table) {
    return table.words.size() / OrvaneValueTable::kWords;
}

OrvaneValues Orvane_value_get(const OrvaneValueTable &table, uint32_t id) {
    OrvaneValues v;
    const uint32_t *w = table.words.data() + size_t(id) * OrvaneValueTable::kWords;
    for (int f = 0; f < OrvaneFieldCount; ++f) v.texts[f] = table.texts[w[f]];
    std::memcpy(&v.latitude, &w[OrvaneFieldCount], 4);
    std::memcpy(&v.longitude, &w[OrvaneFieldCount + 1], 4);
    v.held = w[OrvaneFieldCount + 2];
    return v;
}

uint32_t Orvane_value_held(const OrvaneValueTable &table, uint32_t id) {
    return table.words[size_t(id) * OrvaneValueTable::kWords + OrvaneFieldCount + 2];
}

void Orvane_value_table_freeze(OrvaneValueTable *table) {
    // Swapping with a new set frees the buckets as well. The hash and equality objects are swapped
    // too, so the new ones must also point at this table.
    decltype(table->ids)(0, OrvaneValueTable::Hash{table}, OrvaneValueTable::Equal{table})
        .swap(table->ids);
    std::unordered_map<std::string, uint32_t>().swap(table->text_ids);
}

OrvaneValues Orvane_values_keep(const OrvaneValues &values, const OrvaneFieldSet &keep) {
    OrvaneValues v = values;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (!keep[f]) v.texts[f].assign(1, '-'), v.held &= ~(uint32_t(1) << f);
    }
    // The loop has reset only the coordinates' texts and bits; a float left behind would keep
    // otherwise equal records apart.
    if (!keep[OrvaneFieldLatitude]) v.latitude = 0;
    if (!keep[OrvaneFieldLongitude]) v.longitude = 0;
    return v;
}

int Orvane_field_by_name(const std::string &name) {
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (name == orvane_fields[f].name) return f;
    }
    return -1;
}

std::string Orvane_field_list(const OrvaneFieldSet &fields) {
    std::string list;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (!fields[f]) continue;
        if (!list.empty()) list += ", ";
        list += orvane_fields[f].name;
    }
    return list;
}

bool Orvane_field_map_add(OrvaneFieldMap *map, const char *text, std::string *error) {
    const char *equals = std::strchr(text, '=');
    // Both sides must have text, so "=x" and "city=" are refused. The first '=' splits, and a
    // later one belongs to the source.
    if (equals == nullptr || equals == text || equals[1] == '\0') {
        *error = std::string("--map takes FIELD=SOURCE, not ") + text;
        return false;
    }
    std::string field(text, size_t(equals - text));
    std::string source(equals + 1);
    if (field == "from" || field == "to" || field == "network") {
        (field == "from" ? map->from : field == "to" ? map->to : map->network) = source;
        return true;
    }
    int f = Orvane_field_by_name(field);
    if (f < 0) {
        OrvaneFieldSet all;
        all.fill(true);
        *error = "--map: no field is called " + field + "; the fields are " +
                 Orvane_field_list(all) + " (and from, to, network for CSV columns)";
        return false;
    }
    map->source[f] = source;
    map->set[f] = true;
    return true;
}

OrvaneFieldSet Orvane_type_fields(int db_type) {
    OrvaneFieldSet fields{};
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        fields[f] = Orvane_field_column(f, unsigned(db_type)) != 0;
    }
    return fields;
}

int Orvane_smallest_type(const OrvaneFieldSet &fields) {
    int best = 0;
    for (int t = 1; t <= ORVANE_MAX_TYPE; ++t) {
        OrvaneFieldSet has = Orvane_type_fields(t);
        bool holds = true;
        for (int f = 0; f < OrvaneFieldCount; ++f) holds = holds && (!fields[f] || has[f]);
        // A type replaces best only with strictly fewer columns, so of equals the lowest number
        // stays.
        if (holds && (best == 0 ||
                      Orvane_highest_column(unsigned(t)) < Orvane_highest_column(unsigned(best)))) {
            best = t;
        }
    }
    return best;
}
