// The registry peer of bench/pull_hostile.sh: answers GET /v2/r/manifests/1 one hostile way,
// serves the config blob "{}" and answers every other request 404, on 127.0.0.1 at a port it prints, until it is killed.
//   hostile_registry big MiB        a manifest of that size (one long annotation), with its length
//   hostile_registry endless MiB    manifest bytes without a length, that many, then the close
//   hostile_registry drip BYTES     BYTES bytes a second for ever, after a head announcing 1 MiB
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/http_server.h"

namespace {

using qel::test::HttpReply;

// The config blob "{}" and its SHA-256, so that a pull that reads a big manifest goes on to
// write it out.
constexpr std::string_view kConfigDigest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

HttpReply reply_for(const std::string& mode, std::size_t amount) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (mode == "big") {
    const std::string head =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("artifactType":"application/vnd.qelvo.app.v1","config":{"mediaType":)"
        R"("application/vnd.qelvo.app.config.v1+json","digest":")" +
        std::string(kConfigDigest) + R"(","size":2},"layers":[],"annotations":{"filler":")";
    const std::string tail = R"("}})";
    std::string body = head + std::string(amount * kMiB - head.size() - tail.size(), 'f') + tail;
    return {.body = std::move(body)};
  }
  if (mode == "endless") {
    return {.body = "{\"a\":\"",
            .stream = HttpReply::Stream{.piece = std::string(kMiB, 'e'), .pieces = amount}};
  }
  return {.headers = {{"Content-Length", std::to_string(kMiB)}},
          .stream = HttpReply::Stream{.piece = std::string(amount, ' '),
                                      .interval = std::chrono::seconds(1)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hostile_registry big|endless|drip AMOUNT\n");
    return 2;
  }
  qel::test::HttpServer server;
  server.set_handler([reply = reply_for(argv[1], std::strtoull(argv[2], nullptr, 10))](
                         const qel::test::RecordedRequest& request) {
    if (request.target == "/v2/r/manifests/1") return reply;
    if (request.target == "/v2/r/blobs/" + std::string(kConfigDigest)) return HttpReply{.body = "{}"};
    return HttpReply{.status = 404, .reason = "Not Found"};
  });
  std::printf("127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  for (;;) ::pause();
}
