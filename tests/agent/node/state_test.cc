/*
 * Checks the files that hold a node's identity in its data directory: the node id, the seed of its
 * signing key and the heartbeat interval. Most tests put a file into a fresh temporary directory,
 * call the function that reads or writes it, and compare the result, the exact error text and what
 * is on disk afterwards. The two identity files treat bad content differently: an unusable node id
 * counts as having none, while an unusable seed is an error and stays in place. The last tests
 * cover writes that were interrupted or cut short.
 */
#include "agent/node/state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>

#include "rt/base64url.h"
#include "rt/fs.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string get(const fs::path& path) { return rt::read_file(path).value(); }

// Masks off the file type but keeps the set-id and sticky bits, so a comparison with 0700 also
// proves that none of those is set.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The seed as unpadded base64url, without a newline: 32 bytes give 43 characters, 31 give 42 and
// 33 give 44.
std::string seed_text(std::size_t bytes, std::uint8_t fill = 7) {
  std::vector<std::uint8_t> seed(bytes, fill);
  return rt::base64url_encode(seed);
}

// An empty variable counts as unset, so an empty XDG_STATE_HOME falls through to HOME, and an
// empty HOME to the working directory.
TEST(DefaultDataDir, PrefersXdgStateHomeThenHomeThenTheWorkingDirectory) {
  const struct {
    std::optional<std::string> xdg, home;
    fs::path expected;
  } cases[] = {
      {"/state", "/home/u", "/state/qel-agent"},
      {"", "/home/u", "/home/u/.local/share/qel-agent"},
      {std::nullopt, "/home/u", "/home/u/.local/share/qel-agent"},
      {std::nullopt, "", "./qel-agent"},
      {"", "", "./qel-agent"},
      {std::nullopt, std::nullopt, "./qel-agent"},
      {"rel/state ", std::nullopt, "rel/state /qel-agent"},  // used as given: not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    // The lookup is passed in, so the cases never touch the environment of the test process.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "XDG_STATE_HOME" ? c.xdg : name == "HOME" ? c.home : std::nullopt;
    };
    EXPECT_EQ(default_data_dir(env), c.expected);
  }
}

// The missing parent "a" is created too, and a second call on the finished directory succeeds.
TEST(EnsureDataDir, CreatesAnOwnerOnlyDirectoryAndKeepsAnExistingOne) {
  test::TempDir tmp;
  auto dir = tmp / "a" / "qel-agent";
  auto made = ensure_data_dir(dir);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(ensure_data_dir(dir).has_value());
}

TEST(EnsureDataDir, FailureNamesTheDirectory) {
  test::TempDir tmp;
  put(tmp / "file", "x");
  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's rights are.
  auto dir = tmp / "file" / "qel-agent";
  auto made = ensure_data_dir(dir);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), StateError::Kind::Io);
  EXPECT_EQ(made.error().context(), "create data dir");
  EXPECT_EQ(made.error().message(),
            "create data dir " + dir.string() + ": " + made.error().os_error().message());
}

// Trimming covers Unicode white space (U+00A0 and U+3000 here) but only at the ends: "a b" keeps
// its blank. Text that is not UTF-8 gives no id, as does a file with nothing but white space.
TEST(NodeId, ReadTrimsWhiteSpaceAndTreatsEveryFailureAsNoId) {
  const struct {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> id;
  } cases[] = {
      {" abc\r\n", "abc"},        {"node-1\n", "node-1"},       {"\xc2\xa0id\xe3\x80\x80", "id"},
      {"a b\n", "a b"},           {" \t\r\n", std::nullopt},    {"", std::nullopt},
      {"ab\xff\n", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    test::TempDir dir;
    if (c.content) put(dir / "node_id", *c.content);
    EXPECT_EQ(read_node_id(dir.path()), c.id);
  }
  test::TempDir dir;
  fs::create_directory(dir / "node_id");  // unreadable as a file
  EXPECT_EQ(read_node_id(dir.path()), std::nullopt);
}

// The second write replaces the first one whole; the newline it adds is taken off again by the
// read.
TEST(NodeId, WriteReadRemoveRoundTrip) {
  test::TempDir dir;
  ASSERT_TRUE(write_node_id(dir.path(), "old-node"));
  ASSERT_TRUE(write_node_id(dir.path(), "0b1f6c1e-node"));
  EXPECT_EQ(get(dir / "node_id"), "0b1f6c1e-node\n");
  EXPECT_EQ(read_node_id(dir.path()), "0b1f6c1e-node");
  ASSERT_TRUE(remove_node_id(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "node_id"));
  EXPECT_EQ(read_node_id(dir.path()), std::nullopt);
  EXPECT_TRUE(remove_node_id(dir.path()));  // already gone: success
}

TEST(NodeId, FailuresCarryTheirContextAndPath) {
  test::TempDir dir;
  auto write = write_node_id(dir / "missing", "n");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "write node id " + (dir / "missing" / "node_id").string() +
                                         ": No such file or directory");

  fs::create_directory(dir / "node_id");
  put(dir / "node_id" / "inside", "x");  // a non-empty directory cannot be removed as a file
  auto remove = remove_node_id(dir.path());
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().context(), "remove node id");
  EXPECT_EQ(remove.error().path(), dir / "node_id");
}

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters; with the newline the file
// has 44 bytes. The key is rebuilt from those characters to show that the file holds the very seed
// in use.
TEST(SeedKey, CreatedOnceOwnerOnlyAndLoadedBackUnchanged) {
  test::TempDir dir;
  auto first = load_or_create_seed_key(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::string text = get(dir / "seed.key");
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(mode_of(dir / "seed.key"), 0600u);

  auto seed = rt::base64url_decode(std::string_view(text).substr(0, 43));
  ASSERT_TRUE(seed && seed->size() == 32);
  auto from_file = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  EXPECT_EQ(from_file->public_key(), first->public_key());

  // The second call finds the file and must leave it byte for byte as it was, or the node would
  // change its identity at a restart.
  auto second = load_or_create_seed_key(dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(get(dir / "seed.key"), text);
}

TEST(SeedKey, StoredSeedGivesTheStandardEd25519Key) {
  // RFC 8032, section 7.1, test 1.
  test::TempDir dir;
  put(dir / "seed.key", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n");
  auto key = load_or_create_seed_key(dir.path());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(rt::base64url_encode(key->public_key()), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
}

TEST(SeedKey, AcceptsSurroundingWhiteSpace) {
  test::TempDir dir;
  put(dir / "seed.key", seed_text(32) + "   \n\n\r\n");
  EXPECT_TRUE(load_or_create_seed_key(dir.path()).has_value());
}

TEST(SeedKey, RefusesAnythingButStrictBase64urlOf32Bytes) {
  std::string good = seed_text(32);
  // '+' and '/' belong to the standard base64 alphabet, not to the URL one, so a single such
  // character spoils a seed that is otherwise good.
  std::string plus = good, slash = good;
  plus[5] = '+';
  slash[5] = '/';
  // 43 characters carry 258 bits, two more than the seed has. In 'c' (011100) those last two bits
  // are zero; 'd' (011101) sets one, and a lenient decoder would read the same 32 bytes from both
  // texts.
  std::string low_bits = good;
  low_bits.back() = 'd';  // "c" ends 32 bytes of 0x07; "d" sets a bit that carries no data
  const struct {
    std::string name, content;
  } cases[] = {
      {"padding", good + "=\n"},
      {"plus", plus + "\n"},
      {"slash", slash + "\n"},
      {"31 bytes", seed_text(31) + "\n"},
      {"33 bytes", seed_text(33) + "\n"},
      {"unused bits set", low_bits + "\n"},
      {"inner blank", good.substr(0, 20) + " " + good.substr(20) + "\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    put(dir / "seed.key", c.content);
    auto key = load_or_create_seed_key(dir.path());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), StateError::Kind::SeedFile);
    EXPECT_EQ(key.error().message(), "seed file " + (dir / "seed.key").string() +
                                         " is not a base64url 32-byte ed25519 seed");
    EXPECT_EQ(get(dir / "seed.key"), c.content);  // a damaged seed is never replaced
  }
}

// Identity files that are not small regular files: never read in full, never waited on.
struct OddFile {
  // The name is for the failure trace; make creates the odd file at the path it is given, which
  // must not exist yet.
  const char* name;
  std::function<void(const fs::path&)> make;
};

// The device never ends, a FIFO without a writer would block a plain open for reading, and the
// large file would cost memory. The last one holds a good seed followed by allowed white space,
// 2091 bytes in all, so its size alone is the reason to refuse it.
std::vector<OddFile> odd_files() {
  return {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"200 MB file", [](const fs::path& p) {
         put(p, "");
         fs::resize_file(p, 200'000'000);  // sparse: nothing is written
       }},
      {"over the limit", [](const fs::path& p) { put(p, seed_text(32) + std::string(2048, ' ')); }},
  };
}

TEST(SeedKey, OnlyASmallRegularFileHoldsASeed) {
  for (const auto& c : odd_files()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir / "seed.key");
    // symlink_status looks at the link itself, so the check after the call would notice a link
    // swapped for a regular file.
    const auto kind = fs::symlink_status(dir / "seed.key").type();
    auto key = load_or_create_seed_key(dir.path());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "seed file " + (dir / "seed.key").string() +
                                         " is not a base64url 32-byte ed25519 seed");
    EXPECT_EQ(fs::symlink_status(dir / "seed.key").type(), kind);  // never replaced
  }
  test::TempDir dir;  // a link to a good seed is read through
  put(dir / "kept", seed_text(32) + "\n");
  fs::create_symlink(dir / "kept", dir / "seed.key");
  EXPECT_TRUE(load_or_create_seed_key(dir.path()).has_value());
}

TEST(NodeId, OnlyASmallRegularFileHoldsAnId) {
  for (const auto& c : odd_files()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir / "node_id");
    EXPECT_EQ(read_node_id(dir.path()), std::nullopt);
  }
  test::TempDir dir;
  // 1000 blanks, 7 bytes of id line and 17 more blanks make 1024 bytes. A file of that size is
  // still read in full, and the id is found behind the blanks.
  put(dir / "node_id", std::string(1000, ' ') + "node-1\n" + std::string(17, ' '));
  EXPECT_EQ(read_node_id(dir.path()), "node-1");
}

TEST(SeedKey, UnreadableFileIsAReadError) {
  test::TempDir dir;
  // A directory can be opened but not read, so this is an Io error with the system's text and not
  // the complaint about a malformed seed.
  fs::create_directory(dir / "seed.key");
  auto key = load_or_create_seed_key(dir.path());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), StateError::Kind::Io);
  EXPECT_EQ(key.error().message(),
            "read seed file " + (dir / "seed.key").string() + ": Is a directory");

  test::TempDir other;
  // Bytes that are not UTF-8 count as a failed read, so the kind is Io here, while readable text
  // that is no seed gives SeedFile.
  put(other / "seed.key", seed_text(32).substr(0, 40) + "\xff\xfe\n");
  auto not_utf8 = load_or_create_seed_key(other.path());
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind(), StateError::Kind::Io);
  EXPECT_EQ(not_utf8.error().context(), "read seed file");
}

// A seed file missing along with its directory looks like a first start, so the call goes on to
// create a key and fails only at the write.
TEST(SeedKey, MissingDirectoryIsAWriteError) {
  test::TempDir dir;
  auto key = load_or_create_seed_key(dir / "absent");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "write seed file " + (dir / "absent" / "seed.key").string() +
                                       ": No such file or directory");
}

TEST(HeartbeatInterval, WrittenAsDecimalLineAndFailureIsSilent) {
  test::TempDir dir;
  write_heartbeat_interval(dir.path(), 30);
  // The largest 64-bit value must come out unsigned and in full, and it replaces the 30 written
  // before.
  write_heartbeat_interval(dir.path(), 18446744073709551615ull);
  EXPECT_EQ(get(dir / "heartbeat_interval_secs"), "18446744073709551615\n");
  write_heartbeat_interval(dir / "absent", 30);  // returns normally
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Leftovers of a crash in the middle of a write: temporary files beside the real ones.
TEST(NodeIdentity, LeftoverTemporaryFilesNeverChangeTheIdentity) {
  test::TempDir dir;
  auto key = load_or_create_seed_key(dir.path());
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(write_node_id(dir.path(), "node-a"));
  put(dir / ".node_id.tmp-Xy12ab", "node-");  // torn new content, never renamed
  put(dir / ".seed.key.tmp-Qw34cd", "AAAA");

  // Only the real names are read: neither the torn id nor the short seed text in the leftovers has
  // any effect, and a later write still succeeds beside them.
  EXPECT_EQ(read_node_id(dir.path()), "node-a");
  auto again = load_or_create_seed_key(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), key->public_key());
  ASSERT_TRUE(write_node_id(dir.path(), "node-b"));
  EXPECT_EQ(read_node_id(dir.path()), "node-b");
}

// A write that fails half-way (the file-size limit cuts it off, as a full disk would) must leave
// the previous content whole. Run in a child process so the limit stays there.
TEST(NodeIdentity, AWriteCutShortKeepsThePreviousFile) {
  test::TempDir dir;
  ASSERT_TRUE(write_node_id(dir.path(), "node-a"));
  // At 4096 bytes the id is far beyond the child's limit of 100, so the write is sure to be cut
  // off.
  std::string long_id(4096, 'n');

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The outcome travels to the parent as the exit code, 3 for the expected failure. Leaving
    // through _exit skips the destructors, so the child does not remove the temporary directory
    // the parent still has to inspect.
    auto written = write_node_id(dir.path(), long_id);
    ::_exit(written ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal, as SIGXFSZ would do if it were not ignored, fails here instead of
  // passing for a refused write.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);            // the write failed ...
  EXPECT_EQ(get(dir / "node_id"), "node-a\n");  // ... and the old id is intact
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

}  // namespace
}  // namespace qel::agent
