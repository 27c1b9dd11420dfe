// Access rules by the client's country and network: the authorization providers behind
//   Require orvane-country CODE...    two-letter codes, in any letter case
//   Require orvane-asn NUMBER...      AS numbers
// usable wherever Require is, inside <RequireAll>, <RequireAny>, <RequireNone> and with
// Require not. They answer from the request's one lookup (request_lookup.h). An address that
// cannot be looked up, or that no range holds, matches no code and no number.
#ifndef ORVANE_MODULE_AUTHZ_H
#define ORVANE_MODULE_AUTHZ_H

// clang-format off
#include "httpd.h"
#include "apr_pools.h"
// clang-format on

// Registers both providers; called from the module's hook registration.
void Orvane_register_authz_providers(apr_pool_t *pool);

// The check_config hook: refuses a configuration in which a Require orvane-* line applies
// to a server that has no database open, or whose database type lacks the field.
int Orvane_check_requirements(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                              server_rec *main_server);

#endif
