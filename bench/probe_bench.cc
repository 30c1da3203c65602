// The endpoint prober against a libcurl loop making the same attempts, in CPU per attempt.
//
// A child process serves N endpoints of each kind on 127.0.0.1: TCP listeners that accept and
// close, HTTP servers and HTTPS servers (a self-signed certificate) that read a request and
// answer "200 OK" with a small body. Its CPU is not counted. This process then runs, one kind
// after the other, each side in turn for R rounds of S/R seconds:
//   prober: the app library's probe tasks, one per endpoint, interval 1 s, timeout 5 s, on a
//           runtime of two workers;
//   curl:   every second, one libcurl multi round of the same N attempts: a fresh connection
//           each (FRESH_CONNECT, FORBID_REUSE), no verification, no proxy, the head read and
//           the body left unread (the transfer is stopped at the end of the head); TCP as
//           CONNECT_ONLY. The TLS session cache is off by default, so both make a full
//           handshake per attempt (--curl-session-cache lets libcurl resume sessions).
// The process's CPU (user + system, every thread) is sampled each second; a side's figure is
// the median over all its one-second windows of CPU / attempts made in the window. Taking
// turns puts a change in the machine's load on both sides alike; the lowest and highest
// ratio of a single round show the spread.
//
//   probe_bench [--endpoints N] [--seconds S] [--rounds R] [--client-cpu C] [--server-cpu C]
//               [--curl-session-cache] [--kind tcp|http|https]
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/probe/probe_runner.h"
#include "rt/runtime.h"
#include "tests/support/test_ca.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using qel::app::HttpProbe;
using qel::app::ProbeSpec;
using qel::app::TcpProbe;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";

enum class Kind { Tcp, Http, Https };
const char* kind_name(Kind k) {
  return k == Kind::Tcp ? "tcp" : k == Kind::Http ? "http" : "https";
}

struct Options {
  int endpoints = 20;
  int seconds = 30;
  int rounds = 5;
  int client_cpu = -1;
  int server_cpu = -1;
  bool curl_session_cache = false;
  std::vector<Kind> kinds{Kind::Tcp, Kind::Http, Kind::Https};
};

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- the servers (child process) ----

template <class Stream>
asio::awaitable<void> answer(Stream& stream) {
  std::string request;
  auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n",
                                                  kTuple);
  if (rec) co_return;
  auto [wec, w] = co_await asio::async_write(stream, asio::buffer(kResponse), kTuple);
  (void)n;
  (void)w;
  (void)wec;
}

asio::awaitable<void> serve_connection(tcp::socket socket, Kind kind, asio::ssl::context* tls) {
  if (kind == Kind::Http) {
    co_await answer(socket);
  } else if (kind == Kind::Https) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!hec) co_await answer(stream);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Kind kind, asio::ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), kind, tls),
                   asio::detached);
  }
}

[[noreturn]] void run_servers(const Options& o, int ports_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pin(o.server_cpu);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  const auto identity = qel::test::self_signed_identity({"svc.internal"});
  tls.use_certificate_chain(asio::buffer(identity.cert_pem));
  tls.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  std::vector<std::uint16_t> ports;
  for (Kind kind : {Kind::Tcp, Kind::Http, Kind::Https}) {
    for (int i = 0; i < o.endpoints; ++i) {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      acceptor.listen(1024);
      ports.push_back(acceptor.local_endpoint().port());
      asio::co_spawn(io, accept_loop(std::move(acceptor), kind, &tls), asio::detached);
    }
  }
  const auto bytes = ports.size() * sizeof(std::uint16_t);
  if (write(ports_fd, ports.data(), bytes) != static_cast<ssize_t>(bytes)) std::_Exit(1);
  close(ports_fd);
  io.run();
  std::_Exit(0);
}

// ---- measuring ----

// Samples the process's CPU and its attempt counter once a second, over one or more phases;
// the median of the windows' CPU per attempt.
class Sampler {
 public:
  std::atomic<long>& counter() { return attempts_; }
  std::size_t windows() const { return per_attempt_.size(); }

  void start() {
    last_cpu_ = cpu_seconds();
    last_attempts_ = attempts_.load();
  }
  void sample() {
    const double cpu = cpu_seconds();
    const long attempts = attempts_.load();
    if (attempts > last_attempts_) {
      per_attempt_.push_back((cpu - last_cpu_) / static_cast<double>(attempts - last_attempts_));
    }
    total_cpu_ += cpu - last_cpu_;
    total_attempts_ += attempts - last_attempts_;
    last_cpu_ = cpu;
    last_attempts_ = attempts;
  }
  // Over the windows from the `from`th on.
  double median_ms(std::size_t from = 0) const {
    if (per_attempt_.size() <= from) return 0;
    std::vector<double> sorted(per_attempt_.begin() + static_cast<long>(from), per_attempt_.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2] * 1e3;
  }
  double mean_ms() const {
    return total_attempts_ == 0 ? 0 : total_cpu_ / static_cast<double>(total_attempts_) * 1e3;
  }
  long attempts() const { return total_attempts_; }

 private:
  std::atomic<long> attempts_{0};
  double last_cpu_ = 0;
  long last_attempts_ = 0;
  std::vector<double> per_attempt_;
  double total_cpu_ = 0;
  long total_attempts_ = 0;
};


// Sleeps to the next whole second of the phase, sampling there; `seconds` samples.
template <class Between>
void sample_each_second(Sampler& sampler, int seconds, Between between) {
  const auto start = std::chrono::steady_clock::now();
  sampler.start();
  for (int s = 1; s <= seconds; ++s) {
    between(start + std::chrono::seconds(s));
    sampler.sample();
  }
}

// The prober's failed attempts, and the first one's text.
struct Failures {
  void add(const std::string& text) {
    std::lock_guard lock(mu);
    if (count++ == 0) first = text;
  }
  std::mutex mu;
  long count = 0;
  std::string first;
};

asio::awaitable<qel::Result<>> counted_check(const ProbeSpec& spec,
                                             const qel::app::ProbeContext& context,
                                             std::atomic<long>& attempts,
                                             Failures& failures) {
  auto result = co_await qel::app::run_probe_check(spec, context);
  // An attempt cut short when a phase ends drops its set: neither made nor failed.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return result;
  attempts.fetch_add(1);
  if (!result) failures.add(result.error().message());
  co_return result;
}

asio::awaitable<void> nothing() { co_return; }

void run_prober(qel::rt::Runtime& runtime, Kind kind, const std::vector<std::uint16_t>& ports,
                int seconds, Sampler& sampler, Failures& failures) {
  std::vector<ProbeSpec> specs;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ProbeSpec spec;
    spec.endpoint = "ep" + std::to_string(i);
    spec.interval = 1s;
    spec.timeout = 5s;
    if (kind == Kind::Tcp) {
      spec.kind = TcpProbe{ports[i]};
    } else {
      spec.kind = HttpProbe{ports[i], "/healthz", kind == Kind::Https};
    }
    specs.push_back(std::move(spec));
  }
  std::atomic<long>& attempts = sampler.counter();
  qel::app::ProbeCheck counting = [&](const ProbeSpec& spec, const qel::app::ProbeContext& ctx) {
    return counted_check(spec, ctx, attempts, failures);
  };
  qel::app::EndpointTransitionCallback callback = [](qel::app::EndpointTransition) {
    return nothing();
  };
  auto set = qel::app::spawn_probe_tasks(runtime.executor(), "bench", std::move(specs),
                                         qel::app::ProbeContext{}, callback, counting);
  // The first round (TLS client set-up, first connections) is not measured.
  std::this_thread::sleep_for(1500ms);
  sample_each_second(sampler, seconds, [](auto until) { std::this_thread::sleep_until(until); });
  set.reset();
  std::this_thread::sleep_for(200ms);
}

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Stops the transfer at the blank line that ends the head: the body is never read.
std::size_t stop_after_head(char* data, std::size_t size, std::size_t n, void*) {
  const std::size_t bytes = size * n;
  if (bytes == 2 && data[0] == '\r' && data[1] == '\n') return 0;
  return bytes;
}

void run_curl(Kind kind, const std::vector<std::uint16_t>& ports, int seconds,
              bool session_cache, Sampler& sampler, long& failures) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easy;
  for (auto port : ports) {
    CURL* e = curl_easy_init();
    const std::string url = std::string(kind == Kind::Https ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(port) + "/healthz";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, session_cache ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, stop_after_head);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ignore_body);
    if (kind == Kind::Tcp) curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    easy.push_back(e);
  }
  std::atomic<long>& attempts = sampler.counter();
  auto round = [&] {
    for (CURL* e : easy) curl_multi_add_handle(multi, e);
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      const bool ok = kind == Kind::Tcp ? m->data.result == CURLE_OK
                                        : (m->data.result == CURLE_OK ||
                                           m->data.result == CURLE_WRITE_ERROR) &&
                                              status == 200;
      if (!ok) ++failures;
    }
    for (CURL* e : easy) curl_multi_remove_handle(multi, e);
    attempts.fetch_add(static_cast<long>(easy.size()));
  };
  round();  // not measured, as the prober's first round
  sample_each_second(sampler, seconds, [&](auto until) {
    std::this_thread::sleep_until(until);
    round();
  });
  for (CURL* e : easy) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (a == "--endpoints") {
      o.endpoints = next();
    } else if (a == "--seconds") {
      o.seconds = next();
    } else if (a == "--rounds") {
      o.rounds = std::max(1, next());
    } else if (a == "--client-cpu") {
      o.client_cpu = next();
    } else if (a == "--server-cpu") {
      o.server_cpu = next();
    } else if (a == "--curl-session-cache") {
      o.curl_session_cache = true;
    } else if (a == "--kind" && i + 1 < argc) {
      const std::string k = argv[++i];
      if (k == "tcp") {
        o.kinds = {Kind::Tcp};
      } else if (k == "http") {
        o.kinds = {Kind::Http};
      } else if (k == "https") {
        o.kinds = {Kind::Https};
      } else {
        std::fprintf(stderr, "unknown kind %s\n", k.c_str());
        std::exit(2);
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    run_servers(o, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  std::vector<std::uint16_t> all(3 * static_cast<std::size_t>(o.endpoints));
  const auto bytes = all.size() * sizeof(std::uint16_t);
  if (read(pipe_fds[0], all.data(), bytes) != static_cast<ssize_t>(bytes)) return 1;
  close(pipe_fds[0]);

  pin(o.client_cpu);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("probe_bench: %d endpoints of each kind, %d s per side in %d rounds, client cpu %d, "
              "server cpu %d, curl %s (libcurl %s)\n",
              o.endpoints, o.seconds, o.rounds, o.client_cpu, o.server_cpu,
              o.curl_session_cache ? "resuming TLS sessions" : "full TLS handshakes",
              curl_version_info(CURLVERSION_NOW)->version);
  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%-6s %10s %10s %10s %12s %6s %10s %9s\n", "kind", "attempts", "prober ms",
              "curl ms", "(means)", "ratio", "(rounds)", "failures");
  qel::rt::Runtime runtime(2);
  for (Kind kind : o.kinds) {
    const auto index = static_cast<std::size_t>(kind) * static_cast<std::size_t>(o.endpoints);
    const std::vector<std::uint16_t> ports(all.begin() + static_cast<long>(index),
                                           all.begin() + static_cast<long>(index) + o.endpoints);
    // The two sides take turns, so a change in the machine's load falls on both alike.
    Sampler ours;
    Sampler theirs;
    Failures our_failures;
    long their_failures = 0;
    std::vector<double> ratios;
    const int seconds = std::max(1, o.seconds / o.rounds);
    for (int r = 0; r < o.rounds; ++r) {
      const auto our_from = ours.windows();
      const auto their_from = theirs.windows();
      run_prober(runtime, kind, ports, seconds, ours, our_failures);
      run_curl(kind, ports, seconds, o.curl_session_cache, theirs, their_failures);
      ratios.push_back(ours.median_ms(our_from) / theirs.median_ms(their_from));
    }
    std::sort(ratios.begin(), ratios.end());
    char means[32];
    std::snprintf(means, sizeof means, "%.3f/%.3f", ours.mean_ms(), theirs.mean_ms());
    char spread[32];
    std::snprintf(spread, sizeof spread, "%.2f-%.2f", ratios.front(), ratios.back());
    std::printf("%-6s %10ld %10.3f %10.3f %12s %6.2f %10s %4ld/%-4ld\n", kind_name(kind),
                ours.attempts(), ours.median_ms(), theirs.median_ms(), means,
                ours.median_ms() / theirs.median_ms(), spread, our_failures.count,
                their_failures);
    if (our_failures.count > 0) std::printf("  first prober failure: %s\n", our_failures.first.c_str());
    std::fflush(stdout);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  std::printf("ms: CPU per attempt, median of one-second windows; ratio = prober / curl; "
              "(rounds): lowest and highest ratio of one round\n");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  curl_global_cleanup();
  return 0;
}
