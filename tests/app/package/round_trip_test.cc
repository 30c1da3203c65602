// A built package pushed to a real docker-registry reads back as it was built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "app/model/oci_write.h"
#include "app/package/builder.h"
#include "app/pull/pull.h"
#include "app/registry/push.h"
#include "app/registry/registry_client.h"
#include "rt/fs.h"
#include "tests/app/package/push_package.h"
#include "tests/support/child_process.h"
#include "tests/support/io_thread.h"
#include "tests/support/registry/docker_registry.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::push_package;

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the folder is packaged.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The generator has a fixed seed, so each run packages the same bytes.
std::string disk_image(std::size_t size) {
  // Half compressible, half random: the chunked encoding keeps both kinds of frame.
  std::mt19937_64 gen(7);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The text is 12 characters long, so i % 12 repeats it without reaching its terminating null.
    // In the second half the cast keeps the low byte of each random number.
    out[i] = i < size / 2 ? static_cast<char>("qcow2 block "[i % 12]) : static_cast<char>(gen());
  }
  return out;
}

// The file's bytes, or a text no file holds when it cannot be read.
std::string read_file(const fs::path& path) {
  return rt::read_file(path).value_or("<unreadable>");
}

// The annotations a pull writes, without the keys the package builder adds for itself.
nlohmann::json user_annotations(const std::string& text) {
  // Starts as an object because a default json value is null, and null would not equal {} when no
  // key is left. If the file could not be read, the placeholder text makes parse throw, which
  // fails the test.
  nlohmann::json out = nlohmann::json::object();
  const nlohmann::json all = nlohmann::json::parse(text);
  for (const auto& [key, value] : all.items()) {
    if (!key.starts_with("vnd.qelvo.")) out[key] = value;
  }
  return out;
}

test::ProcessResult curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  // With -f an HTTP error status gives a non-zero exit code instead of an error page as output;
  // -sS hides the progress meter but keeps error messages.
  std::vector<std::string> argv = {"curl", "-fsS"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  test::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  return test::run_process(argv, options);
}

TEST(PackageRoundTrip, PushedPackageReadsBackFromTheRegistry) {
  test::TempDir dir;
  // The source, the cache and the pulled files lie side by side under one temporary directory, so
  // packaging src takes in neither of the others.
  const fs::path src = dir / "src";
  write_file(src / "app.config.v1.json", R"({"endpoints":{"web":{"port":8080,"protocol":"http"}}})");
  write_file(src / "annotations.json", R"({"org.example.owner":"team-a"})");
  write_file(src / "bin/tool", "#!/bin/sh\necho tool\n");
  write_file(src / "sub/a.txt", "a\n");
  // 9 MiB, of which the random half hardly compresses, so the layer stays well above the 1 MiB
  // upload size of push_package and goes up in several pieces.
  write_file(src / "disk.qcow2", disk_image(9 << 20));
  auto package = build_app_package(src, {}, PackageOptions{.chunked = true});
  ASSERT_TRUE(package) << package.error().message();
  // ASSERT, because the next lines index into the layers.
  ASSERT_EQ(package->layers.size(), 3u);
  EXPECT_EQ(package->layers[1].title, "disk.qcow2");
  EXPECT_TRUE(package->layers[1].chunked);

  test::DockerRegistry registry;
  // The lookup answers that no variable is set, so the environment of the machine running the test
  // has no influence.
  auto client = RegistryClient::anonymous(registry.host(), false,
                                          {.env = [](std::string_view) { return std::nullopt; }});
  ASSERT_TRUE(client);
  auto pushed = push_package(*client, "team/app", "1.0", *package);
  ASSERT_TRUE(pushed) << pushed.error().message() << "\n" << registry.log();
  EXPECT_EQ(*pushed, package->manifest_digest);

  const std::string base = registry.url() + "/v2/team/app";
  // A registry may choose the manifest format by the Accept header, so the OCI type is named
  // outright.
  auto manifest = curl(base + "/manifests/1.0",
                       {"-H", "Accept: application/vnd.oci.image.manifest.v1+json"});
  ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
  // Compared byte for byte, since the digest covers the exact bytes and JSON that was merely
  // equivalent would not match it.
  EXPECT_EQ(manifest.out, package->manifest);
  auto config = curl(base + "/blobs/" + sha256_digest(package->config));
  ASSERT_EQ(config.exit_code, 0) << config.err;
  EXPECT_EQ(config.out, package->config);
  for (const PackageLayer& layer : package->layers) {
    SCOPED_TRACE(layer.title);
    auto blob = curl(base + "/blobs/" + layer.digest);
    ASSERT_EQ(blob.exit_code, 0) << blob.err;
    // EXPECT_TRUE with == instead of EXPECT_EQ, so a mismatch prints a size and not megabytes of
    // binary data.
    EXPECT_TRUE(blob.out == layer.blob) << blob.out.size();
  }

  // Pulled back into an empty directory through a cache of its own: the files as they were.
  const std::string cache = (dir / "cache").string();
  auto puller = RegistryClient::anonymous(
      registry.host(), false,
      {.env = [cache](std::string_view name) -> std::optional<std::string> {
        if (name == "QEL_CACHE_DIR") return cache;
        return std::nullopt;
      }});
  ASSERT_TRUE(puller);
  const fs::path out = dir / "pulled";
  test::IoThread io;
  auto pulled = io.run(pull_artifact(*puller, "team/app", "1.0", std::nullopt, out, false));
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->manifest_digest, package->manifest_digest);
  // annotations.json is left out here because the pulled copy may hold added keys; it is compared
  // without them below.
  for (const char* name : {"app.config.v1.json", "bin/tool", "sub/a.txt", "disk.qcow2"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_file(out / name) == read_file(src / name));
  }
  EXPECT_EQ(user_annotations(read_file(out / "annotations.json")),
            user_annotations(read_file(src / "annotations.json")));
}

}  // namespace
}  // namespace qel::app
