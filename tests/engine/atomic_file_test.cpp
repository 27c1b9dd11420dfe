// Replacing a file: every failure leaves the old file as it was and no temporary file
// beside it; interrupted and short writes still give the whole file; the umask applies.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "tests/engine/test_support.h"

namespace {

const Bytes old_bytes = {'o', 'l', 'd'};
const Bytes new_bytes(20000, 'n');

// "old", "new" or what else the file holds, short enough to read in a failure.
std::string content_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got == old_bytes) return "old";
    if (got == new_bytes) return "new";
    return std::to_string(got.size()) + " other bytes";
}

std::set<std::string> entries(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// A folder of its own for one case, holding out.bin with the old bytes. Removed by the
// scratch folder's cleanup.
std::string case_folder(const std::string &name) {
    std::string folder = scratch_path("atomic-" + name);
    mkdir(folder.c_str(), 0755);
    write_scratch("atomic-" + name + "/out.bin", old_bytes);
    return folder;
}

// How a write ended: the call returned true or false, or a signal ended its process.
enum Outcome { Written, Refused, Killed };

// Runs call in a child process, for what must not touch the test process (its user, its
// limits, its signals, its working folder).
Outcome in_child(const std::function<bool()> &call, int *signal_number = nullptr) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(call() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        if (signal_number != nullptr) *signal_number = WTERMSIG(status);
        return Killed;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Written : Refused;
}

Outcome outcome(bool written) {
    return written ? Written : Refused;
}

// Stand-ins for write(2).
int calls = 0;
ssize_t interrupted_then_short(int fd, const void *bytes, size_t count) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return write(fd, bytes, count < 1000 ? count : 1000);
}
ssize_t full_after_some(int fd, const void *bytes, size_t count) {
    if (++calls > 3) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, bytes, count < 1000 ? count : 1000);
}
ssize_t no_progress(int, const void *, size_t) {
    return 0;
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary) {
    struct Case {
        const char *name;
        const char *target;  // in the case's folder
        std::function<void(const std::string &folder)> prepare;
        std::function<Outcome(const std::string &target)> write;
    };
    auto plain = [](const std::string &target) {
        std::string error;
        bool ok = Orvane_write_file_atomically(target.c_str(), new_bytes, &error);
        EXPECT_NE(error, "");
        return outcome(ok);
    };
    auto with = [](OrvaneWriteCall call) {
        return [call](const std::string &target) {
            calls = 0;
            std::string error;
            bool ok = Orvane_write_file_atomically(target.c_str(), new_bytes, &error, call);
            EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
            return outcome(ok);
        };
    };
    const Case cases[] = {
        {"folder without write permission", "out.bin",
         [](const std::string &folder) {
             chmod(folder.c_str(), 0555);
             chmod(folder.substr(0, folder.rfind('/')).c_str(), 0711);  // the scratch folder
         },
         [&](const std::string &target) {
             // Root writes anywhere: the write runs as an ordinary user then.
             return in_child([&] {
                 if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return true;
                 std::string error;
                 return Orvane_write_file_atomically(target.c_str(), new_bytes, &error);
             });
         }},
        {"target is a folder", "sub",
         [](const std::string &folder) { mkdir((folder + "/sub").c_str(), 0755); }, plain},
        // The file size limit fails a write as a full disk does, with no root needed. Its
        // signal, which would end the process, is taken once the failure is reported.
        {"file size limit", "out.bin", nullptr,
         [](const std::string &target) {
             return in_child([&] {
                 rlimit limit{4096, 4096};
                 setrlimit(RLIMIT_FSIZE, &limit);
                 std::string error;
                 return Orvane_write_file_atomically(target.c_str(), new_bytes, &error);
             });
         }},
        {"disk full after three short writes", "out.bin", nullptr, with(full_after_some)},
        {"write makes no progress", "out.bin", nullptr, with(no_progress)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = case_folder("failure" + std::to_string(&c - cases));
        if (c.prepare) c.prepare(folder);
        std::set<std::string> before = entries(folder);
        EXPECT_EQ(c.write(folder + "/" + c.target), Refused);
        chmod(folder.c_str(), 0755);
        EXPECT_EQ(entries(folder), before);
        EXPECT_EQ(content_of(folder + "/out.bin"), "old");
    }
}

ssize_t terminated_while_writing(int fd, const void *bytes, size_t count) {
    if (++calls == 2) kill(getpid(), SIGTERM);
    return write(fd, bytes, count < 1000 ? count : 1000);
}

// A termination asked for while the temporary file exists stops the write: the process
// ends by the signal with the old file in place and no temporary file.
TEST(AtomicFile, EndingSignalWaitsForTheTemporaryFile) {
    std::string folder = case_folder("signal");
    int signal_number = 0;
    Outcome ended = in_child(
        [&] {
            calls = 0;
            std::string error;
            return Orvane_write_file_atomically((folder + "/out.bin").c_str(), new_bytes, &error,
                                                terminated_while_writing);
        },
        &signal_number);
    EXPECT_EQ(ended, Killed);
    EXPECT_EQ(signal_number, SIGTERM);
    EXPECT_EQ(content_of(folder + "/out.bin"), "old");
    EXPECT_EQ(entries(folder), std::set<std::string>{"out.bin"});
}

TEST(AtomicFile, InterruptedAndShortWritesGiveTheWholeFile) {
    std::string folder = case_folder("interrupted");
    calls = 0;
    std::string error;
    ASSERT_TRUE(Orvane_write_file_atomically((folder + "/out.bin").c_str(), new_bytes, &error,
                                             interrupted_then_short))
        << error;
    EXPECT_EQ(calls, 40);  // 20 short writes, each after an interruption
    EXPECT_EQ(content_of(folder + "/out.bin"), "new");
    EXPECT_EQ(entries(folder), std::set<std::string>{"out.bin"});
}

TEST(AtomicFile, TheUmaskDecidesTheMode) {
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(002)}) {
        std::string folder = case_folder("umask" + std::to_string(mask));
        std::string target = folder + "/out.bin";
        mode_t previous = umask(mask);
        std::string error;
        EXPECT_TRUE(Orvane_write_file_atomically(target.c_str(), new_bytes, &error)) << error;
        umask(previous);
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask 0" << std::oct << mask;
    }
    // A name without a folder is written in the working folder, and that folder synced.
    std::string folder = case_folder("relative");
    EXPECT_EQ(in_child([&] {
                  std::string error;
                  return chdir(folder.c_str()) == 0 &&
                         Orvane_write_file_atomically("out.bin", new_bytes, &error);
              }),
              Written);
    EXPECT_EQ(content_of(folder + "/out.bin"), "new");
    EXPECT_EQ(entries(folder), std::set<std::string>{"out.bin"});
}

}  // namespace
