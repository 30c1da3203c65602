// The internal DNS resolver alone, for load tests: a listener on a loopback port answering the
// project zone of a fixed pushed state (the same records bench/dns_records lists for dnsmasq).
// Prints the bound port, then serves until standard input closes.
//   dns_bench_server THREADS
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/resolver.h"

namespace asio = boost::asio;
using namespace qel::agent;

namespace {

ResolverState bench_state() {
  ResolverState s;
  s.project = "web";
  s.suffix = "corp.internal";
  s.revision = 1;
  ResolverEndpoint http;
  http.name = "http";
  http.protocol = "tcp";
  http.port = 8080;
  ResolverPool api;
  api.pool = "api";
  api.endpoints = {http};
  api.members = {{1, "10.0.0.1", {"http"}, true}, {2, "10.0.0.2", {"http"}, true}, {3, "10.0.0.3", {"http"}, true}};
  ResolverPool v6;
  v6.pool = "v6";
  v6.members = {{1, "fd00::1", {}, true}};
  s.pools = {api, v6};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::stoi(argv[1]) : 1;
  asio::io_context io(threads);
  auto work = asio::make_work_guard(io);
  ResolverStore store;
  store.apply(bench_state());
  auto org = std::make_shared<OrgNames>([](std::string, std::string) -> asio::awaitable<OrgStateResult> {
    co_return std::unexpected(OrgLookupError::NotFound);
  });
  auto resolver = std::make_shared<Resolver>(store, Upstreams(), org);
  qel::rt::CancellationToken token;
  auto bound = start_dns_listener(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  resolver, token.child());
  if (!bound) return 1;
  std::printf("%u\n", bound->port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  token.cancel();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
