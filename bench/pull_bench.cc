// Driver of bench/pull_bench.sh: pushes a one-layer app artifact made from a file, and times
// one pull of it.
//   pull_bench push HOST REPOSITORY TAG PAYLOAD_FILE   prints the layer digest
//   pull_bench pull HOST REPOSITORY TAG DESTINATION    prints the pull's seconds
// The blob cache is $QEL_CACHE_DIR. The registry is reached over plain http.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/digest.h"
#include "app/pull/payload.h"
#include "app/pull/pull.h"
#include "app/registry/push.h"
#include "app/registry/registry_client.h"
#include "http/http_client.h"
#include "rt/fs.h"

namespace {

namespace asio = boost::asio;
using namespace qel;

// Blocks the calling thread until the coroutine has finished, on an event loop made for this call
// alone. An exception that leaves the coroutine is stored in the future and thrown again by get().
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  // Returns once the loop has no work left, so the future is already set when get() is reached;
  // without this call get() would wait for ever, as no other thread runs the loop.
  io.run();
  return future.get();
}

// Pastes the values into the JSON without escaping them. The config's digest and size are both
// taken from the string passed in, so it must be byte for byte the blob that was pushed:
// {"name":"bench"} gives size 16.
std::string manifest_for(const std::string& config, const std::string& layer_digest,
                         std::size_t layer_size) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
         R"("artifactType":")" + std::string(app::kAppArtifactType) +
         R"(","config":{"mediaType":")" + std::string(app::kAppConfigMediaType) +
         R"(","digest":")" + app::sha256_digest(config) + R"(","size":)" +
         std::to_string(config.size()) +
         R"(},"layers":[{"mediaType":"application/octet-stream","digest":")" + layer_digest +
         R"(","size":)" + std::to_string(layer_size) +
         R"(,"annotations":{"org.opencontainers.image.title":"payload.bin"}}]})";
}

// Holds the whole payload in memory during the upload. Standard output gets the digest alone, and
// errors go to standard error.
int push(const app::RegistryClient& client, const std::string& repository, const std::string& tag,
         const std::string& payload_file) {
  auto payload = rt::read_file(payload_file);
  if (!payload) {
    std::fprintf(stderr, "read %s failed\n", payload_file.c_str());
    return 1;
  }
  const std::string config = R"({"name":"bench"})";
  // The coroutine refers to the lambda's captures after its first suspension. The temporary lambda
  // lives until the end of this full expression, and run() finishes the coroutine before that.
  auto pushed = run([&]() -> asio::awaitable<app::AppResult<std::string>> {
    auto config_digest = co_await app::push_blob(client, repository, config);
    if (!config_digest) co_return std::unexpected(config_digest.error());
    auto layer = co_await app::push_blob(client, repository, *payload, 64u << 20);
    if (!layer) co_return std::unexpected(layer.error());
    // Goes last because the manifest names both blobs, and a registry may refuse one whose blobs
    // it does not hold.
    auto manifest = co_await app::push_manifest(client, repository, tag,
                                                "application/vnd.oci.image.manifest.v1+json",
                                                manifest_for(config, *layer, payload->size()));
    if (!manifest) co_return std::unexpected(manifest.error());
    co_return *layer;
  }());
  if (!pushed) {
    std::fprintf(stderr, "push: %s\n", pushed.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", pushed->c_str());
  return 0;
}

int pull(const app::RegistryClient& client, const std::string& repository, const std::string& tag,
         const std::string& destination) {
  const auto start = std::chrono::steady_clock::now();
  auto pulled = run(app::pull_artifact(client, repository, tag, std::nullopt, destination, true));
  // Taken before the result is checked, so the time covers the event loop's set-up and the whole
  // pull, but no printing.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!pulled) {
    std::fprintf(stderr, "pull: %s\n", pulled.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}

}  // namespace

// Exits with 2 for a wrong argument count or an unknown mode, and with 1 when set-up or the
// transfer fails.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pull_bench push|pull HOST REPOSITORY TAG FILE\n");
    return 2;
  }
  if (!http::init_http_library()) return 1;
  const std::string mode = argv[1];
  auto client = app::RegistryClient::anonymous(argv[2], true);
  if (!client) return 1;
  // The last argument is the file to read for a push and the destination for a pull.
  if (mode == "push") return push(*client, argv[3], argv[4], argv[5]);
  if (mode == "pull") return pull(*client, argv[3], argv[4], argv[5]);
  return 2;
}
