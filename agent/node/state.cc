#include "agent/node/state.h"

#include "log/log.h"
#include "rt/base64url.h"
#include "rt/fs.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::state";
constexpr std::string_view kNodeIdFile = "node_id";
constexpr std::string_view kSeedFile = "seed.key";
constexpr std::string_view kHeartbeatFile = "heartbeat_interval_secs";

// What is read of the identity files. A seed file holds 44 bytes and a node id is a short
// text of the server's; anything longer, or anything but a regular file (a link to a device,
// a FIFO), is damaged and is never read in full or waited on.
constexpr std::size_t kMaxSeedFileBytes = 512;
constexpr std::size_t kMaxNodeIdFileBytes = 1024;

using std::filesystem::perms;
constexpr perms kOwnerOnlyDir = perms::owner_all;
constexpr perms kOwnerOnlyFile = perms::owner_read | perms::owner_write;
constexpr perms kPlainFile = kOwnerOnlyFile | perms::group_read | perms::others_read;

std::error_code not_utf8() { return std::make_error_code(std::errc::illegal_byte_sequence); }

StateResult<SigningKey> key_from_text(const std::filesystem::path& path, std::string_view text) {
  auto bytes = rt::base64url_decode(rt::trim_unicode_whitespace(text));
  if (!bytes || bytes->size() != SigningKey::kSeedSize) {
    return std::unexpected(StateError::seed_file(path));
  }
  auto key = SigningKey::from_seed(
      std::span<const std::uint8_t, SigningKey::kSeedSize>(bytes->data(), SigningKey::kSeedSize));
  if (!key) return std::unexpected(StateError::seed_file(path));
  return std::move(*key);
}

StateResult<SigningKey> create_seed_key(const std::filesystem::path& path) {
  auto generated = SigningKey::generate();
  if (!generated) {
    // The random source failing is an I/O failure of the system, not of the file.
    return std::unexpected(
        StateError::io("write seed file", path, std::make_error_code(std::errc::io_error)));
  }
  auto& [key, seed] = *generated;
  std::string text = rt::base64url_encode(seed) + "\n";
  // Never over an existing file: a seed is the node's identity, and a second agent that
  // raced this one may already have handed its key out.
  auto written = rt::write_file_atomic(path, text, kOwnerOnlyFile, rt::Overwrite::KeepExisting);
  if (!written) return std::unexpected(StateError::io("write seed file", path, written.error()));
  return std::move(key);
}

}  // namespace

StateError StateError::seed_file(std::filesystem::path path) {
  return StateError(Kind::SeedFile, "", std::move(path), {});
}

StateError StateError::io(std::string_view context, std::filesystem::path path,
                          std::error_code os_error) {
  return StateError(Kind::Io, std::string(context), std::move(path), os_error);
}

StateError StateError::in_use(std::filesystem::path dir, std::optional<std::int64_t> pid) {
  StateError error(Kind::InUse, "", std::move(dir), {});
  error.pid_ = pid;
  return error;
}

std::string StateError::message() const {
  if (kind_ == Kind::SeedFile) {
    return "seed file " + path_.string() + " is not a base64url 32-byte ed25519 seed";
  }
  if (kind_ == Kind::InUse) {
    std::string text = "data directory " + path_.string() + " is in use by another agent";
    if (pid_) text += " (pid " + std::to_string(*pid_) + ")";
    return text;
  }
  return context_ + " " + path_.string() + ": " + os_error_.message();
}

std::filesystem::path default_data_dir(const rt::EnvLookup& env) {
  std::filesystem::path base = ".";
  if (auto xdg = env("XDG_STATE_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  return base / "qel-agent";
}

std::filesystem::path default_data_dir() { return default_data_dir(rt::get_env); }

StateResult<std::filesystem::path> ensure_data_dir(std::filesystem::path dir) {
  auto created = rt::create_directories(dir, kOwnerOnlyDir);
  if (!created) return std::unexpected(StateError::io("create data dir", dir, created.error()));
  // Apps and phases run in their own directories: a relative path handed to them (a
  // parameter file's, the reboot shim's) would name another file there.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(StateError::io("locate data dir", dir, ec));
  return absolute;
}

std::optional<std::string> read_node_id(const std::filesystem::path& dir) {
  auto text = rt::read_small_file(dir / kNodeIdFile, kMaxNodeIdFileBytes);
  if (!text || !rt::is_valid_utf8(*text)) return std::nullopt;
  std::string_view id = rt::trim_unicode_whitespace(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

StateResult<> write_node_id(const std::filesystem::path& dir, std::string_view node_id) {
  auto path = dir / kNodeIdFile;
  auto written = rt::write_file_atomic(path, std::string(node_id) + "\n", kPlainFile);
  if (!written) return std::unexpected(StateError::io("write node id", path, written.error()));
  return {};
}

StateResult<> remove_node_id(const std::filesystem::path& dir) {
  auto path = dir / kNodeIdFile;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // false without an error when the file is missing
  if (ec) return std::unexpected(StateError::io("remove node id", path, ec));
  return {};
}

StateResult<SigningKey> load_or_create_seed_key(const std::filesystem::path& dir) {
  auto path = dir / kSeedFile;
  // A second round only when another process created the file between our read and write.
  for (int round = 0; round < 2; ++round) {
    auto text = rt::read_small_file(path, kMaxSeedFileBytes);
    if (!text && (text.error() == std::errc::invalid_argument ||
                  text.error() == std::errc::file_too_large)) {
      return std::unexpected(StateError::seed_file(path));
    }
    if (text) {
      if (!rt::is_valid_utf8(*text)) {
        return std::unexpected(StateError::io("read seed file", path, not_utf8()));
      }
      return key_from_text(path, *text);
    }
    if (text.error() != std::errc::no_such_file_or_directory || round > 0) {
      return std::unexpected(StateError::io("read seed file", path, text.error()));
    }
    auto created = create_seed_key(path);
    if (created || created.error().os_error() != std::errc::file_exists) return created;
  }
  return std::unexpected(
      StateError::io("read seed file", path, std::make_error_code(std::errc::file_exists)));
}

void write_heartbeat_interval(const std::filesystem::path& dir, std::uint64_t seconds) {
  auto path = dir / kHeartbeatFile;
  auto written = rt::write_file_atomic(path, std::to_string(seconds) + "\n", kPlainFile);
  if (!written) {
    QEL_DEBUG(kTarget, "heartbeat interval cache write failed",
              {"error", written.error().message()}, {"path", path.string()});
  }
}

}  // namespace qel::agent
