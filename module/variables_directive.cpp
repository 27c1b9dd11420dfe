/*
 * Checks the words of one OrvaneVariables line and turns them into a bit mask of variables and a
 * list of names to publish them under. Each word is split at its first equals sign, its variable
 * is looked up by exact name, and the name to publish is tested for form and for clashes. The
 * first bad word ends the reading with a message, and choice is written only after the whole line
 * has passed.
 */
#include "module/variables_directive.h"

#include <strings.h>

#include <cstring>

// clang-format off
#include "apr_strings.h"
// clang-format on

#include "published/published_variables.h"

namespace {

// The index in orvane_published_names of exactly name, or -1.
int variable_index(const char *name) {
    for (int i = 0; i < ORVANE_VARIABLE_COUNT; ++i) {
        if (std::strcmp(name, orvane_published_names[i]) == 0) return i;
    }
    return -1;
}

// A name as shells and CGI scripts take one from the environment.
bool valid_name(const char *name) {
    auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    // An empty name fails here, since the NUL is no letter; that is how =ORVANE_CITY is turned
    // away.
    if (!letter(name[0])) return false;
    for (const char *p = name + 1; *p != '\0'; ++p) {
        if (!letter(*p) && !(*p >= '0' && *p <= '9')) return false;
    }
    return true;
}

}  // namespace

const char *Orvane_read_variables(apr_pool_t *pool, int argc, char *const argv[],
                                  OrvaneVariableChoice *choice) {
    if (argc == 0) return "OrvaneVariables needs at least one variable name";
    // An element stays null until its variable is chosen, which serves both the duplicate tests
    // and the fallback at the end.
    const char *names[ORVANE_VARIABLE_COUNT] = {};
    const char *words[ORVANE_VARIABLE_COUNT] = {};  // the word that named each variable
    uint32_t variables = 0;
    bool renamed = false;
    for (int a = 0; a < argc; ++a) {
        const char *word = argv[a];
        const char *equals = std::strchr(word, '=');
        // MM_CITY=ORVANE_CITY gives the name MM_CITY and the variable ORVANE_CITY; a bare word is
        // both. A second equals sign stays in the variable part.
        const char *variable = equals != nullptr ? equals + 1 : word;
        const char *name =
            equals != nullptr ? apr_pstrmemdup(pool, word, size_t(equals - word)) : variable;
        if (equals != nullptr && *variable == '\0') {
            return apr_psprintf(pool, "OrvaneVariables: %s names no variable", word);
        }
        int index = variable_index(variable);
        if (index < 0) {
            if (equals == nullptr) {
                return apr_psprintf(pool, "OrvaneVariables: unknown variable %s", word);
            }
            return apr_psprintf(pool, "OrvaneVariables: unknown variable %s in %s", variable, word);
        }
        if (!valid_name(name)) {
            return apr_psprintf(pool,
                                "OrvaneVariables: %s: '%s' is no variable name (letters, digits "
                                "and underscores, not opening with a digit)",
                                word, name);
        }
        int own = Orvane_published_index(name);
        // A variable may be given its own name, but not that of another variable, even one this
        // line does not choose.
        if (own >= 0 && own != index) {
            return apr_psprintf(pool, "OrvaneVariables: %s: %s is the name of the variable %s",
                                word, name, orvane_published_names[own]);
        }
        if (std::strcmp(name, orvane_published_names[index]) != 0) renamed = true;
        if (names[index] != nullptr) {
            if (std::strcmp(names[index], name) == 0) continue;  // the same word again
            return apr_psprintf(pool,
                                "OrvaneVariables: %s is published under two names, in %s "
                                "and in %s",
                                orvane_published_names[index], words[index], word);
        }
        // names[index] is still null here, so a match is another variable: MM_CITY and mm_city
        // clash.
        for (int i = 0; i < ORVANE_VARIABLE_COUNT; ++i) {
            if (names[i] != nullptr && strcasecmp(names[i], name) == 0) {
                return apr_psprintf(pool,
                                    "OrvaneVariables: %s and %s publish two variables "
                                    "under one name",
                                    words[i], word);
            }
        }
        names[index] = name;
        words[index] = word;
        variables |= uint32_t(1) << index;
    }
    choice->variables = variables;
    if (!renamed) {
        choice->names = orvane_published_names;
        return nullptr;
    }
    auto **own_names =
        static_cast<const char **>(apr_palloc(pool, sizeof(const char *) * ORVANE_VARIABLE_COUNT));
    // Variables that were not chosen get their own names, so the array has no null element
    // whatever the mask.
    for (int i = 0; i < ORVANE_VARIABLE_COUNT; ++i) {
        own_names[i] = names[i] != nullptr ? names[i] : orvane_published_names[i];
    }
    choice->names = own_names;
    return nullptr;
}
