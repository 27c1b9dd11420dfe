/*
 * Answers many addresses in one run, writing a TSV or CSV line for each to standard output.
 * Orvane_batch_variables turns the list of names into indexes; the two answer functions then take
 * addresses from a descriptor or from a list. Both set up a BatchRun with start, which derives the
 * lookup mask once, and pass each address to answer, which appends to the shared output buffer.
 * The buffer reaches standard output only through flush, so a last flush must come before the run
 * is deleted.
 */
#include "tools/lookup_batch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvane/fields.h"
#include "published/continent_code.h"
#include "published/network_text.h"
#include "published/published_variables.h"

namespace {

// Output is written in blocks of about this size; input is read in blocks of this size.
constexpr size_t kBlock = 1 << 16;

struct BatchRun {
    const OrvaneDatabase *database;
    const OrvaneBatch *batch;
    FieldMask mask;  // the fields of the variables asked for
    bool network;    // whether ORVANE_NETWORK is among them
    // Starts true and is cleared by any lookup that does not return 1, so a run without addresses
    // leaves it true.
    bool all_found;
    std::string out;
    OrvaneView view;
};

// write may take only part of the bytes or be interrupted by a signal, so it is repeated from
// where it stopped.
bool write_all(const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes nothing until more than above bytes are waiting; 0 forces out whatever is left. The
// buffer is emptied even when writing fails, so a later flush does not repeat bytes already
// written.
bool flush(BatchRun *run, size_t above) {
    if (run->out.size() <= above) return true;
    bool written = write_all(run->out);
    run->out.clear();
    return written;
}

// Copies runs of plain bytes whole and escapes the four that would break a line or column: a tab
// becomes \t, and a backslash is doubled so that the escapes can be undone.
void append_tsv(std::string *out, const char *data, size_t length) {
    const char *end = data + length;
    while (data < end) {
        const char *plain = data;
        while (plain < end && *plain != '\\' && *plain != '\t' && *plain != '\n' &&
               *plain != '\r') {
            ++plain;
        }
        out->append(data, size_t(plain - data));
        if (plain == end) break;
        out->push_back('\\');
        out->push_back(*plain == '\t' ? 't' : *plain == '\n' ? 'n' : *plain == '\r' ? 'r' : '\\');
        data = plain + 1;
    }
}

// Quotes only a value holding a comma, a quote or a line end, and doubles its inner quotes: a "b"
// becomes "a ""b""".
void append_csv(std::string *out, const char *data, size_t length) {
    bool quote = false;
    for (size_t i = 0; i < length && !quote; ++i) {
        quote = data[i] == ',' || data[i] == '"' || data[i] == '\n' || data[i] == '\r';
    }
    if (!quote) {
        out->append(data, length);
        return;
    }
    out->push_back('"');
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '"') out->push_back('"');
        out->push_back(data[i]);
    }
    out->push_back('"');
}

void append_value(BatchRun *run, const char *data, size_t length) {
    if (run->batch->format == OrvaneBatchCsv) {
        append_csv(&run->out, data, length);
    } else {
        append_tsv(&run->out, data, length);
    }
}

void append_header(BatchRun *run) {
    if (run->batch->format != OrvaneBatchCsv) return;
    for (size_t i = 0; i < run->batch->variables.size(); ++i) {
        if (i > 0) run->out.push_back(',');
        run->out.append(orvane_published_names[run->batch->variables[i]]);
    }
    run->out.push_back('\n');
}

// One line for the NUL-terminated address text (which it may shorten: its zone is looked
// past, as the module and the other answers of orvane-lookup do).
void answer(BatchRun *run, char *address) {
    size_t length = Orvane_address_length_without_zone(address);
    address[length] = '\0';
    OrvaneRange range;
    // The range is filled only when the network was asked for; the branch that formats it below is
    // reached only then.
    int found = run->network ? Orvane_lookup_view_range(run->database, address, run->mask,
                                                        &run->view, &range)
                             : Orvane_lookup_view(run->database, address, run->mask, &run->view);
    if (found != 1) run->all_found = false;
    char separator = run->batch->format == OrvaneBatchCsv ? ',' : '\t';
    char number[ORVANE_NUMBER_BUFFER];
    char network[ORVANE_NETWORK_BUFFER];
    size_t line_start = run->out.size();
    bool first = true;
    for (int variable : run->batch->variables) {
        if (!first) run->out.push_back(separator);
        first = false;
        if (variable == 0) {
            append_value(run, address, length);
        } else if (found == 0) {
            // Nothing: no range holds the address.
        } else if (found == -1 &&
                   (variable == ORVANE_NETWORK_VARIABLE || variable == ORVANE_CONTINENT_VARIABLE)) {
            // With -1 the view carries a message in country_short. It is printed as it stands,
            // since the range may be unset and the message is no country code.
            append_value(run, run->view.country_short.data,  // the message
                         run->view.country_short.length);
        } else if (variable == ORVANE_NETWORK_VARIABLE) {
            const char *text = Orvane_format_network(range, network);
            append_value(run, text, std::strlen(text));
        } else if (variable == ORVANE_CONTINENT_VARIABLE) {
            const OrvaneText &country = run->view.country_short;
            run->out.append(Orvane_continent_code(country.data, country.length));
        } else {
            // Index 0 is the address itself, so the variables for fields start at 1 and sit one
            // above their entry in orvane_fields.
            const OrvaneFieldInfo &field = orvane_fields[variable - 1];
            if (field.view_text != nullptr) {
                const OrvaneText &text = run->view.*field.view_text;
                append_value(run, text.data, text.length);
            } else {
                const char *text = Orvane_format_number(run->view.*field.view_number, number);
                run->out.append(text);
            }
        }
    }
    // A CSV line of one empty value would read as a line of none.
    if (run->out.size() == line_start && run->batch->format == OrvaneBatchCsv) {
        run->out.append("\"\"");
    }
    run->out.push_back('\n');
}

void start(BatchRun *run, const OrvaneDatabase *database, const OrvaneBatch &batch) {
    run->database = database;
    run->batch = &batch;
    uint32_t bits = 0;
    // One bit for each variable, which needs every index to be below 32. A variable listed twice
    // sets the same bit but still gets two columns.
    for (int variable : batch.variables) bits |= uint32_t(1) << variable;
    // The continent is the country's; the two bits that ask the engine for nothing are
    // answered here.
    run->mask = Orvane_variable_fields(bits) & ~(ORVANE_NETWORK_FIELD | ORVANE_CONTINENT_FIELD);
    if ((bits & ORVANE_CONTINENT_BIT) != 0) run->mask |= FieldMask(1) << OrvaneFieldCountryShort;
    run->network = (bits & ORVANE_NETWORK_BIT) != 0;
    run->all_found = true;
    // Flushing starts only above one block, so the second block leaves room for the line that
    // crosses the limit.
    run->out.reserve(2 * kBlock);
    append_header(run);
}

// Answers the line of [begin, end) (its line end already cut off).
void answer_line(BatchRun *run, char *begin, char *end) {
    // Takes off one '\r', so files with CRLF line ends work. A blank line gives no output line, so
    // output lines need not match input lines by number.
    if (end > begin && end[-1] == '\r') --end;
    if (end == begin) return;
    *end = '\0';
    answer(run, begin);
}

}  // namespace

bool Orvane_batch_variables(const char *list, std::vector<int> *variables, std::string *error) {
    variables->clear();
    const char *p = list;
    for (;;) {
        const char *comma = std::strchr(p, ',');
        std::string name(p, comma != nullptr ? size_t(comma - p) : std::strlen(p));
        int index = Orvane_published_index(name.c_str());
        // The prefix may be left out: "NETWORK" fails as it stands and is then tried as
        // "ORVANE_NETWORK".
        if (index < 0) index = Orvane_published_index(("ORVANE_" + name).c_str());
        if (index < 0) {
            *error = "--fields: \"" + name + "\" is no variable (see --list-variables)";
            return false;
        }
        // Order and duplicates are kept, as they decide the columns.
        variables->push_back(index);
        if (comma == nullptr) return true;
        p = comma + 1;
    }
}

bool Orvane_batch_answer_file(const OrvaneDatabase *database, const OrvaneBatch &batch, int fd,
                              bool *all_found) {
    auto *run = new BatchRun;
    start(run, database, batch);
    std::string input(kBlock, '\0');
    size_t kept = 0;  // bytes of a line not yet ended, at the front of input
    bool ok = true;
    for (;;) {
        // Growing before the read also guarantees that kept stays below the size, so the NUL that
        // answer_line puts after an unended last line falls inside the buffer. A line filling all
        // 65536 bytes doubles it to 131072.
        if (kept == input.size()) input.resize(input.size() * 2);  // a line longer than that
        ssize_t n = read(fd, input.data() + kept, input.size() - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            // The last line may lack a newline and is still answered.
            if (kept > 0) answer_line(run, input.data(), input.data() + kept);
            break;
        }
        char *line = input.data();
        char *end = input.data() + kept + n;
        for (char *newline;
             (newline = static_cast<char *>(std::memchr(line, '\n', size_t(end - line)))) !=
             nullptr;
             line = newline + 1) {
            answer_line(run, line, newline);
            if (!flush(run, kBlock)) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        kept = size_t(end - line);
        // The unfinished line moves to the front for the next read to extend; the two places may
        // overlap, hence memmove.
        std::memmove(input.data(), line, kept);
    }
    // flush comes first in the condition so that lines answered before a failed read are still
    // written; ok then keeps the earlier failure.
    ok = flush(run, 0) && ok;
    *all_found = run->all_found;
    delete run;
    return ok;
}

bool Orvane_batch_answer_list(const OrvaneDatabase *database, const OrvaneBatch &batch,
                              const std::vector<const char *> &addresses, bool *all_found) {
    auto *run = new BatchRun;
    start(run, database, batch);
    for (const char *address : addresses) {
        // answer may write a NUL into the text, so it gets a copy. Unlike a blank line in a file,
        // an empty address here is still looked up.
        std::string text(address);
        answer(run, text.data());
    }
    // The only flush of this path: the whole output stays in memory until the list is done.
    bool ok = flush(run, 0);
    *all_found = run->all_found;
    delete run;
    return ok;
}
