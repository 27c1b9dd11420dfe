// The parent's reload thread is started while the configuration is read, and the MPM forks
// its first children right after: a child forked in that moment must be able to start
// threads of its own (the event MPM's listener and workers, mod_watchdog's).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// clang-format off
#include "apr_general.h"
#include "apr_pools.h"
// clang-format on

#include "module/reload_state.h"
#include "module/reload_timer.h"

// The checks themselves are not at issue here.
void Orvane_check_files(OrvaneReload *) {}

namespace {

void *nothing(void *) {
    return nullptr;
}

// The child's exit status, or -1 when it has not ended within seconds (it is then killed).
int wait_for(pid_t child, int seconds) {
    int status = 0;
    for (int tick = 0; tick < seconds * 1000; ++tick) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(ReloadTimer, AChildForkedRightAfterTheStartIsSound) {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    int hung = 0;
    // A runtime that leaves a child unsound does so in one or two forks in a hundred (one
    // that starts a thread does: AddressSanitizer's); 500 rounds take a few seconds.
    for (int round = 0; round < 500; ++round) {
        apr_pool_t *pool = nullptr;
        ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
        int error = 0;
        ASSERT_TRUE(Orvane_start_reload_timer(pool, nullptr, 3600LL * 1000000, &error)) << error;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, nothing, nullptr) != 0) _exit(1);
            pthread_join(thread, nullptr);
            _exit(0);
        }
        int status = wait_for(child, 5);
        if (status == -1)
            ++hung;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        apr_pool_destroy(pool);  // stops the thread
    }
    EXPECT_EQ(hung, 0);
    apr_terminate();
}

}  // namespace
