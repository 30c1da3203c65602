/*
 * Swaps whole entries into place at the resolver configuration's path. New text or a symbolic link
 * is first made under a sibling temporary name and then renamed over the path, so a reader finds
 * either the old entry or the new one, never half of one; putting back "nothing" is a plain
 * unlink. The helpers pass errno values up, and the two entry points log them and answer with a
 * bool.
 */
#include "agent/os_dns/resolv_conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "rt/fd.h"
#include "rt/fs.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::agent::os_dns {
namespace {

constexpr std::string_view kTarget = "qel_agent::os_dns";
constexpr mode_t kResolvConfMode = 0644;

// errno when it fails, 0 on success.
int remove_leftover(const std::filesystem::path& tmp) {
  // A name that is not there counts as removed, so the first attempt and a retry after a crash
  // take the same path.
  if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Writes the temporary file and renames it over `path`; errno of the first failure, or 0.
int replace_with(const std::filesystem::path& path, const std::filesystem::path& tmp,
                 std::string_view text) {
  if (int e = remove_leftover(tmp)) return e;
  // O_EXCL refuses whatever already stands at the name, a link included, so the text can only go
  // into a file this call made. That is why the leftover has to be gone first.
  rt::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kResolvConfMode));
  if (fd.get() < 0) return errno;
  // Readable by everyone whatever the umask: every local lookup reads this file.
  if (::fchmod(fd.get(), kResolvConfMode) != 0) return errno;
  if (auto ec = rt::write_all(fd.get(), text)) return ec.value();
  // The data has to reach the disk before the rename; otherwise a crash could leave the real name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return errno;
  // Closing can report a late write error, so it is checked while the old file still stands.
  if (auto ec = fd.close()) return ec.value();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

// Best effort: the rename already put the file in place.
void sync_parent(const std::filesystem::path& path) {
  // A bare relative name has an empty parent, which means the current directory.
  const auto dir = path.parent_path();
  (void)rt::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace

Expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = rt::read_file(path);
  if (!bytes) return std::unexpected(rt::os_error_text(bytes.error()));
  if (!rt::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

std::filesystem::path resolv_conf_temporary(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) name = "resolv.conf";
  return path.parent_path() / ("." + name + ".qel-agent.tmp");
}

bool write_resolv_conf(const std::filesystem::path& path, std::string_view text) {
  const auto tmp = resolv_conf_temporary(path);
  if (int e = replace_with(path, tmp, text)) {
    ::unlink(tmp.c_str());
    QEL_ERROR(kTarget, "could not write resolv.conf; leaving the node's DNS as it was",
              {"error", rt::os_error_text(e)}, {"path", path.string()});
    return false;
  }
  sync_parent(path);
  return true;
}

bool restore_original_resolv_conf(const std::filesystem::path& path, const Original& original) {
  if (const auto* file = std::get_if<Original::File>(&original.value))
    return write_resolv_conf(path, file->contents);
  if (std::holds_alternative<Original::Missing>(original.value)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    QEL_ERROR(kTarget, "could not remove resolv.conf", {"error", rt::os_error_text(errno)});
    return false;
  }
  const auto& target = std::get<Original::Symlink>(original.value).target;
  const auto tmp = resolv_conf_temporary(path);
  // symlink() does not overwrite an existing name, so the leftover goes first. Each later step
  // runs only while e is 0, which keeps the first failure for the log.
  int e = remove_leftover(tmp);
  if (e == 0 && ::symlink(target.c_str(), tmp.c_str()) != 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    QEL_ERROR(kTarget, "could not restore the resolv.conf symlink", {"error", rt::os_error_text(e)},
              {"target", target.string()});
    return false;
  }
  sync_parent(path);
  return true;
}

}  // namespace qel::agent::os_dns
