/*
 * Turns a phase's parameters into environment variables, writing some values to files and passing
 * the file's path instead. build_phase_env checks the names, then handles the entries in order,
 * resolving secrets as it meets them and recording each written file in the PhaseEnv. That record
 * is what remove_phase_files works from, both for later cleanup and when a build fails halfway.
 * phase_env is the plain counterpart for values that are already text: it creates no files. File
 * work in the coroutines goes through rt::spawn_blocking.
 */
#include "app/process/phase_env.h"

#include <system_error>

#include <fmt/format.h>

#include "app/process/param_files.h"
#include "app/process/secret_resolver.h"
#include "rt/blocking.h"

namespace qel::app {

namespace asio = boost::asio;

namespace {

// The arguments are taken by value and moved into the job, so it owns its data and depends on
// nothing the caller holds while the coroutine is suspended.
asio::awaitable<AppResult<std::filesystem::path>> write_file_blocking(std::filesystem::path dir,
                                                                      std::string name,
                                                                      std::string contents,
                                                                      ParamFileName naming) {
  auto job = [dir = std::move(dir), name = std::move(name), contents = std::move(contents),
              naming] { return write_param_file(dir, name, contents, naming); };
  auto written = co_await rt::spawn_blocking(std::move(job));
  co_return written;
}

asio::awaitable<AppResult<std::filesystem::path>> create_temp_dir_blocking() {
  auto job = [] { return create_private_temp_dir(); };
  auto made = co_await rt::spawn_blocking(std::move(job));
  co_return made;
}

// Spells a parameter name as a flag for messages: "db_password" becomes "db-password".
std::string secret_flag(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

// Changes only a to z, whatever the locale; other bytes pass through. Names that differ only in
// letter case therefore end up as one variable.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The old search path is read through `env`, not from `vars`, so a PATH that a parameter put into
// `vars` is replaced. With shim directory /s and PATH /usr/bin the result is "/s:/usr/bin".
void apply_reboot_env(PhaseVars& vars, const RebootShim* shim, const rt::EnvLookup& env) {
  if (!shim) return;
  const auto dir = shim->shim_dir.string();
  // Entries never hold ":" (it splits them), so only the shim directory can make the list
  // ambiguous.
  if (dir.find(':') != std::string::npos) {
    vars.insert_or_assign("PATH", dir);
  } else {
    vars.insert_or_assign("PATH", dir + ":" + env("PATH").value_or(""));
  }
  if (shim->request_path) vars.insert_or_assign("QEL_REBOOT_REQUEST", shim->request_path->string());
}

// Files are removed one by one because they may lie in the app's parameter directory, which is not
// this function's to delete. Only a temporary directory recorded in `env` goes as a whole. Errors
// are ignored, so one failed removal does not stop the others.
void remove_phase_files(const PhaseEnv& env) {
  std::error_code ignored;
  for (const auto& f : env.runtime_files) std::filesystem::remove(f, ignored);
  for (const auto& f : env.startup_files) std::filesystem::remove(f, ignored);
  if (env.temp_dir) std::filesystem::remove_all(*env.temp_dir, ignored);
}

asio::awaitable<void> remove_phase_files_blocking(PhaseEnv env) {
  auto job = [env = std::move(env)] { remove_phase_files(env); };
  co_await rt::spawn_blocking(std::move(job));
}

PhaseVars phase_env(std::string_view version, const std::map<std::string, std::string>& values,
                    const RebootShim* shim) {
  PhaseVars vars;
  if (version != "default") vars.insert_or_assign("APP_VERSION", std::string(version));
  // Later steps overwrite earlier ones: a value named "app_version" replaces the version set
  // above, and the shim's variables replace both.
  for (const auto& [name, value] : values) vars.insert_or_assign(upper_ascii(name), value);
  apply_reboot_env(vars, shim);
  return vars;
}

asio::awaitable<AppResult<PhaseEnv>> build_phase_env(SecretResolver* resolver,
                                                     std::optional<std::filesystem::path> params_dir,
                                                     std::string version,
                                                     std::optional<RebootShim> shim,
                                                     ParamEntries entries) {
  // All names are checked before any secret is resolved or file written, so this early return has
  // nothing to clean up.
  for (const auto& [key, entry] : entries) {
    if (!is_env_name(entry.name))
      co_return std::unexpected(AppError(
          AppErrorKind::InvalidInput,
          fmt::format("parameter name {} cannot be an environment variable name",
                      quoted_env_name(entry.name))));
  }

  PhaseEnv env;
  if (version != "default") env.vars.insert_or_assign("APP_VERSION", version);
  // Errors inside the loop are stored here and break out, so that one place after it removes what
  // was already written.
  std::optional<AppError> failure;
  for (const auto& [key, entry] : entries) {
    const auto name = upper_ascii(entry.name);
    std::optional<std::string> file_contents;
    std::optional<std::string> plain;  // a value given as text, a variable unless as a file
    if (const auto* t = std::get_if<ParamValue::Text>(&entry.value.form)) {
      plain = t->text;
    } else if (const auto* n = std::get_if<ParamValue::Number>(&entry.value.form)) {
      plain = n->text;
    } else if (const auto* b = std::get_if<ParamValue::Bool>(&entry.value.form)) {
      plain = b->value ? "true" : "false";
    } else if (const auto* f = std::get_if<ParamValue::File>(&entry.value.form)) {
      file_contents = f->contents;
    } else {
      const auto& ref = std::get<ParamValue::SecretRef>(entry.value.form).reference;
      // A null resolver matters only once an entry holds a secret reference; other entries build
      // without one.
      if (!resolver) {
        failure = AppError(AppErrorKind::Other,
                           fmt::format("secret URI resolution for --{} is not implemented yet",
                                       secret_flag(entry.name)));
        break;
      }
      auto secret = co_await resolver->resolve(ref);
      if (!secret) {
        failure = AppError(AppErrorKind::Other,
                           fmt::format("resolve secret {}: {}", ref, secret.error().message()));
        break;
      }
      // A secret goes to a file whatever as_file says, so the variable carries its path and not
      // its text.
      file_contents = std::move(*secret);
    }
    if (plain && !entry.as_file) {
      env.vars.insert_or_assign(name, std::move(*plain));
      continue;
    }
    if (plain) file_contents = std::move(*plain);
    if (!file_contents) continue;
    // The temporary directory is made at the first file that needs it and reused by later ones; a
    // phase with only plain variables creates none.
    if (!params_dir && !env.temp_dir) {
      auto made = co_await create_temp_dir_blocking();
      if (!made) {
        failure = made.error();
        break;
      }
      env.temp_dir = std::move(*made);
    }
    // Plain names are created exclusively, so a file left in the parameter directory under the
    // same name fails the build. The directory has to be emptied beforehand, as prepare_params_dir
    // does.
    const auto naming = params_dir ? ParamFileName::Plain : ParamFileName::Temporary;
    const std::filesystem::path& dir = params_dir ? *params_dir : *env.temp_dir;
    auto path =
        co_await write_file_blocking(dir, entry.name, std::move(*file_contents), naming);
    if (!path) {
      failure = path.error();
      break;
    }
    // The file keeps the parameter's own spelling while the variable is upper case: "tls_key" in
    // /p gives TLS_KEY_FILE=/p/tls_key.
    env.vars.insert_or_assign(name + "_FILE", path->string());
    // A path is recorded only after a successful write; a failed write has already removed its own
    // partial file.
    if (entry.lifetime == ParamLifetime::runtime)
      env.runtime_files.push_back(std::move(*path));
    else
      env.startup_files.push_back(std::move(*path));
  }
  if (failure) {
    co_await remove_phase_files_blocking(std::move(env));
    co_return std::unexpected(std::move(*failure));
  }
  // Applied last so that a parameter named "path" cannot displace the shim's directory.
  apply_reboot_env(env.vars, shim ? &*shim : nullptr);
  co_return env;
}

}  // namespace qel::app
