// The agent's durable node state: the data directory and the node identity files in it
// ("node_id", "seed.key", "heartbeat_interval_secs").
//
// Plain blocking file operations: callers on an I/O thread go through the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/node/signing_key.h"
#include "rt/env.h"
#include "rt/result.h"

namespace qel::agent {

class [[nodiscard]] StateError {
 public:
  enum class Kind {
    SeedFile,  // seed.key exists but does not hold a valid seed
    Io,        // a file operation failed
    InUse,     // another agent runs on the data directory
  };

  static StateError seed_file(std::filesystem::path path);
  // `context` is one of "create data dir", "lock data dir", "write node id", "remove node id",
  // "read seed file", "write seed file".
  static StateError io(std::string_view context, std::filesystem::path path,
                       std::error_code os_error);
  // `dir` is the data directory; `pid` the running agent's, when its lock file names one.
  static StateError in_use(std::filesystem::path dir, std::optional<std::int64_t> pid);

  Kind kind() const { return kind_; }
  const std::string& context() const { return context_; }  // empty for SeedFile and InUse
  const std::filesystem::path& path() const { return path_; }
  std::error_code os_error() const { return os_error_; }
  std::optional<std::int64_t> pid() const { return pid_; }  // InUse only

  // "seed file <path> is not a base64url 32-byte ed25519 seed",
  // "data directory <path> is in use by another agent (pid <pid>)" (without the pid when it
  // is not known), or "<context> <path>: <operating-system error text>".
  std::string message() const;

 private:
  StateError(Kind kind, std::string context, std::filesystem::path path, std::error_code ec)
      : kind_(kind), context_(std::move(context)), path_(std::move(path)), os_error_(ec) {}

  Kind kind_;
  std::string context_;
  std::filesystem::path path_;
  std::error_code os_error_;
  std::optional<std::int64_t> pid_;
};

template <class T = void>
using StateResult = Expected<T, StateError>;

// "qel-agent" inside XDG_STATE_HOME when that is set and not empty, else inside HOME/.local/share
// (same condition), else inside "." (relative to the working directory). Values are used as
// they are: not trimmed, possibly relative.
std::filesystem::path default_data_dir(const rt::EnvLookup& env);
std::filesystem::path default_data_dir();

// Creates the directory and its missing parents; the directory itself, when created here, is
// owner-only (0700). An existing directory is kept as it is. Returns the directory as an
// absolute path (from the working directory when `dir` is relative).
StateResult<std::filesystem::path> ensure_data_dir(std::filesystem::path dir);

// The stored node id without surrounding white space; nothing when the file is missing,
// unreadable, not a regular file, longer than 1 KiB, not UTF-8 or blank.
std::optional<std::string> read_node_id(const std::filesystem::path& dir);

// Stores `node_id` followed by "\n", replacing the file in one step: a crash leaves either the
// old or the new id, never a torn one.
StateResult<> write_node_id(const std::filesystem::path& dir, std::string_view node_id);

// Deletes node_id; a missing file is success.
StateResult<> remove_node_id(const std::filesystem::path& dir);

// The node's signing key from seed.key. When the file is missing, a new random seed is stored
// first (owner-only, written in one step and never over an existing file). A damaged file (also
// one that is not a regular file, or is longer than 512 bytes) is an error, never replaced.
StateResult<SigningKey> load_or_create_seed_key(const std::filesystem::path& dir);

// Records the server's heartbeat interval. A failure is logged at debug level and otherwise
// ignored: nothing reads the file back.
void write_heartbeat_interval(const std::filesystem::path& dir, std::uint64_t seconds);

}  // namespace qel::agent
