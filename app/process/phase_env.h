// The variables a lifecycle phase's command runs with, and the parameter files behind some of
// them: the app version, one variable per parameter (or, for a parameter delivered as a file,
// "{NAME}_FILE" holding the file's path), and during a phase that may reboot the node a PATH
// that starts with the reboot-shim directory and QEL_REBOOT_REQUEST.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/error.h"
#include "app/model/param_schema.h"
#include "app/process/phase_command.h"
#include "app/reboot_shim.h"
#include "rt/env.h"

namespace qel::app {

class SecretResolver;

// What one parameter delivers.
struct ParamValue {
  struct Text {  // the text; a file when the entry says so
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Number {  // the number's text, as Text
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Bool {  // "true" or "false", as Text
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct File {  // always a file holding the contents
    std::filesystem::path path;
    std::string contents;
    friend bool operator==(const File&, const File&) = default;
  };
  struct SecretRef {  // always a file holding the resolved secret
    std::string reference;
    friend bool operator==(const SecretRef&, const SecretRef&) = default;
  };

  std::variant<Text, Number, Bool, File, SecretRef> form{};

  static ParamValue text(std::string t) { return {Text{std::move(t)}}; }
  static ParamValue secret_ref(std::string r) { return {SecretRef{std::move(r)}}; }

  friend bool operator==(const ParamValue&, const ParamValue&) = default;
};

// How one parameter reaches the phase.
struct ParamEntry {
  std::string name;  // as assigned, for example "db_password"
  ParamValue value;
  bool as_file = false;  // deliver a Text, Number or Bool as a file instead of a variable
  // Startup files are removed by the caller once the app's process has started; runtime
  // files stay while it runs.
  ParamLifetime lifetime = ParamLifetime::runtime;

  friend bool operator==(const ParamEntry&, const ParamEntry&) = default;
};

// By parameter name, processed in byte order.
using ParamEntries = std::map<std::string, ParamEntry>;

struct PhaseEnv {
  std::vector<std::filesystem::path> runtime_files;  // in the order written
  std::vector<std::filesystem::path> startup_files;
  PhaseVars vars;
  // The private directory holding the files of a build without a parameter directory (none
  // when it wrote no file). The caller removes it with its files when the run ends
  // (remove_phase_files).
  std::optional<std::filesystem::path> temp_dir;
};

// Builds the phase's variables and writes its parameter files, in this order of setting (a
// later variable replaces an earlier one of the same name): "APP_VERSION" unless the version
// is exactly "default"; each entry in name order, named by upper_ascii of its name; then the
// reboot variables (apply_reboot_env) when a shim is given.
// - Files go to `params_dir` when given, named as their parameters; else to temporary files
//   "qel-param-{pid}-{name}-{ns}" in a private directory made for this build
//   (PhaseEnv::temp_dir). Every file is new and private (write_param_file).
// - A secret reference is resolved through `resolver` (one at a time, awaited in name order)
//   and always becomes a file. Without a resolver it fails with
//   "secret URI resolution for --{name with "_" as "-"} is not implemented yet"; a resolver
//   failure fails with "resolve secret {reference}: {message}".
// - A parameter whose variable name a child could not carry (empty, or holding "=" or NUL)
//   fails the build before anything is resolved or written.
// A failed build removes every file it wrote, and its private directory. File work runs on
// the blocking pool.
boost::asio::awaitable<AppResult<PhaseEnv>> build_phase_env(
    SecretResolver* resolver, std::optional<std::filesystem::path> params_dir,
    std::string version, std::optional<RebootShim> shim, ParamEntries entries);

// Removes the build's files of both lifetimes and its private temporary directory, ignoring
// failures: the end of a run without a parameter directory. Blocks: call it on the blocking
// pool.
void remove_phase_files(const PhaseEnv& env);
// remove_phase_files on the blocking pool.
boost::asio::awaitable<void> remove_phase_files_blocking(PhaseEnv env);

// The variables alone, for parameters that are all plain text: "APP_VERSION" unless the
// version is "default", one upper-cased variable per value in name order, then the reboot
// variables. Writes and resolves nothing.
PhaseVars phase_env(std::string_view version, const std::map<std::string, std::string>& values,
                    const RebootShim* shim);

// With a shim: "PATH" becomes the shim directory followed by the agent's own PATH (read now;
// unset counts as empty, which gives "{shim_dir}:"), split and joined at ":"; a shim directory
// that itself holds ":" cannot be joined and PATH is then that directory alone. With a request
// path, "QEL_REBOOT_REQUEST" names it. Without a shim nothing changes.
void apply_reboot_env(PhaseVars& vars, const RebootShim* shim,
                      const rt::EnvLookup& env = rt::get_env);

// ASCII "a" to "z" upper-cased; every other byte unchanged.
std::string upper_ascii(std::string_view text);

}  // namespace qel::app
