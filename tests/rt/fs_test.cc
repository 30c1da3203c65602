/*
 * Runs the file-system helpers on real files and checks what is left on disk as well as what is
 * returned. Each test builds its tree in a temporary directory of its own, calls a helper with a
 * path or with an open directory and a name, then compares bytes, permission bits, inode numbers
 * or entry counts. The counts matter for the atomic writers, where a forgotten temporary shows up
 * as an extra name. Tables that mix success and failure run their rows in order, and some rows
 * rely on what an earlier one left behind.
 */
#include "rt/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "rt/fd.h"
#include "tests/support/temp_dir.h"

namespace qel::rt {
namespace {

namespace fs = std::filesystem;

// Follows links, as stat() does, so the mode is that of the file behind the name. The mask drops
// the file-type bits and keeps the permissions with the set-ID and sticky bits: a regular file's
// 0100604 becomes 0604. A failing stat() marks the test failed but does not stop it, and the
// zeroed struct then yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The empty braces become a default-constructed iterator, which marks the end of a listing. Hidden
// names count, `.` and `..` do not, and subdirectories are not entered, so a temporary left beside
// the target raises the result by one.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(WriteFileAtomic, ReplacesWholeFileWithExactModeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto path = dir / "doc.json";
  // Longer than the second content on purpose: a write into the old file without truncating it
  // would leave a tail of this text after `short`.
  ASSERT_TRUE(write_file_atomic(path, "a much longer first content\n",
                                fs::perms::owner_read | fs::perms::owner_write));
  ASSERT_TRUE(write_file_atomic(
      path, "short\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read));
  EXPECT_EQ(read_file(path).value(), "short\n");
  // Read and write for the owner (0600) plus read for others (04). The first write asked for 0600,
  // so this mode can only come from the second call, not from the file it replaced.
  EXPECT_EQ(mode_of(path), 0604u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomic, KeepExistingNeverReplaces) {
  test::TempDir dir;
  auto path = dir / "seed";
  // While the name is free, KeepExisting creates the file as an ordinary write would; only the
  // second call finds the name taken.
  ASSERT_TRUE(write_file_atomic(path, "first", fs::perms::owner_read, Overwrite::KeepExisting));
  auto second = write_file_atomic(path, "second", fs::perms::owner_read, Overwrite::KeepExisting);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(path).value(), "first");
  // The refused write has to clean up as well: only the seed itself may be left.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomic, FailureInMissingDirectoryReportsTheOsError) {
  test::TempDir dir;
  // The missing parent is not created on the caller's behalf.
  auto written = write_file_atomic(dir / "missing" / "f", "x", fs::perms::owner_read);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
}

TEST(CopyFileAtomic, CopiesTheLeadingBytesOfAnOpenFile) {
  test::TempDir dir;
  const std::string content(3 << 20, 'q');  // past one pass of a reading copy's buffer
  ASSERT_TRUE(write_file_atomic(dir / "source", content + "tail", fs::perms::owner_read));
  Fd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(source.get(), 0);
  // Moves the descriptor off the start. A copy that read from the current offset would lose the
  // first five bytes, and one that used the offset at all would disturb the value checked at the
  // end.
  ASSERT_EQ(::lseek(source.get(), 5, SEEK_SET), 5);
  // The source holds 3 MiB plus the four bytes of `tail`. Size 0 gives an empty file, the
  // content's size stops before the tail, and four more bytes take the whole file. Five more ask
  // for one byte past the end, which is an error and not a shorter copy.
  const struct {
    std::uint64_t size;
    std::optional<std::string> copied;  // none: the copy fails with io_error
  } cases[] = {
      {0, ""},
      {content.size(), content},
      {content.size() + 4, content + "tail"},
      {content.size() + 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh target directory for each row keeps the entry count below about this row alone.
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    Fd out(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto copied = copy_file_atomic_at(out.get(), "copy", source.get(), c.size,
                                      fs::perms::owner_read | fs::perms::group_read);
    if (c.copied) {
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_TRUE(read_file(dir / "out/copy").value() == *c.copied);
      EXPECT_EQ(mode_of(dir / "out/copy"), 0440u);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), std::errc::io_error);
    }
    // After a failed copy the directory is empty: neither a partial `copy` nor a temporary
    // remains.
    EXPECT_EQ(entries_in(dir / "out"), c.copied ? 1u : 0u);
  }
  // The source's own offset is not moved.
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 5);
}

// Uses lstat(), so a symbolic link reports its own inode and cannot pass for the file it points
// at. Within one file system, equal numbers for two existing names mean one shared file.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A file written once (a verified download) becomes an output without a copy while it has one
// name; a file that already has a second name is copied, so two outputs never share one file
// and each keeps its mode.
TEST(PlaceFileAtomic, LinksAFileOfOneNameAndCopiesAFileAlreadyShared) {
  test::TempDir dir;
  fs::create_directories(dir / "cache");
  fs::create_directories(dir / "out");
  ASSERT_TRUE(write_file_atomic(dir / "cache/entry", "payload", fs::perms::owner_read));
  ASSERT_TRUE(write_file_atomic(dir / "outside", "outside", fs::perms::owner_read));
  // The target name starts out as a link to a file elsewhere; writing through it would change
  // `outside`, which is read back below.
  fs::create_symlink(dir / "outside", dir / "out/linked");
  Fd entry(::open((dir / "cache/entry").c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // These add up to 0755 and `plain` to 0644, two modes that one shared inode could not have at
  // the same time.
  const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read;

  // The link at the target is replaced, never followed.
  ASSERT_TRUE(place_file_atomic_at(out.get(), "linked", entry.get(), 7, exec));
  EXPECT_FALSE(fs::is_symlink(dir / "out/linked"));
  EXPECT_EQ(inode_of(dir / "out/linked"), inode_of(dir / "cache/entry"));
  // The mode belongs to the inode, not to the name, so `cache/entry` is now 0755 too. That is why
  // a file which already has two names cannot simply be linked again with another mode.
  EXPECT_EQ(mode_of(dir / "out/linked"), 0755u);
  EXPECT_EQ(read_file(dir / "outside").value(), "outside");

  // `entry` now has two names, `cache/entry` and `out/linked`, so this placement has to make a
  // file of its own.
  ASSERT_TRUE(place_file_atomic_at(out.get(), "copied", entry.get(), 7, plain));
  EXPECT_NE(inode_of(dir / "out/copied"), inode_of(dir / "cache/entry"));
  EXPECT_EQ(read_file(dir / "out/copied").value(), "payload");
  EXPECT_EQ(mode_of(dir / "out/copied"), 0644u);
  // Had the second placement changed the mode of the shared inode, this name would show 0644.
  EXPECT_EQ(mode_of(dir / "out/linked"), 0755u);

  // Linking a file over a name it already has leaves no second name behind.
  ASSERT_TRUE(link_file_atomic_at(out.get(), "linked", entry.get()));
  // rename() does nothing, and reports success, when both names already belong to the same file. A
  // temporary link moved over `linked` would therefore survive as a third entry unless it is
  // removed explicitly.
  EXPECT_EQ(entries_in(dir / "out"), 2u);
  EXPECT_EQ(fs::hard_link_count(dir / "cache/entry"), 2u);
}

TEST(OpenDirectoryNofollow, OpensOnlyRealDirectories) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(write_file_atomic(dir / "file", "x", fs::perms::owner_read));
  Fd base(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // `link` points at a real directory, so its refusal comes from being a link and not from what
  // lies behind it. Setting `create` does not soften that. The row that fails on `new` must come
  // before the one that creates it.
  const struct {
    std::string name;
    bool create;
    std::optional<std::errc> error;
  } cases[] = {
      {"real", false, std::nullopt},
      {"link", false, std::errc::too_many_symbolic_link_levels},
      {"link", true, std::errc::too_many_symbolic_link_levels},
      {"file", true, std::errc::not_a_directory},
      {"new", false, std::errc::no_such_file_or_directory},
      {"new", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_directory_nofollow(base.get(), c.name, c.create);
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(fs::is_directory(dir / c.name));
    }
  }
}

// The anchor is taken as it is, a link included; below it nothing is followed, and the path
// of what failed is handed back.
TEST(OpenAnchoredDir, FollowsTheAnchorAndNoLinkBelowIt) {
  test::TempDir dir;
  fs::create_directories(dir / "disk/apps/web");
  fs::create_symlink(dir / "disk/apps", dir / "apps");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "disk/apps/web/1");
  ASSERT_TRUE(write_file_atomic(dir / "disk/apps/file", "x", fs::perms::owner_read));
  const fs::path apps = dir / "apps";
  // `failed` is spelled through the anchor as the caller gave it (`apps/...`), not through
  // `disk/apps`, and names the first component that could not be opened: for web, 1, x it is
  // `web/1`, and `x` is never reached. Components that are empty, `..` or contain a slash are
  // refused as invalid. `apps / ""` ends in a slash and does not compare equal to `apps`.
  const struct {
    std::vector<std::string> below;
    bool create;
    std::optional<std::errc> error;
    fs::path failed;
  } cases[] = {
      {{"web"}, false, std::nullopt, {}},
      {{"web", "1"}, true, std::errc::too_many_symbolic_link_levels, apps / "web/1"},
      {{"web", "1", "x"}, true, std::errc::too_many_symbolic_link_levels, apps / "web/1"},
      {{"file"}, false, std::errc::not_a_directory, apps / "file"},
      {{"new", "2"}, false, std::errc::no_such_file_or_directory, apps / "new"},
      {{"new", "2"}, true, std::nullopt, {}},
      {{".."}, false, std::errc::invalid_argument, apps / ".."},
      {{"web", "a/b"}, true, std::errc::invalid_argument, apps / "web/a/b"},
      {{""}, false, std::errc::invalid_argument, apps / ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AnchoredDir(apps, c.below).path().string());
    fs::path failed;
    auto opened = open_anchored_dir(AnchoredDir(apps, c.below), c.create, &failed);
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
      EXPECT_EQ(failed, c.failed);
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(fs::is_directory(dir / "disk/apps" / c.below.front()));
    }
  }
  // The rows with `create` set and a link at `web/1` must not have made `x` or anything else on
  // the far side of it.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A missing anchor is made with its parents when asked.
  ASSERT_TRUE(open_anchored_dir(AnchoredDir(dir / "a/b", {"c"}), true));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
}

TEST(ReadRegularFileAt, ReadsOnlyARegularFileOfThatName) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "file", "content", fs::perms::owner_read));
  fs::create_symlink(dir / "file", dir / "link");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  Fd base(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: fails with `error`
    std::errc error = {};
  } cases[] = {
      {"file", "content"},
      {"link", std::nullopt, std::errc::too_many_symbolic_link_levels},
      {"fifo", std::nullopt, std::errc::invalid_argument},
      {"dir", std::nullopt, std::errc::is_a_directory},
      {"absent", std::nullopt, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file_at(base.get(), c.name);
    if (c.content) {
      // The fallback text turns a failed read into an ordinary mismatch, where value() on an error
      // would throw.
      EXPECT_EQ(read.value_or("(failed)"), *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error) << read.error().message();
    }
  }
}

// A link is removed itself, wherever it stands; what it points at stays whole.
TEST(RemoveAllAt, RemovesATreeAndNeverFollowsALink) {
  test::TempDir dir;
  fs::create_directories(dir / "outside/sub");
  ASSERT_TRUE(write_file_atomic(dir / "outside/sub/keep", "x", fs::perms::owner_read));
  fs::create_directories(dir / "tree/a/b");
  ASSERT_TRUE(write_file_atomic(dir / "tree/a/b/file", "x", fs::perms::owner_read));
  // One link to a directory deep in the tree, one to a file near its top and, below, one that is
  // itself the name to remove: following any of them would endanger `outside/sub/keep`.
  fs::create_symlink(dir / "outside", dir / "tree/a/to-dir");
  fs::create_symlink(dir / "outside/sub/keep", dir / "tree/to-file");
  fs::create_symlink(dir / "outside", dir / "link");
  Fd base(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A name that does not exist counts as removed, so `absent` succeeds too.
  for (const char* name : {"tree", "link", "absent"}) {
    SCOPED_TRACE(name);
    auto removed = remove_all_at(base.get(), name);
    EXPECT_TRUE(removed) << removed.error().message();
    // symlink_status() looks at the name itself. A plain exists() follows links, and would call a
    // leftover link gone once its target was missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
  }
  EXPECT_TRUE(fs::exists(dir / "outside/sub/keep"));
}

TEST(ReadFile, MissingFileIsNoSuchFile) {
  test::TempDir dir;
  auto read = read_file(dir / "absent");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::no_such_file_or_directory);
}

// The content comes whole and the pieces handed on are exactly its bytes in order, whatever
// the size (across pieces, and past the size whose fresh buffer is hinted for huge pages) and
// whatever the kind of file.
TEST(ReadFileMapped, ReadsTheWholeFileAndHandsOnEachByteOnce) {
  test::TempDir dir;
  // A period that no piece size is a multiple of: a piece out of place changes the bytes.
  const auto pattern = [](std::size_t size) {
    std::string period(4099, '\0');
    // 131 and 251 share no factor, so the values go through all of 0 to 250 before they repeat: 0,
    // 131, then 262 - 251 = 11, and so on.
    for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<char>(i * 131 % 251);
    std::string bytes;
    while (bytes.size() < size) bytes += period;
    // Whole periods overshoot: for 18 bytes, one period of 4099 is appended and cut back. Size 0
    // never enters the loop.
    bytes.resize(size);
    return bytes;
  };
  // Size 0 is a case of its own because mmap() refuses an empty mapping. The two large sizes are
  // deliberately uneven, 2.5 MiB plus 7 bytes and 40 MiB plus 4095, so the last piece is not a
  // round one.
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {{"empty", 0},
               {"three", 3},
               {"eighteen", 18},  // a string growing from its own buffer may be given more room
               {"pieces", (5u << 19) + 7},
               {"large", (40u << 20) + 4095}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(c.size);
    ASSERT_TRUE(write_file_atomic(dir / c.name, content, fs::perms::owner_read));
    // Collected apart from the returned string, so a piece that is skipped, repeated or out of
    // order shows even when the result itself is right.
    std::string handed;
    auto read = read_file_mapped(dir / c.name, [&](std::string_view piece) { handed += piece; });
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(*read == content);
    EXPECT_TRUE(handed == content);
  }
  // Not mappable: read as read_file reads it.
  std::string handed;
  auto status = read_file_mapped("/proc/self/stat", [&](std::string_view piece) { handed += piece; });
  ASSERT_TRUE(status.has_value());
  // Files under /proc report a size of 0 although they have content; a reader that believed the
  // size would return nothing.
  EXPECT_FALSE(status->empty());
  // This content can change from one read to the next, so the pieces are compared with the result
  // of the same call and not with a second read.
  EXPECT_EQ(handed, *status);
  auto absent = read_file_mapped(dir / "absent", nullptr);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

// Only a regular file, and only up to the limit: a device behind a link, a FIFO without a
// writer and a directory fail at once, without a read that never ends or never starts; a link
// fails too where links are refused.
TEST(ReadSmallFile, ReadsOnlySmallRegularFiles) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "eight", "12345678", fs::perms::owner_read));
  ASSERT_TRUE(write_file_atomic(dir / "nine", "123456789", fs::perms::owner_read));
  fs::create_symlink(dir / "eight", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "absent", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  constexpr auto kLink = std::errc::too_many_symbolic_link_levels;
  // `error` left at its zero value means success. `refused` is set just for the names that are
  // links, since the others must behave alike in both modes.
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: fails with `error`
    std::errc error = {};
    std::optional<std::errc> refused = {};  // the failure with Links::Refuse, when it differs
  } cases[] = {
      {"eight", "12345678"},
      {"link", "12345678", {}, kLink},
      {"nine", std::nullopt, std::errc::file_too_large},
      {"zero", std::nullopt, std::errc::invalid_argument, kLink},
      {"fifo", std::nullopt, std::errc::invalid_argument},
      {"dir", std::nullopt, std::errc::is_a_directory},
      {"dangling", std::nullopt, std::errc::no_such_file_or_directory, kLink},
      {"absent", std::nullopt, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    for (const auto links : {Links::Follow, Links::Refuse}) {
      SCOPED_TRACE(std::string(c.name) + (links == Links::Follow ? "" : ", links refused"));
      auto read = read_small_file(dir / c.name, 8, links);
      // For `zero` this gives invalid_argument when links are followed and the link error when
      // they are refused; `fifo` has no `refused` and expects invalid_argument both times.
      const std::errc error = links == Links::Refuse && c.refused ? *c.refused : c.error;
      if (error == std::errc{}) {
        // The two fallbacks differ, so a failed read cannot match a row that lacks its content.
        EXPECT_EQ(read.value_or("(failed)"), c.content.value_or("(none)"));
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), error) << read.error().message();
      }
    }
  }
}

TEST(CreateDirectories, GivesTheNewDirectoryItsModeAndLeavesExistingOnesAlone) {
  test::TempDir dir;
  auto leaf = dir / "a" / "b" / "state";
  ASSERT_TRUE(create_directories(leaf, fs::perms::owner_all));
  EXPECT_EQ(mode_of(leaf), 0700u);

  auto existing = dir / "existing";
  fs::create_directory(existing);
  // 0750 differs from the 0700 asked for in the next call, so a call that reset the mode of an
  // existing directory would be noticed.
  fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(create_directories(existing, fs::perms::owner_all));
  EXPECT_EQ(mode_of(existing), 0750u);
}

TEST(CreateDirectories, AFileInTheWayIsAnError) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "file", "x", fs::perms::owner_read));
  // The file stands first at the leaf itself, then at a parent of the leaf.
  EXPECT_FALSE(create_directories(dir / "file", fs::perms::owner_all));
  EXPECT_FALSE(create_directories(dir / "file" / "sub", fs::perms::owner_all));
}

}  // namespace
}  // namespace qel::rt
