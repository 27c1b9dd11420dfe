// OrvaneAutoReload across a restart, in the parent: a graceful restart or a restart reads the
// configuration anew, and with it each database file. When a file in place cannot be used
// then (damaged, refused, gone), the version the parent published last for that path,
// verified when it was made, serves on instead of stopping the server: the parent keeps its
// segment open from the end of the old configuration, whose folder goes, to the new one's
// start, when what was not taken up is closed before any process is forked.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "apr_pools.h"
// clang-format on

#include "module/auto_reload.h"
#include "module/reload_state.h"
#include "module/settings.h"

namespace {

// In the process pool, which outlives the module's code (unloaded with each configuration):
// plain memory from malloc, and no cleanup of this file's.
constexpr const char *kept_key = "mod_orvane versions kept across the restart";

struct KeptVersion {
    char *path;
    int segment;               // open on the segment, whose name went with the old folder
    OrvaneDatabase *database;  // mapped for the configuration being read, or null
    bool in_place_known;
    OrvaneFileIdentity in_place;  // the file that could not be used, not tried again
    int unreadable;               // or why it could not be read
};

struct KeptVersions {
    int count;
    KeptVersion versions[1];
};

KeptVersions *kept_versions(apr_pool_t *process_pool) {
    void *found = nullptr;
    apr_pool_userdata_get(&found, kept_key, process_pool);
    return static_cast<KeptVersions *>(found);
}

apr_status_t close_kept(void *database) {
    Orvane_close_database(static_cast<OrvaneDatabase *>(database));
    return APR_SUCCESS;
}

}  // namespace

void Orvane_forget_kept_versions(apr_pool_t *process_pool) {
    KeptVersions *kept = kept_versions(process_pool);
    if (kept == nullptr) return;
    for (int i = 0; i < kept->count; ++i) {
        close(kept->versions[i].segment);
        std::free(kept->versions[i].path);
    }
    std::free(kept);
    apr_pool_userdata_set(nullptr, kept_key, apr_pool_cleanup_null, process_pool);
}

void Orvane_keep_versions(apr_pool_t *process_pool, OrvaneReload *first) {
    Orvane_forget_kept_versions(process_pool);
    int count = 0;
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) ++count;
    auto *kept = static_cast<KeptVersions *>(
        std::calloc(1, sizeof(KeptVersions) + sizeof(KeptVersion) * size_t(count)));
    if (kept == nullptr) return;
    for (OrvaneReload *reload = first; reload != nullptr; reload = reload->next) {
        if (reload->last_number == 0) continue;
        char name[256];
        Orvane_reload_segment(reload, reload->last_number, name, sizeof name);
        int segment = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char *path = segment >= 0 ? strdup(reload->path) : nullptr;
        if (path == nullptr) {
            if (segment >= 0) close(segment);
            continue;
        }
        kept->versions[kept->count++] = KeptVersion{path, segment, nullptr, false, {}, 0};
    }
    apr_pool_userdata_set(kept, kept_key, apr_pool_cleanup_null, process_pool);
}

void Orvane_note_kept_version(OrvaneReload *reload, apr_pool_t *process_pool) {
    KeptVersions *kept = kept_versions(process_pool);
    for (int i = 0; kept != nullptr && i < kept->count; ++i) {
        const KeptVersion &version = kept->versions[i];
        if (version.database == nullptr || version.database != reload->slots[0].database) {
            continue;
        }
        // The file in place was reported when the version was taken up.
        reload->refused_known = version.in_place_known;
        reload->refused = version.in_place;
        reload->unreadable = version.unreadable;
    }
}

OrvaneDatabase *Orvane_kept_version(cmd_parms *cmd, const char *path, const char *reason) {
    KeptVersions *kept = kept_versions(cmd->server->process->pool);
    KeptVersion *version = nullptr;
    for (int i = 0; kept != nullptr && i < kept->count && version == nullptr; ++i) {
        if (std::strcmp(kept->versions[i].path, path) == 0) version = &kept->versions[i];
    }
    if (version == nullptr) return nullptr;
    if (version->database != nullptr) return version->database;  // another host, said once
    version->database = Orvane_map_segment_file(version->segment, geteuid());
    if (version->database == nullptr) return nullptr;
    apr_pool_cleanup_register(cmd->pool, version->database, close_kept, apr_pool_cleanup_null);
    version->in_place_known = Orvane_identity_of_path(path, &version->in_place);
    version->unreadable = version->in_place_known ? 0 : errno;
    OrvaneFileIdentity id{};
    Orvane_identity_of_image(version->database, &id);
    char described[128];
    Orvane_describe_identity(&id, described, sizeof described);
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                 "OrvaneAutoReload: %s: %s; the version loaded before the restart (%s) stays "
                 "in use",
                 path, reason, described);
    return version->database;
}
