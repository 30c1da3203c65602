/*
 * Keeps blobs as files named by the hex of their sha256 digest, in one directory worked out from
 * the environment at each call. A blob comes in whole through store, or in pieces through begin,
 * append and commit, where the entry gets its name only after its bytes are flushed. Nothing here
 * hashes the bytes: an entry that exists is taken to hold what its digest says. Lookups report an
 * absent entry as an empty optional, not as an error. Scanning, clearing and pruning work on the
 * same directory and count only files named by 64 hex digits.
 */
#include "app/pull/blob_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "rt/fs.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kHexLength = 64;

std::unexpected<AppError> other(std::string message) {
  return app_fail(AppErrorKind::Other, std::move(message));
}

std::unexpected<AppError> file_error(std::string_view verb, const fs::path& path,
                                     const std::error_code& ec) {
  return other(fmt::format("{} {}: {}", verb, path.string(), rt::os_error_text(ec)));
}

// An empty `env` falls back to rt::get_env; a given one is the only source asked.
std::optional<std::string> lookup(const rt::EnvLookup& env, std::string_view name) {
  return env ? env(name) : rt::get_env(name);
}

// Call it straight after the failed system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decides both which digests are accepted and which files count as blobs. Hex digits leave no room
// for "/" or ".", so such a name joined to the directory stays directly inside it.
bool is_entry_name(std::string_view name) {
  return name.size() == kHexLength && std::all_of(name.begin(), name.end(), is_hex_digit);
}

// A file that is neither a directory nor a symbolic link; its size, or 0 when it cannot be read.
struct Listed {
  fs::path path;
  std::string name;
  // False for directories and symbolic links: scans do not count them and pruning leaves them in
  // place. Their size stays 0.
  bool counted_kind = false;
  std::uint64_t size = 0;
};

// Lists the blob directory; "read {}: {}" when it cannot be opened, "read cache entry: {}" when
// an entry cannot be read.
AppResult<std::vector<Listed>> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return file_error("read", dir, ec);
  std::vector<Listed> out;
  // A failed increment sets ec and makes the iterator the end, so the check after the loop sees
  // that error as well as those that break out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    Listed item{.path = it->path(), .name = it->path().filename().string()};
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    item.counted_kind = status.type() != fs::file_type::directory &&
                        status.type() != fs::file_type::symlink;
    if (item.counted_kind) {
      const auto size = it->file_size(ec);
      if (ec) break;
      item.size = size;
    }
    out.push_back(std::move(item));
  }
  // One unreadable entry fails the whole listing, so callers never count or prune from a partial
  // one.
  if (ec) return other(fmt::format("read cache entry: {}", rt::os_error_text(ec)));
  return out;
}

// Follows symbolic links, and takes any failure to read the status as absence, not only a missing
// path.
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

// QEL_CACHE_DIR wins over HOME, and a value that is not valid UTF-8 is passed over as if unset.
// With only HOME=/home/app the result is /home/app/.cache/qel/blobs/sha256. Creates nothing.
AppResult<fs::path> blob_directory(const rt::EnvLookup& env) {
  fs::path cache_dir;
  if (auto dir = lookup(env, "QEL_CACHE_DIR"); dir && rt::is_valid_utf8(*dir)) {
    cache_dir = *dir;
  } else if (auto home = lookup(env, "HOME"); home && rt::is_valid_utf8(*home)) {
    cache_dir = fs::path(*home) / ".cache/qel";
  } else {
    return other("HOME is not set; cannot locate CacheDir");
  }
  return cache_dir / "blobs/sha256";
}

// Strips the prefix and returns the hex in the letter case given. Names are compared exactly, so
// the same digest in another case does not match.
AppResult<std::string> blob_digest_hex(std::string_view digest) {
  if (!digest.starts_with(kDigestPrefix)) {
    return other(fmt::format("unsupported blob digest {}", digest));
  }
  const std::string_view hex = digest.substr(kDigestPrefix.size());
  if (!is_entry_name(hex)) return other(fmt::format("invalid blob digest {}", digest));
  return std::string(hex);
}

AppResult<fs::path> blob_cache_path(std::string_view digest, const rt::EnvLookup& env) {
  auto dir = blob_directory(env);
  if (!dir) return std::unexpected(dir.error());
  auto hex = blob_digest_hex(digest);
  if (!hex) return std::unexpected(hex.error());
  return *dir / *hex;
}

AppResult<std::optional<std::string>> BlobCache::load(std::string_view digest,
                                                      std::uint64_t max_bytes) const {
  auto path = blob_cache_path(digest, env_);
  if (!path) return std::unexpected(path.error());
  if (!has_metadata(*path)) return std::optional<std::string>();
  std::error_code ec;
  // Checked before reading, so an oversized entry is not loaded into memory; exactly max_bytes is
  // still accepted. If the size cannot be had, the read below is left to report the problem.
  if (const auto size = fs::file_size(*path, ec); !ec && size > max_bytes) {
    return other(
        fmt::format("read {}: blob exceeds the {}-byte limit", path->string(), max_bytes));
  }
  auto bytes = rt::read_file(*path);
  if (!bytes) return file_error("read", *path, bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// Takes over `fd`, which must be open for writing on the file at `temp`.
PendingBlob::PendingBlob(fs::path entry, fs::path temp, int fd)
    : entry_(std::move(entry)), temp_(std::move(temp)), file_(std::make_unique<BlobFile>(fd)) {}

// file_ is empty only after a successful commit, so a blob dropped early or whose commit failed
// takes its temporary file with it.
PendingBlob::~PendingBlob() {
  if (file_) ::unlink(temp_.c_str());
}

// Must not be called after a successful commit, which gives file_ away. A failed write leaves
// size_ unchanged although part of the piece may be in the file.
AppResult<> PendingBlob::append(std::string_view bytes) {
  if (auto ec = rt::write_all(file_->fd.get(), bytes)) return file_error("write", temp_, ec);
  size_ += bytes.size();
  // The disk starts on what arrived while the rest downloads, so that the flush of `commit`
  // waits for the last pieces alone rather than for the whole blob. Only a start: nothing
  // here waits for the disk.
  constexpr std::uint64_t kFlushStep = std::uint64_t{8} << 20;
  // With pieces of 3 MiB, the third brings the unflushed part to 9 MiB, past the 8 MiB step, and
  // starts bytes 0 to 9 MiB; the next start comes at 18 MiB. The result is ignored because the
  // fsync in commit is what reports a failure.
  if (size_ - flushing_from_ >= kFlushStep) {
    ::sync_file_range(file_->fd.get(), static_cast<off_t>(flushing_from_),
                      static_cast<off_t>(size_ - flushing_from_), SYNC_FILE_RANGE_WRITE);
    flushing_from_ = size_;
  }
  return {};
}

// Flushes the bytes before naming them, so the entry never appears ahead of its contents.
AppResult<std::shared_ptr<const BlobFile>> PendingBlob::commit() {
  if (::fsync(file_->fd.get()) != 0) return file_error("write", temp_, last_error());
  // Held for reading only from here: a file open for writing cannot be run ("text file busy"),
  // and the entry may become a program's output.
  rt::Fd reading(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
  if (reading.get() < 0) return file_error("read", temp_, last_error());
  file_->fd = std::move(reading);
  // Unlike a rename, link fails when the target exists, so a finished entry is never replaced.
  const int linked = ::link(temp_.c_str(), entry_.c_str());
  // Saved before another call changes errno; it means something only when link failed.
  const std::error_code link_error = last_error();
  // Another pull finished the same entry first: its bytes are the same.
  if (linked != 0 && link_error != std::errc::file_exists) {
    return file_error("write", entry_, link_error);
  }
  ::unlink(temp_.c_str());
  // Flushes the directory so that the new name survives a crash too. If this fails, the entry is
  // already in place although the caller gets an error.
  if (auto ec = rt::sync_directory(entry_.parent_path())) {
    return file_error("write", entry_.parent_path(), ec);
  }
  file_->size = size_;
  // Moving file_ out also tells the destructor that no temporary file is left to remove.
  return std::shared_ptr<const BlobFile>(std::move(file_));
}

AppResult<std::optional<std::shared_ptr<const BlobFile>>> BlobCache::open(
    std::string_view digest) const {
  using Opened = std::optional<std::shared_ptr<const BlobFile>>;
  auto path = blob_cache_path(digest, env_);
  if (!path) return std::unexpected(path.error());
  if (!has_metadata(*path)) return Opened();
  auto file = std::make_shared<BlobFile>(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file->fd.get() < 0) return file_error("read", *path, last_error());
  struct stat info {};
  // Asked of the open descriptor, so the size belongs to the file that will be read even if the
  // entry's name is removed meanwhile.
  if (::fstat(file->fd.get(), &info) != 0) return file_error("read", *path, last_error());
  // Opening a directory for reading succeeds on Linux, so it has to be turned down here.
  if (S_ISDIR(info.st_mode)) {
    return file_error("read", *path, std::make_error_code(std::errc::is_a_directory));
  }
  file->size = static_cast<std::uint64_t>(info.st_size);
  return Opened(std::move(file));
}

// Does not look for an existing entry; commit copes with one.
AppResult<std::unique_ptr<PendingBlob>> BlobCache::begin(std::string_view digest) const {
  auto path = blob_cache_path(digest, env_);
  if (!path) return std::unexpected(path.error());
  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return file_error("create", dir, ec);
  // In the entry's own directory, because link cannot cross file systems. The leading dot and the
  // suffix keep scans from counting it as a blob.
  std::string temp = (dir / ("." + path->filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return file_error("create", temp, last_error());
  // Owned from here on, so a failed fchmod below also removes the temporary file.
  auto pending = std::make_unique<PendingBlob>(*path, temp, fd);
  constexpr auto kMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
  // mkostemp creates the file for its owner alone; fchmod opens it to other readers, whatever the
  // umask.
  if (::fchmod(fd, kMode) != 0) return file_error("create", temp, last_error());
  return pending;
}

AppResult<> BlobCache::store(std::string_view digest, std::string_view bytes) const {
  auto path = blob_cache_path(digest, env_);
  if (!path) return std::unexpected(path.error());
  // An existing entry is kept without comparing its bytes.
  if (has_metadata(*path)) return {};
  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return file_error("create", dir, ec);
  constexpr auto kMode = fs::perms::owner_read | fs::perms::owner_write |
                         fs::perms::group_read | fs::perms::others_read;
  auto written = rt::write_file_atomic(*path, bytes, kMode, rt::Overwrite::KeepExisting);
  // Another store of the same digest finished first: its entry holds the same bytes.
  if (!written && written.error() != std::errc::file_exists) {
    return file_error("write", *path, written.error());
  }
  return {};
}

AppResult<> BlobCache::remove(std::string_view digest) const {
  auto path = blob_cache_path(digest, env_);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Removing an entry that does not exist is no error, so the call can be repeated.
  fs::remove(*path, ec);
  if (ec) return file_error("remove", *path, ec);
  return {};
}

AppResult<BlobCacheStats> scan_blob_cache(const rt::EnvLookup& env) {
  auto dir = blob_directory(env);
  if (!dir) return std::unexpected(dir.error());
  BlobCacheStats stats{.directory = *dir};
  // A cache never written to has no directory yet and gives zero counts.
  if (!has_metadata(*dir)) return stats;
  auto listed = list_directory(*dir);
  if (!listed) return std::unexpected(listed.error());
  for (const Listed& item : *listed) {
    if (!item.counted_kind || !is_entry_name(item.name)) continue;
    ++stats.blob_count;
    stats.total_bytes += item.size;
  }
  return stats;
}

// Counts first, since nothing is left to count afterwards, and returns what was there. A failed
// scan removes nothing. The directory goes with all it holds, including files the counts leave
// out.
AppResult<BlobCacheStats> clear_blob_cache(const rt::EnvLookup& env) {
  auto stats = scan_blob_cache(env);
  if (!stats) return stats;
  if (!has_metadata(stats->directory)) return stats;
  std::error_code ec;
  fs::remove_all(stats->directory, ec);
  if (ec) return file_error("remove", stats->directory, ec);
  return stats;
}

AppResult<BlobCacheStats> prune_blob_cache(std::span<const std::string> keep,
                                           const rt::EnvLookup& env) {
  auto dir = blob_directory(env);
  if (!dir) return std::unexpected(dir.error());
  BlobCacheStats removed{.directory = *dir};
  if (!has_metadata(*dir)) return removed;
  // All digests are checked before the first removal, so one malformed digest fails the call with
  // the cache untouched.
  std::set<std::string, std::less<>> kept;
  for (const std::string& digest : keep) {
    auto hex = blob_digest_hex(digest);
    if (!hex) return std::unexpected(hex.error());
    kept.insert(std::move(*hex));
  }
  auto listed = list_directory(*dir);
  if (!listed) return std::unexpected(listed.error());
  for (const Listed& item : *listed) {
    if (!item.counted_kind || kept.contains(item.name)) continue;
    // Files under other names, such as leftover temporaries, are removed as well but not counted.
    if (is_entry_name(item.name)) {
      ++removed.blob_count;
      removed.total_bytes += item.size;
    }
    std::error_code ec;
    fs::remove(item.path, ec);
    // Stops at the first failure; files removed before it stay removed.
    if (ec) return file_error("remove", item.path, ec);
  }
  return removed;
}

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  constexpr Unit kUnits[] = {{kKiB, "KiB"}, {kKiB << 10, "MiB"}, {kKiB << 20, "GiB"}};
  Unit unit{kKiB << 30, "TiB"};
  // Picks the first unit whose next larger one exceeds the value: 5 MiB is past the KiB bound of 1
  // MiB but below the MiB bound of 1 GiB. From 1 TiB up nothing matches and TiB stays.
  for (const Unit& u : kUnits) {
    if (bytes < u.size * kKiB) {
      unit = u;
      break;
    }
  }
  using u128 = unsigned __int128;
  // Whole tenths, rounded half up: 1536 bytes give (15360 + 512) / 1024 = 15, shown as "1.5 KiB".
  // 128 bits, because ten times a large 64-bit count would overflow.
  const u128 tenths = (u128{bytes} * 10 + unit.size / 2) / unit.size;
  return fmt::format("{}.{} {}", static_cast<std::uint64_t>(tenths / 10),
                     static_cast<unsigned>(tenths % 10), unit.name);
}

}  // namespace qel::app
