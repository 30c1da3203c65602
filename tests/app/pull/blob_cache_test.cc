/*
 * Pins down the blob cache's observable behaviour: where it lives, how digests become file names,
 * how entries are written and read back, and how they are counted and removed. The tests of the
 * cache pass it a fake environment lookup, which places the cache under a temporary directory
 * whenever files are written. A blob arrives either whole through a store or piece by piece
 * through a pending entry that becomes visible at its commit. Directory listings taken after these
 * steps check that no temporary name is left behind. Results nest: an outer failure is an error,
 * while an empty inner value is a plain miss.
 */
#include "app/pull/blob_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "app/digest.h"
#include "rt/fs.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// The map is moved into the closure, so the lookup stays valid after the caller's table is gone.
// An absent name gives nullopt, which stays distinct from a variable set to an empty string.
rt::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Directory iteration has no defined order, so the names are sorted to make comparisons stable. A
// missing directory throws here, so an empty result also proves that the directory exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kHex(64, 'a');

TEST(BlobCache, DirectoryComesFromTheEnvironment) {
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> directory;  // none: the HOME error
  } cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.cache/qel/blobs/sha256"},
      {{{"QEL_CACHE_DIR", "/var/qel/cache"}, {"HOME", "/home/u"}}, "/var/qel/cache/blobs/sha256"},
      // Set but empty: used as it is, relative to the working directory.
      {{{"QEL_CACHE_DIR", ""}, {"HOME", "/home/u"}}, "blobs/sha256"},
      // Not UTF-8: as if unset.
      {{{"QEL_CACHE_DIR", "/x\xff"}, {"HOME", "/home/u"}}, "/home/u/.cache/qel/blobs/sha256"},
      {{{"HOME", "/x\xff"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory.value_or("<none>"));
    const auto env = env_of(c.env);
    // The directory, the entry path and a load must all resolve the environment in the same way.
    // On success the load's result is left unchecked, because it would depend on what the machine
    // has at that path.
    auto dir = blob_directory(env);
    auto path = blob_cache_path("sha256:" + kHex, env);
    auto loaded = BlobCache(env).load("sha256:" + kHex);
    if (c.directory) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, fs::path(*c.directory));
      EXPECT_EQ(*path, fs::path(*c.directory) / kHex);
    } else {
      // Constructing a BlobCache has no way to report a missing HOME, so the error has to come out
      // of the first load.
      const AppError expected(AppErrorKind::Other, "HOME is not set; cannot locate CacheDir");
      EXPECT_EQ(dir.error(), expected);
      EXPECT_EQ(path.error(), expected);
      EXPECT_EQ(loaded.error(), expected);
    }
  }
}

// A digest without the sha256: prefix is unsupported, while one with the prefix but without
// exactly 64 hex digits is invalid. 63 digits plus a g has the right length and still fails, on
// its last character.
TEST(BlobCache, DigestsNameEntries) {
  const auto env = env_of({{"QEL_CACHE_DIR", "/c"}});
  const std::string upper = "sha256:" + std::string(64, 'A');
  const struct {
    std::string digest;
    std::string result;  // the entry name, or the error text
  } cases[] = {
      {"sha256:" + kHex, kHex},
      {upper, std::string(64, 'A')},  // letter case kept
      {"sha512:" + std::string(128, 'a'), "unsupported blob digest sha512:" + std::string(128, 'a')},
      {"sha25", "unsupported blob digest sha25"},
      {"sha256:" + std::string(63, 'a'), "invalid blob digest sha256:" + std::string(63, 'a')},
      {"sha256:" + std::string(63, 'a') + "g", "invalid blob digest sha256:" + std::string(63, 'a') + "g"},
      {"sha256:" + kHex + "0", "invalid blob digest sha256:" + kHex + "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    auto path = blob_cache_path(c.digest, env);
    auto hex = blob_digest_hex(c.digest);
    if (path) {
      EXPECT_EQ(path->filename(), c.result);
      EXPECT_EQ(*hex, c.result);
    } else {
      EXPECT_EQ(path.error(), AppError(AppErrorKind::Other, c.result));
      EXPECT_EQ(hex.error(), path.error());
    }
  }
}

TEST(BlobCache, StoreKeepsAnExistingEntryAndLoadMissesAreNone) {
  test::TempDir dir;
  const auto env = env_of({{"QEL_CACHE_DIR", (dir / "cache").string()}});
  const BlobCache cache(env);
  const std::string digest = sha256_digest("first");

  auto missing = cache.load(digest);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(cache.store(digest, "first"));
  // These bytes do not hash to the digest. They differ from the first ones only to show which
  // store won: the second succeeds but changes nothing.
  ASSERT_TRUE(cache.store(digest, "other bytes"));
  auto loaded = cache.load(digest);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, "first");
  // Dropping the 7 characters of "sha256:" leaves the 64 hex digits that name the file. As the
  // only name listed, it also shows that neither store left a temporary file.
  EXPECT_EQ(names_in(dir / "cache/blobs/sha256"), std::vector<std::string>{digest.substr(7)});

  // An entry that is a directory has metadata but cannot be read.
  const std::string odd = "sha256:" + std::string(64, 'b');
  fs::create_directories(dir / "cache/blobs/sha256" / odd.substr(7));
  auto unreadable = cache.load(odd);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with(
      "read " + (dir / "cache/blobs/sha256" / odd.substr(7)).string() + ": "))
      << unreadable.error().message();
  auto unopened = cache.open(odd);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message(), unreadable.error().message());
}

// Reads at offset 0 whatever the descriptor's position, and leaves that position unchanged. A
// short or failed read marks the test as failed, but the string still comes back at full size,
// padded with zero bytes.
std::string bytes_of(const BlobFile& file) {
  std::string out(file.size, '\0');
  EXPECT_EQ(::pread(file.fd.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(BlobCache, PendingEntryAppearsOnlyWhenCommitted) {
  test::TempDir dir;
  const BlobCache cache(env_of({{"QEL_CACHE_DIR", dir.path().string()}}));
  const std::string digest = sha256_digest("first part, second part");
  const fs::path blobs = dir / "blobs/sha256";

  auto missing = cache.open(digest);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);

  {
    // Leaving this scope destroys the pending entry without a commit, which must remove its
    // temporary file but may leave the directory.
    auto dropped = cache.begin(digest);
    ASSERT_TRUE(dropped) << dropped.error().message();
    ASSERT_TRUE((*dropped)->append("first part"));
  }
  EXPECT_EQ(names_in(blobs), std::vector<std::string>{});

  auto pending = cache.begin(digest);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_TRUE((*pending)->append("first part"));
  ASSERT_TRUE((*pending)->append(", second part"));
  // While pending, the bytes sit in the same directory under a dotted temporary name, so opening
  // the digest is still a miss.
  auto hidden = names_in(blobs);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].starts_with("." + digest.substr(7) + ".tmp-")) << hidden[0];
  auto missing_meanwhile = cache.open(digest);
  ASSERT_TRUE(missing_meanwhile);
  EXPECT_FALSE(*missing_meanwhile);

  // A commit hands back the file already open, so no second lookup is needed. The extra
  // dereference on the opened file below is for the optional that a lookup adds.
  auto committed = (*pending)->commit();
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(bytes_of(**committed), "first part, second part");
  EXPECT_EQ(names_in(blobs), std::vector<std::string>{digest.substr(7)});
  auto opened = cache.open(digest);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(bytes_of(***opened), "first part, second part");

  // A second download of the same blob keeps the entry there.
  auto again = cache.begin(digest);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->append("first part, second part"));
  auto recommitted = (*again)->commit();
  ASSERT_TRUE(recommitted) << recommitted.error().message();
  EXPECT_EQ(bytes_of(**recommitted), "first part, second part");
  EXPECT_EQ(names_in(blobs), std::vector<std::string>{digest.substr(7)});
}

// A regular file where the cache root should be makes directory creation fail for every user,
// whereas permission bits would not stop root. The error names the whole directory wanted, not the
// component that blocked it.
TEST(BlobCache, StoreFailsWhenTheDirectoryCannotBeMade) {
  test::TempDir dir;
  ASSERT_TRUE(rt::write_file_atomic(dir / "file", "x", fs::perms::owner_read | fs::perms::owner_write));
  const BlobCache cache(env_of({{"QEL_CACHE_DIR", (dir / "file").string()}}));
  auto stored = cache.store(sha256_digest("x"), "x");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with(
      "create " + (dir / "file/blobs/sha256").string() + ": "))
      << stored.error().message();
}

TEST(BlobCache, ConcurrentStoresOfOneDigestLeaveOneCompleteEntry) {
  test::TempDir dir;
  const BlobCache cache(env_of({{"QEL_CACHE_DIR", dir.path().string()}}));
  const std::string bytes(1 << 20, 'z');
  const std::string digest = sha256_digest(bytes);
  for (int round = 0; round < 20; ++round) {
    // Removing the tree each round makes both threads race to create the directories as well as
    // the entry.
    fs::remove_all(dir / "blobs");
    // Sized before any thread starts, so the references the threads capture stay valid and each
    // writes its own element.
    std::vector<AppResult<>> results(2);
    std::vector<std::thread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] { result = cache.store(digest, bytes); });
    }
    // Join before asserting: a failed ASSERT returns from the test, and destroying a joinable
    // thread would terminate the process.
    for (auto& t : threads) t.join();
    for (const auto& result : results) ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(names_in(dir / "blobs/sha256"), std::vector<std::string>{digest.substr(7)});
    EXPECT_EQ(**cache.load(digest), bytes);
  }
}

TEST(BlobCache, ScanClearAndPruneCountOnlyEntries) {
  test::TempDir dir;
  const auto env = env_of({{"QEL_CACHE_DIR", dir.path().string()}});
  const fs::path blobs = dir / "blobs/sha256";

  // A cache directory that does not exist yet counts as empty for both clear and prune, not as an
  // error.
  EXPECT_EQ(*clear_blob_cache(env), (BlobCacheStats{blobs, 0, 0}));
  EXPECT_EQ(*prune_blob_cache({}, env), (BlobCacheStats{blobs, 0, 0}));

  const std::string ten(10, '1');
  const std::string twenty(20, '2');
  // Leaves five names: entries of 10 and 20 bytes, a 7-byte temporary file, a directory and a
  // link. The last two have valid entry names, so only their file type can exclude them.
  auto fill = [&] {
    const BlobCache cache(env);
    ASSERT_TRUE(cache.store(sha256_digest(ten), ten));
    ASSERT_TRUE(cache.store(sha256_digest(twenty), twenty));
    ASSERT_TRUE(rt::write_file_atomic(blobs / (kHex + ".tmp-4242"), "partial", fs::perms::owner_all));
    fs::create_directories(blobs / std::string(64, 'c'));
    fs::create_symlink(blobs / sha256_digest(ten).substr(7), blobs / std::string(64, 'd'));
  };
  fill();
  ASSERT_TRUE(rt::write_file_atomic(dir / "other", "kept", fs::perms::owner_all));

  EXPECT_EQ(*scan_blob_cache(env), (BlobCacheStats{blobs, 2, 30}));
  // The whole directory goes, but the result reports only the two real entries, 10 + 20 = 30
  // bytes.
  EXPECT_EQ(*clear_blob_cache(env), (BlobCacheStats{blobs, 2, 30}));
  EXPECT_FALSE(fs::exists(dir / "blobs/sha256"));
  EXPECT_TRUE(fs::exists(dir / "other"));

  // Prune keeps what it is told to, removes every other file (the temporary one too) and
  // leaves directories and links.
  fill();
  const std::vector<std::string> keep{sha256_digest(ten)};
  // The temporary file is removed as well but not counted, so the result is one entry of 20 bytes.
  EXPECT_EQ(*prune_blob_cache(keep, env), (BlobCacheStats{blobs, 1, 20}));
  std::vector<std::string> left{sha256_digest(ten).substr(7), std::string(64, 'c'),
                                std::string(64, 'd')};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(blobs), left);
  const std::vector<std::string> bad{"sha256:xyz"};
  // One malformed digest in the keep list fails the prune before anything is deleted, so the three
  // names remain.
  EXPECT_EQ(prune_blob_cache(bad, env).error().message(), "invalid blob digest sha256:xyz");
  EXPECT_EQ(names_in(blobs).size(), 3u);
}

// The unit is chosen from the exact byte count and rounding comes after. 1'048'575 is below 1 MiB,
// so it stays in KiB, and 1023.999 rounds to 1024.0. TiB is the largest unit, so UINT64_MAX, about
// 2^64 / 2^40, prints as 16777216.0 TiB.
TEST(BlobCache, FormatSize) {
  const struct {
    std::uint64_t bytes;
    std::string_view text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1'048'575, "1024.0 KiB"},
      {1'048'576, "1.0 MiB"},
      {1'073'741'824, "1.0 GiB"},
      {1'099'511'627'775, "1024.0 GiB"},
      {1'099'511'627'776, "1.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace qel::app
