// The parent's timer: a thread of its own, started once the configuration is read and ended
// with it.
//
// Neither of Apache's own facilities serves here. The MPMs call the monitor hook once every
// ten of their one-second waits, so a check could come ten seconds late, and a copy of a
// large file would hold up the loop that starts and replaces the children for as long as it
// lasts. mod_watchdog refuses parent instances under the forking MPMs (prefork, worker,
// event: APR_ENOTIMPL), offering only instances in the children, which run as the
// children's user and so could not make a segment nobody but the parent may write.
//
// A thread in a process that forks must leave every child sound. The parent forks from its
// main thread while this one may be at work, so what this one does is kept from touching
// anything a child uses: the checks take no lock (the engine's segment path takes none, and
// memory comes from malloc, which forking keeps sound), use no pool, and what they map is
// not inherited (engine/shared_image.cpp). All signals are blocked here, so the MPM's
// signals reach its main thread. The thread runs at a lower priority than the server's
// processes: on a busy machine a copy waits for the requests, not they for it.
//
// The start waits until the thread runs. The MPM forks its first children right after the
// configuration is read, and a runtime that does work of its own while a thread starts
// (AddressSanitizer's holds locks of its own there) would otherwise leave a child
// forked in that moment with the lock held: its first thread never starts, and it neither
// serves nor ends until it is killed. Built under that runtime (whose allocator before
// LLVM 17 takes no lock around a fork either), a fork also waits for a check in progress, so
// it never meets this thread inside the allocator.
#include "module/reload_timer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// clang-format off
#include "apr_pools.h"
// clang-format on

#include "module/reload_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_FORK_WAITS_FOR_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_FORK_WAITS_FOR_CHECKS 1
#endif
#endif

namespace {

#ifdef ORVANE_FORK_WAITS_FOR_CHECKS
// Held by the thread for each check and by the forking thread around each fork. The handlers
// belong to this module's file: the loader removes them when Apache unloads it at a restart.
pthread_mutex_t checking = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;

void hold_checks() {
    pthread_mutex_lock(&checking);
}
void release_checks() {
    pthread_mutex_unlock(&checking);
}
void add_fork_handlers() {
    pthread_atfork(hold_checks, release_checks, release_checks);
}
#else
void hold_checks() {}
void release_checks() {}
#endif

struct Timer {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool stopping;
    bool running;
    OrvaneReload *first;
    int64_t interval;  // microseconds
    pid_t parent;
};

void add_microseconds(struct timespec *at, int64_t microseconds) {
    at->tv_sec += time_t(microseconds / 1000000);
    at->tv_nsec += long(microseconds % 1000000) * 1000;
    if (at->tv_nsec >= 1000000000) {
        at->tv_sec += 1;
        at->tv_nsec -= 1000000000;
    }
}

void *run(void *data) {
    auto *timer = static_cast<Timer *>(data);
    setpriority(PRIO_PROCESS, id_t(gettid()), 10);  // this thread alone, on Linux
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&timer->lock);
    timer->running = true;
    pthread_cond_broadcast(&timer->wake);
    while (!timer->stopping) {
        add_microseconds(&next, timer->interval);
        while (!timer->stopping &&
               pthread_cond_timedwait(&timer->wake, &timer->lock, &next) != ETIMEDOUT) {
        }
        if (timer->stopping) break;
        pthread_mutex_unlock(&timer->lock);
        hold_checks();
        Orvane_check_files(timer->first);
        release_checks();
        pthread_mutex_lock(&timer->lock);
        // A check that took longer than the interval is not followed by others at once.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
            next = now;
        }
    }
    pthread_mutex_unlock(&timer->lock);
    return nullptr;
}

apr_status_t stop(void *data) {
    auto *timer = static_cast<Timer *>(data);
    // A child inherits the record, never the thread.
    if (getpid() != timer->parent) return APR_SUCCESS;
    pthread_mutex_lock(&timer->lock);
    timer->stopping = true;
    pthread_cond_signal(&timer->wake);
    pthread_mutex_unlock(&timer->lock);
    pthread_join(timer->thread, nullptr);
    pthread_cond_destroy(&timer->wake);
    pthread_mutex_destroy(&timer->lock);
    return APR_SUCCESS;
}

}  // namespace

bool Orvane_start_reload_timer(apr_pool_t *pool, OrvaneReload *first, int64_t interval,
                               int *error) {
#ifdef ORVANE_FORK_WAITS_FOR_CHECKS
    pthread_once(&fork_handlers, add_fork_handlers);
#endif
    auto *timer = static_cast<Timer *>(apr_pcalloc(pool, sizeof(Timer)));
    timer->first = first;
    timer->interval = interval;
    timer->parent = getpid();
    pthread_mutex_init(&timer->lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&timer->wake, &attributes);
    pthread_condattr_destroy(&attributes);

    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    *error = pthread_create(&timer->thread, nullptr, run, timer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Named, so that ps and /proc show what it is and what it costs.
    if (*error == 0) pthread_setname_np(timer->thread, "orvane-reload");
    if (*error != 0) {
        pthread_cond_destroy(&timer->wake);
        pthread_mutex_destroy(&timer->lock);
        return false;
    }
    pthread_mutex_lock(&timer->lock);
    while (!timer->running) pthread_cond_wait(&timer->wake, &timer->lock);
    pthread_mutex_unlock(&timer->lock);
    apr_pool_cleanup_register(pool, timer, stop, apr_pool_cleanup_null);
    return true;
}
