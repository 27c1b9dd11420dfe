// Opening a server's database while the configuration is read.
//
// - A relative path is taken from the working directory, as the directive always did, but
//   from the directory of the first configuration reading of the process. Apache reads the
//   configuration again after it has detached into /, and on every graceful restart: the
//   file that `apache2 -t` found must be the file the running server uses.
// - The whole file is verified once it is in memory; a damaged file stops the configuration
//   with the first fault, instead of answering empty texts where it was cut.
// - At a restart with OrvaneAutoReload, a file that cannot be used leaves the version the
//   parent published last for it in use (module/reload_parent.cpp), with an error line.
// - Every failure says why in the configuration error itself: on a graceful restart the
//   engine's message on standard output goes nowhere, while the error reaches the error log.
#include "module/database_loading.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// clang-format off
#include "http_main.h"
#include "apr_hash.h"
#include "apr_pools.h"
#include "apr_strings.h"
// clang-format on

#include "module/auto_reload.h"
#include "module/startup_notes.h"
#include "orvane/orvane_facts.h"
#include "published/file_kind.h"

namespace {

constexpr const char *first_directory_key = "mod_orvane first working directory";
constexpr const char *verified_key = "mod_orvane verified images";

// The working directory of the process's first configuration reading, kept in the process
// pool, which outlives every reading and graceful restart.
const char *starting_directory(apr_pool_t *process_pool) {
    void *found = nullptr;
    apr_pool_userdata_get(&found, first_directory_key, process_pool);
    if (found != nullptr) return static_cast<const char *>(found);
    char *directory = getcwd(nullptr, 0);
    if (directory == nullptr) return nullptr;
    const char *kept = apr_pstrdup(process_pool, directory);
    free(directory);
    apr_pool_userdata_set(kept, first_directory_key, apr_pool_cleanup_null, process_pool);
    return kept;
}

const char *resolve(cmd_parms *cmd, const char *path) {
    if (path[0] == '/') return path;
    const char *directory = starting_directory(cmd->server->process->pool);
    if (directory == nullptr) return path;
    const char *resolved = apr_pstrcat(cmd->pool, directory, "/", path, nullptr);
    Orvane_note_startup_warning(
        cmd, apr_psprintf(cmd->pool,
                          "OrvaneDBFile %s (%s line %d) is a relative path: it is taken from %s, "
                          "the directory the server was started from, as %s; an absolute path "
                          "is safer",
                          path, cmd->directive->filename, cmd->directive->line_num, directory,
                          resolved));
    return resolved;
}

// Images verified in this reading: virtual hosts on one file share one image, checked once.
apr_hash_t *verified_images(apr_pool_t *pconf) {
    void *found = nullptr;
    apr_pool_userdata_get(&found, verified_key, pconf);
    if (found == nullptr) {
        found = apr_hash_make(pconf);
        apr_pool_userdata_setn(found, verified_key, apr_pool_cleanup_null, pconf);
    }
    return static_cast<apr_hash_t *>(found);
}

// Null when the image is sound (or was found sound before), else the fault in words.
const char *verify_once(cmd_parms *cmd, const OrvaneDatabase *database) {
    apr_hash_t *verified = verified_images(cmd->pool);
    OrvaneDatabaseFacts facts;
    Orvane_database_facts(database, &facts);
    const void *image = facts.image;
    if (apr_hash_get(verified, &image, sizeof image) != nullptr) return nullptr;
    OrvaneVerifyReport report;
    if (Orvane_verify_database(database, &report) != 0) {
        char description[512];
        Orvane_describe_verify_report(&report, description, sizeof description);
        return apr_pstrdup(cmd->pool, description);
    }
    auto *key = static_cast<const void **>(apr_palloc(cmd->pool, sizeof image));
    *key = image;
    apr_hash_set(verified, key, sizeof image, key);
    return nullptr;
}

apr_status_t close_database(void *database) {
    Orvane_close_database(static_cast<OrvaneDatabase *>(database));
    return APR_SUCCESS;
}

}  // namespace

int Orvane_remember_starting_directory(apr_pool_t *, apr_pool_t *, apr_pool_t *) {
    // The process pool is the global one; the first reading's pre-configuration runs before
    // Apache detaches, in the directory it was started from.
    starting_directory(ap_pglobal);
    return OK;
}

const char *Orvane_database_path(apr_pool_t *pool, const server_rec *server, const char *path) {
    if (path[0] == '/') return path;
    const char *directory = starting_directory(server->process->pool);
    return directory != nullptr ? apr_pstrcat(pool, directory, "/", path, nullptr) : path;
}

OrvaneDatabase *Orvane_load_server_database(cmd_parms *cmd, const char *path, const char **error) {
    const char *file = resolve(cmd, path);
    OrvaneOpenFailure failure;
    OrvaneDatabase *database = Orvane_open_database_explained(file, &failure);
    if (database == nullptr) {
        // The engine's format message does not end its line; Apache's error would follow on
        // the same line of a terminal.
        if (failure.message == OrvaneMessageIncorrectFormat) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (OrvaneDatabase *kept = Orvane_kept_version(cmd, file, failure.reason)) return kept;
        *error = apr_psprintf(cmd->pool, "Error opening dbFile! %s: %s", file, failure.reason);
        // A file of another kind (an MMDB or legacy GeoIP file, gzip, CSV) is named on a line
        // of its own on standard error, with the command that makes a BIN file of it: Apache
        // writes a line end inside the error as "\n".
        char foreign[1024];
        if (Orvane_describe_foreign_file(file, foreign, sizeof foreign)) {
            std::fprintf(stderr, "mod_orvane: %s\n", foreign);
            std::fflush(stderr);
        }
        return nullptr;
    }

    if (Orvane_select_access_mode(database, MemoryCache) != 0) {
        // The database still answers, from the file, but a change to the file in place now
        // changes its answers: the operator must hear of it.
        int load_error = errno;
        OrvaneDatabaseFacts facts;
        Orvane_database_facts(database, &facts);
        Orvane_note_startup_warning(
            cmd, apr_psprintf(cmd->pool,
                              "could not load %s (%" PRIu64 " bytes) into memory: %s; its "
                              "lookups read the file instead, so a change to the file in place "
                              "changes their answers without a restart",
                              file, facts.file_size, std::strerror(load_error)));
    } else if (const char *fault = verify_once(cmd, database)) {
        Orvane_close_database(database);
        const char *reason = apr_pstrcat(cmd->pool, "the file is damaged: ", fault, nullptr);
        if (OrvaneDatabase *kept = Orvane_kept_version(cmd, file, reason)) return kept;
        *error = apr_psprintf(cmd->pool, "Error opening dbFile! %s: %s", file, reason);
        return nullptr;
    }
    // The database lives as long as the configuration that opened it: a graceful restart
    // reads the file anew and the old handle, file and image go with the old configuration.
    apr_pool_cleanup_register(cmd->pool, database, close_database, apr_pool_cleanup_null);
    return database;
}
