// Publishing a built package as the package command does: its configuration, every layer and
// then the manifest pushed to a registry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "app/model/oci_write.h"
#include "app/package/builder.h"
#include "app/registry/push.h"
#include "app/registry/registry_client.h"
#include "tests/support/io_thread.h"
#include "tests/support/temp_dir.h"

namespace qel::app::testing {

// Pushes the config, every layer (in uploads of 1 MiB) and the manifest under `tag`; the
// pushed manifest's digest.
inline AppResult<std::string> push_package(const RegistryClient& client,
                                           const std::string& repository, const std::string& tag,
                                           const AppPackage& package) {
  test::IoThread io;
  return io.run([&]() -> boost::asio::awaitable<AppResult<std::string>> {
    auto config = co_await push_blob(client, repository, package.config);
    if (!config) co_return std::unexpected(config.error());
    for (const PackageLayer& layer : package.layers) {
      auto pushed = co_await push_blob(client, repository, layer.blob, 1 << 20);
      if (!pushed) co_return std::unexpected(pushed.error());
    }
    co_return co_await push_manifest(client, repository, tag, std::string(kOciManifestMediaType),
                                     package.manifest);
  }());
}

// Writes each file (path below `dir` → content), creating the folders on the way.
inline void write_files(const std::filesystem::path& dir,
                        const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    const auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

// Packages `files` (path → content) as the package command does and pushes the package under
// `tag`; the package (its manifest digest is what the registry holds).
inline AppResult<AppPackage> publish_files(const RegistryClient& client,
                                           const std::string& repository, const std::string& tag,
                                           const std::map<std::string, std::string>& files,
                                           PackageOptions options = {}) {
  test::TempDir src;
  write_files(src.path(), files);
  auto package = build_app_package(src.path(), {}, options);
  if (!package) return std::unexpected(package.error());
  auto pushed = push_package(client, repository, tag, *package);
  if (!pushed) return std::unexpected(pushed.error());
  return package;
}

}  // namespace qel::app::testing
