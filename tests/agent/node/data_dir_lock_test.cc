#include "agent/node/data_dir_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "rt/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;

// Whether another process could take the lock now: the flock tool, without waiting.
bool free_for_another_process(const fs::path& file) {
  return test::run_process({"flock", "--nonblock", "--exclusive", file.string(), "true"})
             .exit_code == 0;
}

// While an agent holds the lock, a second one (here a second open of the file in this very
// process) is refused with the holder's pid and writes nothing; once released, the next takes
// it.
TEST(DataDirLock, ASecondAgentIsRefusedWithTheRunningAgentsPid) {
  test::TempDir data;
  const auto file = data / "agent.lock";
  const std::string own_pid = std::to_string(::getpid());
  {
    auto held = lock_data_dir(data.path());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(rt::read_file(file).value_or(""), own_pid + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(free_for_another_process(file));

    auto second = lock_data_dir(data.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), StateError::Kind::InUse);
    EXPECT_EQ(second.error().message(), "data directory " + data.path().string() +
                                            " is in use by another agent (pid " + own_pid + ")");
    EXPECT_EQ(rt::read_file(file).value_or(""), own_pid + "\n");
  }
  EXPECT_TRUE(free_for_another_process(file));
  EXPECT_TRUE(lock_data_dir(data.path()).has_value());
}

// A lock file left by an agent that ended or was killed locks nothing; one whose holder wrote
// no pid (yet) gives a message without one.
TEST(DataDirLock, ALeftLockFileLocksNothing) {
  test::TempDir data;
  const auto file = data / "agent.lock";
  std::ofstream(file) << "4242\nmore text from an older agent\n";
  auto held = lock_data_dir(data.path());
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(rt::read_file(file).value_or(""), std::to_string(::getpid()) + "\n");

  test::TempDir other;
  rt::Fd holder(::open((other / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto refused = lock_data_dir(other.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "data directory " + other.path().string() + " is in use by another agent");
}

// A program the agent starts never holds the lock, even one started without its
// descriptors closed that outlives the agent's hold (an app left running by a killed agent).
TEST(DataDirLock, AProgramStartedByTheHolderDoesNotHoldIt) {
  test::TempDir data;
  const auto file = data / "agent.lock";
  pid_t child = -1;
  {
    auto held = lock_data_dir(data.path());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    // Its write end closes in the child at the exec: until then the child's copy of the
    // lock's descriptor still holds the lock, as any descriptor before an exec would.
    int exec_done[2];
    ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char byte;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
  }
  EXPECT_TRUE(free_for_another_process(file));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// What stands at the lock file's place and is no regular file is refused, and nothing is
// written through it.
TEST(DataDirLock, WhatIsNoLockFileIsRefused) {
  test::TempDir data;
  const auto file = data / "agent.lock";
  const auto target = data / "elsewhere";
  const struct {
    const char* name;
    bool link;
    const char* error;
  } cases[] = {
      {"symbolic link", true, "Too many levels of symbolic links"},
      {"FIFO", false, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.link) {
      fs::create_symlink(target, file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    auto refused = lock_data_dir(data.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "lock data dir " + file.string() + ": " + c.error);
    EXPECT_FALSE(fs::exists(target));
  }
}

}  // namespace
}  // namespace qel::agent
