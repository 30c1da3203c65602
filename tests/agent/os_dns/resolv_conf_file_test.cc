/*
 * Exercises writing, restoring and reading resolv.conf on real files in a temporary directory. A
 * write fills a hidden sibling and renames it over the path, so the checks look at both ends: what
 * stands at the path afterwards, and whether the sibling is gone. Failures are provoked by
 * directory layout, such as a missing parent, and show as a false result, mostly with a log event.
 * The restore test runs its originals in sequence on one path, each starting from what the last
 * one left.
 */
#include "agent/os_dns/resolv_conf_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "rt/fs.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::os_dns {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return rt::read_file(p).value_or("<unreadable>"); }

// The process's umask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }

TEST(ResolvConfFile, WritesThroughATemporarySibling) {
  test::TempDir dir;
  // Under this mask a file created with 0644 comes out as 0644 & ~077 = 0600, so the 0644 expected
  // below needs a mode set apart from creation.
  Umask strict(077);
  const auto path = dir / "resolv.conf";
  EXPECT_EQ(resolv_conf_temporary(path), dir / ".resolv.conf.qel-agent.tmp");
  // Joining an empty name gives a path that ends in a separator and has no file name; the
  // temporary name must not depend on it.
  EXPECT_EQ(resolv_conf_temporary(dir.path() / ""), dir / ".resolv.conf.qel-agent.tmp");

  ASSERT_TRUE(write_resolv_conf(path, "nameserver 127.86.0.53\n"));
  EXPECT_EQ(read(path), "nameserver 127.86.0.53\n");
  // Every local lookup reads it, whatever the umask of the agent.
  EXPECT_EQ(mode_of(path), static_cast<fs::perms>(0644));
  EXPECT_FALSE(fs::exists(resolv_conf_temporary(path)));

  // A link at the path is replaced, its target left alone.
  std::ofstream(dir / "target") << "old\n";
  // create_symlink fails on an existing name, so the file written above has to go first.
  fs::remove(path);
  fs::create_symlink(dir / "target", path);
  ASSERT_TRUE(write_resolv_conf(path, "new\n"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(read(dir / "target"), "old\n");
}

// A crash between making the temporary link of a restore and its rename leaves a link at the
// temporary name: the next write must not write through it.
TEST(ResolvConfFile, ALeftoverTemporaryIsNeverWrittenThrough) {
  test::TempDir dir;
  const auto path = dir / "resolv.conf";
  std::ofstream(dir / "victim") << "keep\n";
  fs::create_symlink(dir / "victim", resolv_conf_temporary(path));
  ASSERT_TRUE(write_resolv_conf(path, "generated\n"));
  EXPECT_EQ(read(path), "generated\n");
  EXPECT_EQ(read(dir / "victim"), "keep\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(resolv_conf_temporary(path))));
}

TEST(ResolvConfFile, AFailedWriteLeavesThePathAsItWas) {
  test::TempDir dir;
  test::LogRecorder logs("qel_agent=debug");
  const auto missing = dir / "no-such-dir" / "resolv.conf";
  EXPECT_FALSE(write_resolv_conf(missing, "x\n"));
  auto e = logs.find("could not write resolv.conf; leaving the node's DNS as it was");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["path"], missing.string());
  EXPECT_EQ(e->fields["error"], "No such file or directory (os error 2)");
  // Neither the missing parent nor a temporary file may have been created on the way.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The rename fails (a directory stands at the path): the old content stays, and the
  // temporary file goes.
  fs::create_directory(dir / "resolv.conf");
  EXPECT_FALSE(write_resolv_conf(dir / "resolv.conf", "x\n"));
  EXPECT_TRUE(fs::is_directory(dir / "resolv.conf"));
  EXPECT_FALSE(fs::exists(resolv_conf_temporary(dir / "resolv.conf")));
}

TEST(ResolvConfFile, RestoresEachKindOfOriginal) {
  test::TempDir dir;
  test::LogRecorder logs("qel_agent=debug");
  const auto path = dir / "resolv.conf";
  std::ofstream(path) << "generated\n";

  ASSERT_TRUE(restore_original_resolv_conf(path, Original{Original::File{"nameserver 10.0.0.2\n"}}));
  EXPECT_EQ(read(path), "nameserver 10.0.0.2\n");

  ASSERT_TRUE(restore_original_resolv_conf(path, Original{Original::Symlink{"../run/stub.conf"}}));
  EXPECT_EQ(fs::read_symlink(path), "../run/stub.conf");
  // The link's relative target does not exist here, so a plain exists() would follow a leftover
  // link and report it absent; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(resolv_conf_temporary(path))));

  ASSERT_TRUE(restore_original_resolv_conf(path, Original{Original::Missing{}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(restore_original_resolv_conf(path, Original{Original::Missing{}}));  // already gone
  EXPECT_TRUE(logs.events().empty());

  // A directory with an entry in it cannot be removed by a plain, non-recursive remove, which
  // makes the removal fail.
  fs::create_directories(dir / "full" / "resolv.conf" / "x");
  EXPECT_FALSE(restore_original_resolv_conf(dir / "full" / "resolv.conf", Original{Original::Missing{}}));
  EXPECT_TRUE(logs.find("could not remove resolv.conf"));
  EXPECT_FALSE(restore_original_resolv_conf(dir / "no-dir" / "resolv.conf",
                                            Original{Original::Symlink{"/x"}}));
  auto e = logs.find("could not restore the resolv.conf symlink");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["target"], "/x");
}

TEST(ResolvConfFile, ReadsOnlyUtf8Text) {
  test::TempDir dir;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the line feed after it is no
  // continuation byte, so decoding fails.
  std::ofstream(dir / "latin1") << "search caf\xe9\n";
  EXPECT_EQ(read_text_file(dir / "latin1").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(dir / "none").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qel::agent::os_dns
