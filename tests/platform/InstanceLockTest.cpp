#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/InstanceLock.h"

namespace {

using platform::InstanceLock;
using Result = InstanceLock::Result;

// The program's own name, with its '!' and blank.
const std::string kName = "QUIBB!Mini one instance";

// Every test gets its own XDG_RUNTIME_DIR, so it never meets a real instance or another test.
class InstanceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
            m_oldRuntimeDir = old;
        }
        char pattern[] = "/tmp/quibb-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_oldRuntimeDir) {
            setenv("XDG_RUNTIME_DIR", m_oldRuntimeDir->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(m_dir);
    }

    std::string LockPath() const { return m_dir + "/" + kName + ".lock"; }
    std::string SocketPath() const { return m_dir + "/" + kName + ".sock"; }

    std::string m_dir;
    std::optional<std::string> m_oldRuntimeDir;
};

// Counts raise requests as the listener thread reports them.
class RaiseCounter {
  public:
    std::function<void()> Callback() {
        return [this] {
            std::lock_guard lock(m_mutex);
            ++m_count;
            m_changed.notify_all();
        };
    }
    // Generous: only a broken listener ever waits this long.
    bool WaitFor(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_count >= count; });
    }
    int Count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// The result of Acquire in a child process that exits right after.
Result AcquireInChild() {
    pid_t child = fork();
    if (child == 0) {
        InstanceLock lock;
        _exit(static_cast<int>(lock.Acquire(kName)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<Result>(WEXITSTATUS(status)) : Result::kError;
}

TEST_F(InstanceLockTest, SecondContenderFindsTheLockHeld) {
    InstanceLock holder;
    ASSERT_EQ(holder.Acquire(kName), Result::kAcquired);
    EXPECT_TRUE(holder.IsHeld());
    EXPECT_TRUE(std::filesystem::exists(LockPath()));
    EXPECT_TRUE(std::filesystem::is_socket(SocketPath()));

    struct Case {
        const char* contender;
        Result (*acquire)();
    };
    const Case cases[] = {
        {"second descriptor in this process",
         [] {
             InstanceLock other;
             Result r = other.Acquire(kName);
             EXPECT_FALSE(other.IsHeld());
             return r;
         }},
        {"forked child", AcquireInChild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contender);
        EXPECT_EQ(c.acquire(), Result::kHeldByOther);
    }
    // The failed attempts leave the holder's socket alone.
    EXPECT_TRUE(std::filesystem::is_socket(SocketPath()));
}

TEST_F(InstanceLockTest, ReleaseLetsTheNextOneIn) {
    InstanceLock first;
    ASSERT_EQ(first.Acquire(kName), Result::kAcquired);
    first.ListenForRaise([] {});
    first.Release();
    EXPECT_FALSE(first.IsHeld());
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    EXPECT_FALSE(InstanceLock::SignalHolder(kName));
    first.Release();  // no effect a second time

    EXPECT_EQ(AcquireInChild(), Result::kAcquired);
    InstanceLock second;
    EXPECT_EQ(second.Acquire(kName), Result::kAcquired);
}

TEST_F(InstanceLockTest, SignalReachesTheHolder) {
    EXPECT_FALSE(InstanceLock::SignalHolder(kName)) << "nobody holds the lock yet";

    InstanceLock holder;
    ASSERT_EQ(holder.Acquire(kName), Result::kAcquired);
    RaiseCounter raises;
    // A request made before the holder listens waits for it.
    ASSERT_TRUE(InstanceLock::SignalHolder(kName));
    holder.ListenForRaise(raises.Callback());
    ASSERT_TRUE(raises.WaitFor(1));

    ASSERT_TRUE(InstanceLock::SignalHolder(kName));
    ASSERT_TRUE(InstanceLock::SignalHolder(kName));
    ASSERT_TRUE(raises.WaitFor(3));
    holder.Release();
    EXPECT_EQ(raises.Count(), 3);
}

TEST_F(InstanceLockTest, KilledHolderDoesNotBlockTheNextStart) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        InstanceLock lock;
        char result = static_cast<char>(lock.Acquire(kName));
        (void)!write(ready[1], &result, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char result = 0;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    ASSERT_EQ(static_cast<Result>(result), Result::kAcquired);

    InstanceLock next;
    EXPECT_EQ(next.Acquire(kName), Result::kHeldByOther);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The dead holder's socket file is still there; the new holder takes its place.
    EXPECT_TRUE(std::filesystem::is_socket(SocketPath()));
    EXPECT_FALSE(InstanceLock::SignalHolder(kName));
    ASSERT_EQ(next.Acquire(kName), Result::kAcquired);
    RaiseCounter raises;
    next.ListenForRaise(raises.Callback());
    ASSERT_TRUE(InstanceLock::SignalHolder(kName));
    EXPECT_TRUE(raises.WaitFor(1));
}

TEST_F(InstanceLockTest, RequestsOfOtherUsersAreIgnored) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    InstanceLock holder;
    ASSERT_EQ(holder.Acquire(kName), Result::kAcquired);
    RaiseCounter raises;
    holder.ListenForRaise(raises.Callback());
    // Open the way to the socket, so that only the credentials check stands in between.
    ASSERT_EQ(chmod(m_dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketPath().c_str(), 0777), 0);

    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        _exit(InstanceLock::SignalHolder(kName) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the foreign datagram was not delivered";

    // Datagrams are taken in order: once ours is answered, the foreign one was seen before it.
    ASSERT_TRUE(InstanceLock::SignalHolder(kName));
    ASSERT_TRUE(raises.WaitFor(1));
    holder.Release();
    EXPECT_EQ(raises.Count(), 1);
}

TEST_F(InstanceLockTest, WithoutRuntimeDirAPrivateTmpDirectoryIsUsed) {
    unsetenv("XDG_RUNTIME_DIR");
    // A name of its own keeps this clear of a real instance in the same directory.
    const std::string name = "quibb lock test " + std::to_string(getpid());
    const std::string dir = "/tmp/quibb-" + std::to_string(getuid());
    InstanceLock lock;
    ASSERT_EQ(lock.Acquire(name), Result::kAcquired);
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + ".lock"));
    RaiseCounter raises;
    lock.ListenForRaise(raises.Callback());
    EXPECT_TRUE(InstanceLock::SignalHolder(name));
    EXPECT_TRUE(raises.WaitFor(1));
    lock.Release();
    std::filesystem::remove(dir + "/" + name + ".lock");
}

// Every way the runtime directory or the lock file can be wrong ends in an error that names the
// path and the reason, never in a silent "another instance runs".
TEST_F(InstanceLockTest, UnusableRuntimeDirectoryOrLockFileIsNamedWithTheReason) {
    const bool root = getuid() == 0;
    struct Case {
        const char* name;
        std::function<std::string(const std::string& base)> prepare;  // gives XDG_RUNTIME_DIR
        std::string reason;
        bool needsRoot;
    };
    const auto sub = [](const std::string& base, mode_t mode) {
        const std::string dir = base + "/runtime";
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        EXPECT_EQ(chmod(dir.c_str(), mode), 0);
        return dir;
    };
    const Case cases[] = {
        {"missing", [](const std::string& base) { return base + "/missing"; },
         "No such file or directory", false},
        {"a file",
         [](const std::string& base) {
             const std::string path = base + "/file";
             std::fclose(std::fopen(path.c_str(), "w"));
             return path;
         },
         "is not a directory", false},
        {"open to all", [&](const std::string& base) { return sub(base, 0777); },
         "can be written by other users", false},
        {"group-writable", [&](const std::string& base) { return sub(base, 0770); },
         "can be written by other users", false},
        {"another user's",
         [&](const std::string& base) {
             const std::string dir = sub(base, 0700);
             EXPECT_EQ(chown(dir.c_str(), 65534, 65534), 0);
             return dir;
         },
         "belongs to another user", true},
        {"unwritable", [&](const std::string& base) { return sub(base, 0500); },
         "Permission denied", false},
        {"lock file of another user",
         [&](const std::string& base) {
             const std::string dir = sub(base, 0700);
             const std::string lock = dir + "/" + kName + ".lock";
             std::fclose(std::fopen(lock.c_str(), "w"));
             EXPECT_EQ(chown(lock.c_str(), 65534, 65534), 0);
             EXPECT_EQ(chmod(lock.c_str(), 0666), 0);
             return dir;
         },
         "is not a file of this user's own", true},
        {"lock file is a directory",
         [&](const std::string& base) {
             const std::string dir = sub(base, 0700);
             EXPECT_EQ(mkdir((dir + "/" + kName + ".lock").c_str(), 0700), 0);
             return dir;
         },
         "Is a directory", false},
        {"lock file is a link",
         [&](const std::string& base) {
             const std::string dir = sub(base, 0700);
             EXPECT_EQ(symlink("/tmp", (dir + "/" + kName + ".lock").c_str()), 0);
             return dir;
         },
         "Too many levels of symbolic links", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root writes anywhere; the unwritable case shows nothing then. Others cannot give a
        // file away, so those cases need root.
        if ((c.needsRoot && !root) || (root && std::string(c.name) == "unwritable")) {
            continue;
        }
        const std::string base = m_dir + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        const std::string runtime = c.prepare(base);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        InstanceLock lock;
        EXPECT_EQ(lock.Acquire(kName), Result::kError);
        EXPECT_NE(lock.Error().find(runtime), std::string::npos) << lock.Error();
        EXPECT_NE(lock.Error().find(c.reason), std::string::npos) << lock.Error();
        EXPECT_FALSE(lock.IsHeld());
        chmod(runtime.c_str(), 0700);
    }
}

}  // namespace
