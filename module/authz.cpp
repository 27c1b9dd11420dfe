// The authorization providers orvane-country and orvane-asn, and the start-up check of the
// servers their Require lines apply to.
#include "module/authz.h"

#include <cstdint>
#include <cstring>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "http_main.h"
#include "http_request.h"
#include "mod_auth.h"
#include "apr_lib.h"
#include "apr_strings.h"
// clang-format on

#include "module/request_lookup.h"
#include "module/settings.h"
#include "orvane/fields.h"
#include "orvane/orvane_facts.h"

namespace {

struct RuleKind {
    const char *name;  // as written after Require
    int field;         // the OrvaneField the rule compares
    const char *what;  // what the words are, for messages
};

const RuleKind country_rule = {"orvane-country", OrvaneFieldCountryShort, "country codes"};
const RuleKind asn_rule = {"orvane-asn", OrvaneFieldAsn, "AS numbers"};

// One parsed Require line: its codes in upper case, or its numbers.
struct Rule {
    const RuleKind *kind;
    int count;
    char (*codes)[3];
    uint32_t *numbers;
};

// A Require line read with the server configuration, kept until the configuration has been
// read so that the servers it applies to can be checked.
struct Requirement {
    const RuleKind *kind;
    server_rec *server;
    const char *file;
    unsigned line;
    Requirement *next;
};

// Filled in the order of the configuration files, on the configuration thread while the
// configuration is read; emptied with the configuration pool.
Requirement *requirements = nullptr;
Requirement **requirements_end = &requirements;

apr_status_t forget_requirements(void *) {
    requirements = nullptr;
    requirements_end = &requirements;
    return APR_SUCCESS;
}

bool is_two_letters(const char *word) {
    return apr_isalpha(word[0]) && apr_isalpha(word[1]) && word[2] == '\0';
}

// Decimal digits alone, 0 to 4294967295.
bool parse_number(const char *text, uint32_t *number) {
    if (*text == '\0') return false;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + uint64_t(*p - '0');
        if (value > UINT32_MAX) return false;
    }
    *number = uint32_t(value);
    return true;
}

const char *bad_word(apr_pool_t *pool, const RuleKind *kind, const char *word) {
    if (kind == &country_rule) {
        return apr_psprintf(pool, "Require %s: '%s' is not a two-letter country code", kind->name,
                            word);
    }
    if ((word[0] == 'A' || word[0] == 'a') && (word[1] == 'S' || word[1] == 's')) {
        return apr_psprintf(pool, "Require %s: '%s' is not an AS number (write %s)", kind->name,
                            word, word + 2);
    }
    return apr_psprintf(pool, "Require %s: '%s' is not an AS number (0 to 4294967295)", kind->name,
                        word);
}

const char *parse_rule(apr_pool_t *pool, const RuleKind *kind, const char *line, Rule **parsed) {
    // Words are counted up to the end of the line, not up to the first empty one: an empty
    // word ("") would otherwise end the list and drop every word after it unseen.
    int count = 0;
    for (const char *rest = line;; ++count) {
        while (apr_isspace(*rest)) ++rest;
        if (*rest == '\0') break;
        if (*ap_getword_conf(pool, &rest) == '\0') {
            return apr_psprintf(pool, "Require %s: an empty word is none of the %s", kind->name,
                                kind->what);
        }
    }
    if (count == 0) {
        return apr_psprintf(pool, "Require %s needs at least one of the %s to match", kind->name,
                            kind->what);
    }
    auto *rule = static_cast<Rule *>(apr_pcalloc(pool, sizeof(Rule)));
    rule->kind = kind;
    if (kind == &country_rule) {
        rule->codes = static_cast<char(*)[3]>(apr_palloc(pool, sizeof(char[3]) * count));
    } else {
        rule->numbers = static_cast<uint32_t *>(apr_palloc(pool, sizeof(uint32_t) * count));
    }
    const char *rest = line;
    for (int i = 0; i < count; ++i) {
        const char *word = ap_getword_conf(pool, &rest);
        if (kind == &country_rule) {
            if (!is_two_letters(word)) return bad_word(pool, kind, word);
            rule->codes[i][0] = char(apr_toupper(word[0]));
            rule->codes[i][1] = char(apr_toupper(word[1]));
            rule->codes[i][2] = '\0';
        } else if (!parse_number(word, &rule->numbers[i])) {
            return bad_word(pool, kind, word);
        }
    }
    rule->count = count;
    *parsed = rule;
    return nullptr;
}

const char *describe_server(apr_pool_t *pool, const server_rec *server, bool main) {
    const char *name = server->server_hostname != nullptr ? server->server_hostname : "(unnamed)";
    if (main) return apr_psprintf(pool, "the main server %s", name);
    const char *port = server->port != 0 ? apr_psprintf(pool, ":%u", unsigned(server->port)) : "";
    return apr_psprintf(pool, "the virtual host %s%s (defined in %s line %u)", name, port,
                        server->defn_name ? server->defn_name : "?",
                        unsigned(server->defn_line_number));
}

const char *types_holding(apr_pool_t *pool, int field) {
    const char *list = "";
    for (unsigned type = 1; type < ORVANE_TYPE_COUNT; ++type) {
        if (Orvane_type_holds(type, field)) {
            list = apr_psprintf(pool, "%s%s%u", list, *list ? ", " : "", type);
        }
    }
    return list;
}

// Why rule cannot be answered for server, or null when it can. settings are the server's in
// effect (null for a virtual host that names none of the module's directives).
const char *requirement_problem(apr_pool_t *pool, const RuleKind *kind,
                                const OrvaneServerSettings *settings, const char *server,
                                const char *file, unsigned line) {
    const char *where =
        apr_psprintf(pool, "Require %s (%s line %u) applies to %s", kind->name, file, line, server);
    const OrvaneDatabase *database =
        settings != nullptr && settings->enabled ? settings->database : nullptr;
    if (database == nullptr) {
        return apr_psprintf(pool,
                            "%s, which has no Orvane database open: write OrvaneEnable On "
                            "and then OrvaneDBFile for that server",
                            where);
    }
    if (!Orvane_type_holds(database->db_type, kind->field)) {
        return apr_psprintf(
            pool, "%s, whose database %s is of type %u, which holds no %s; types holding them: %s",
            where, settings->db_file, unsigned(database->db_type), kind->what,
            types_holding(pool, kind->field));
    }
    return nullptr;
}

bool in_htaccess(const cmd_parms *cmd) {
    return cmd->pool == cmd->temp_pool;
}

const char *parse_require_line(cmd_parms *cmd, const RuleKind *kind, const char *line,
                               const void **parsed) {
    Rule *rule = nullptr;
    if (const char *error = parse_rule(cmd->pool, kind, line, &rule)) return error;
    *parsed = rule;

    const char *file = cmd->directive != nullptr ? cmd->directive->filename : "?";
    unsigned line_number = cmd->directive != nullptr ? unsigned(cmd->directive->line_num) : 0;
    if (in_htaccess(cmd)) {
        // Read while a request is served, after the start-up check: check the request's
        // server now, whose settings no longer change.
        return requirement_problem(cmd->pool, kind, Orvane_settings_of(cmd->server),
                                   describe_server(cmd->pool, cmd->server, false), file,
                                   line_number);
    }
    if (requirements == nullptr) {
        apr_pool_cleanup_register(cmd->pool, nullptr, forget_requirements, apr_pool_cleanup_null);
    }
    auto *requirement = static_cast<Requirement *>(apr_palloc(cmd->pool, sizeof(Requirement)));
    *requirement = Requirement{kind, cmd->server, file, line_number, nullptr};
    *requirements_end = requirement;
    requirements_end = &requirement->next;
    return nullptr;
}

const char *parse_country(cmd_parms *cmd, const char *line, const void **parsed) {
    return parse_require_line(cmd, &country_rule, line, parsed);
}

const char *parse_asn(cmd_parms *cmd, const char *line, const void **parsed) {
    return parse_require_line(cmd, &asn_rule, line, parsed);
}

bool matches(const Rule *rule, const char *value) {
    if (rule->kind == &country_rule) {
        for (int i = 0; i < rule->count; ++i) {
            if (strcasecmp(rule->codes[i], value) == 0) return true;
        }
        return false;
    }
    uint32_t number;
    if (!parse_number(value, &number)) return false;
    for (int i = 0; i < rule->count; ++i) {
        if (rule->numbers[i] == number) return true;
    }
    return false;
}

authz_status check(request_rec *request, const void *parsed) {
    const auto *rule = static_cast<const Rule *>(parsed);
    const OrvaneServerSettings *settings = Orvane_settings_of(request->server);
    if (!settings->enabled || settings->database == nullptr) {
        // Only a rule that the start-up check could not tie to this server gets here: one
        // in a section of the main server that a virtual host without a database serves.
        ap_log_rerror(
            APLOG_MARK, APLOG_ERR, 0, request,
            "Require %s applies to %s, which has no Orvane database open", rule->kind->name,
            describe_server(request->pool, request->server, request->server == ap_server_conf));
        return AUTHZ_GENERAL_ERROR;
    }
    const OrvaneRequestLookup *lookup =
        Orvane_request_lookup(request, FieldMask(1) << rule->kind->field);
    if (lookup == nullptr || lookup->status != OrvaneLookupFound) return AUTHZ_DENIED;
    const char *value = Orvane_request_value(lookup, rule->kind->field);
    return value != nullptr && matches(rule, value) ? AUTHZ_GRANTED : AUTHZ_DENIED;
}

authz_status check_authorization(request_rec *request, const char *, const void *parsed) {
    return check(request, parsed);
}

const authz_provider country_provider = {check_authorization, parse_country};
const authz_provider asn_provider = {check_authorization, parse_asn};

}  // namespace

void Orvane_register_authz_providers(apr_pool_t *pool) {
    ap_register_auth_provider(pool, AUTHZ_PROVIDER_GROUP, country_rule.name, AUTHZ_PROVIDER_VERSION,
                              &country_provider, AP_AUTH_INTERNAL_PER_CONF);
    ap_register_auth_provider(pool, AUTHZ_PROVIDER_GROUP, asn_rule.name, AUTHZ_PROVIDER_VERSION,
                              &asn_provider, AP_AUTH_INTERNAL_PER_CONF);
}

int Orvane_check_requirements(apr_pool_t *, apr_pool_t *, apr_pool_t *ptemp,
                              server_rec *main_server) {
    const OrvaneServerSettings *main_settings = Orvane_settings_of(main_server);
    int status = OK;
    for (const Requirement *r = requirements; r != nullptr; r = r->next) {
        bool main = r->server == main_server;
        // Until the post-configuration pass, a virtual host that names none of the module's
        // directives shares the main server's record; it is off.
        const OrvaneServerSettings *settings = Orvane_settings_of(r->server);
        if (!main && settings == main_settings) settings = nullptr;
        const char *problem = requirement_problem(
            ptemp, r->kind, settings, describe_server(ptemp, r->server, main), r->file, r->line);
        if (problem != nullptr) {
            ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_EMERG, 0, nullptr, "%s", problem);
            status = HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    return status;
}
