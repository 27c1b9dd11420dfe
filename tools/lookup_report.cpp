/*
 * Looks an address up and turns the answer, or a database's header, into text appended to a string
 * the caller owns. Orvane_answer settles the kind once and fills in the network and continent; the
 * plain and JSON reports branch on that kind and do no search of their own. An answer borrows its
 * address, and its continent may point into the result, so a report has to run before the result
 * is released.
 */
#include "tools/lookup_report.h"

#include <cstdio>
#include <cstring>

#include "orvane/fields.h"
#include "orvane/orvane_facts.h"
#include "published/continent_code.h"
#include "published/json_text.h"
#include "published/published_variables.h"

// The lookup does not say whether its result is an error result, so the address is parsed here as
// well to tell. For a not-found answer network stays empty and continent null; readers must look
// at kind first.
OrvaneAnswer Orvane_answer(const OrvaneDatabase *database, const char *address) {
    OrvaneAnswer answer{
        OrvaneAnswerFound, address, Orvane_lookup_all(database, address), {}, nullptr};
    OrvaneAddress parsed = Orvane_parse_address(address);
    // This test has to come first, since both later branches read through answer.result.
    if (answer.result == nullptr) {
        answer.kind = OrvaneAnswerNotFound;
    } else if (parsed.kind == -1 || (parsed.kind == 6 && database->ipv6_count == 0)) {
        // The same two cases in which the lookup hands out its error result.
        answer.kind = OrvaneAnswerInvalid;
        // In an error result country_short holds the message. snprintf cuts a message longer than
        // network and still terminates it.
        std::snprintf(answer.network, sizeof answer.network, "%s", answer.result->country_short);
        answer.continent = answer.result->country_short;
    } else {
        const char *country = answer.result->country_short;
        answer.continent = Orvane_continent_code(country, std::strlen(country));
        // The range is the view's alone; for a tool one more search is nothing.
        OrvaneView view;
        OrvaneRange range;
        // With any return other than 1, network keeps the empty string it was initialized with.
        if (Orvane_lookup_view_range(database, address, 0, &view, &range) == 1) {
            Orvane_format_network(range, answer.network);
        }
    }
    return answer;
}

void Orvane_report_plain(std::string *out, const OrvaneDatabase *database,
                         const OrvaneAnswer &answer) {
    out->append(answer.address);
    out->push_back('\n');
    if (answer.kind == OrvaneAnswerNotFound) {
        out->append("  not found: no range holds this address\n");
        return;
    }
    if (answer.kind == OrvaneAnswerInvalid) {
        out->append("  error: ");
        out->append(answer.result->country_short);
        out->push_back('\n');
        return;
    }
    char number[ORVANE_NUMBER_BUFFER];
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        // Column 0 means that this database type lacks the field, so no line is written for it.
        if (Orvane_field_column(f, database->db_type) == 0) continue;
        const OrvaneFieldInfo &field = orvane_fields[f];
        out->append("  ");
        out->append(field.name);
        out->append(": ");
        // A field without a text member is a number. The one buffer serves every field because its
        // text is appended before the next is formatted.
        out->append(field.text != nullptr
                        ? answer.result->*field.text
                        : Orvane_format_number(answer.result->*field.number, number));
        out->push_back('\n');
    }
    out->append("  continent_code: ");
    out->append(answer.continent);
    out->push_back('\n');
}

// Found and invalid answers share the long form, so an invalid one shows its message as values.
// Each value goes out as a JSON string, numbers included.
void Orvane_report_json(std::string *out, const OrvaneAnswer &answer) {
    if (answer.kind == OrvaneAnswerNotFound) {
        out->append("{\"address\": ");
        Orvane_json_append_string(out, answer.address);
        out->append(", \"found\": false}\n");
        return;
    }
    char number[ORVANE_NUMBER_BUFFER];
    out->push_back('{');
    for (int i = 0; i < ORVANE_PUBLISHED_COUNT; ++i) {
        if (i > 0) out->append(", ");
        Orvane_json_append_string(out, orvane_published_names[i]);
        out->append(": ");
        Orvane_json_append_string(out,
                                  Orvane_published_value(answer.result, answer.address, i, number));
    }
    out->append(", ");
    Orvane_json_append_string(out, orvane_published_names[ORVANE_NETWORK_VARIABLE]);
    out->append(": ");
    Orvane_json_append_string(out, answer.network);
    out->append(", ");
    Orvane_json_append_string(out, orvane_published_names[ORVANE_CONTINENT_VARIABLE]);
    out->append(": ");
    Orvane_json_append_string(out, answer.continent);
    out->append("}\n");
}

void Orvane_report_info(std::string *out, const char *path, const OrvaneDatabase *database) {
    auto line = [out](const char *name, const std::string &value) {
        out->append(name);
        out->append(": ");
        out->append(value);
        out->push_back('\n');
    };
    // A base of 0 stands for no index: 0 gives "absent", 65 gives "present (position 65)".
    auto index = [](uint32_t base) {
        return base == 0 ? std::string("absent")
                         : "present (position " + std::to_string(base) + ")";
    };
    line("file", path);
    OrvaneDatabaseFacts facts;
    Orvane_database_facts(database, &facts);
    line("file size", std::to_string(facts.file_size) + " bytes");
    line("type", std::to_string(database->db_type));
    line("column count", std::to_string(database->column_count));
    line("IPv4 rows", std::to_string(database->ipv4_count));
    line("IPv6 rows", database->ipv6_count == 0 ? std::string("0 (no IPv6 table)")
                                                : std::to_string(database->ipv6_count));
    line("IPv4 index", index(database->ipv4_index_base));
    // Without IPv6 rows the index is reported absent, whatever base the header holds.
    line("IPv6 index",
         database->ipv6_count == 0 ? std::string("absent") : index(database->ipv6_index_base));
    line("format code", std::to_string(database->format_code));
}
