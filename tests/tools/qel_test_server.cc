// qel-test-server: the local test server of tests/support as a program, for running the agent
// by hand against it:
//
//   qel-test-server [--port N] [--heartbeat-secs N] [--node-id ID] [--app DIR]...
//                   [--resolver-state FILE] [--push-every MS] [--never-answer METHOD]...
//                   [--quiet] [--end-channels]
//
// Prints its URL, then one line per call it receives (one line per app and endpoint status
// report, with what it reports) and one per log record the agent streams up its channel
// (--quiet: only the URL). Every line begins with the local time of day of its event (a call's
// arrival, a log record's capture by the agent), so lines printed by different threads can be
// put in order with `sort -s -k1,1`. Runs until SIGINT or SIGTERM.
// --app DIR (repeatable) assigns the app in DIR: the directory is packaged with the package
// builder and pushed to a docker-registry started on a loopback port and reached through the
// server's own address, and every Connect's summary assigns the app, named after its
// directory, with each parameter at the "default" its configuration gives it.
// --resolver-state pushes the ResolverState in FILE (the message in protobuf's JSON form) on
// every channel the agent opens; --push-every pushes it again at that interval, its revision
// one higher each time. --never-answer METHOD (repeatable) never answers the calls of that
// unary method ("ResolveOrgName", "RegistryLogin"): each stays open until the agent cancels
// it. --end-channels ends every channel cleanly after the first frame
// the agent sends on it, so that the agent reopens channel after channel.
#include <signal.h>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "proto/agent.pb.h"
#include "tests/support/local_server.h"
#include "tests/support/registry/published_apps.h"

namespace {

using namespace std::chrono_literals;

bool parse_number(const char* text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), out);
  return ec == std::errc() && *end == '\0';
}

using Clock = std::chrono::system_clock;

// "HH:MM:SS.mmm" in local time, as the agent's console lines begin.
std::string time_of_day(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                     ms.count() % 1000);
}

// A log record's time: UTC, RFC 3339 with milliseconds ("2024-05-01T10:00:00.123Z").
std::optional<Clock::time_point> parse_record_time(const std::string& text) {
  std::tm utc{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return Clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(ms);
}

// One line on standard output, stamped with the time of its event; called from several threads.
void print_line(Clock::time_point at, std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::printf("%s %.*s\n", time_of_day(at).c_str(), static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// The line printed for one call: the method, or what an app or endpoint status report says.
std::string describe_call(const qel::test::ReceivedCall& call) {
  namespace v1 = qel::agent::v1;
  if (call.method == "ReportAppStatus") {
    const auto r = call.request_as<v1::ReportAppStatusRequest>();
    std::string line = fmt::format("report app {} {}", r.app(), r.status());
    if (!r.reason().empty()) line += " " + r.reason();
    if (r.exit_code() != 0) line += fmt::format(" (exit code {})", r.exit_code());
    if (!r.detail().empty()) line += ": " + r.detail();
    return line;
  }
  if (call.method == "ReportEndpointStatus") {
    const auto r = call.request_as<v1::ReportEndpointStatusRequest>();
    std::string line = fmt::format("report endpoint {} {} {}", r.app(), r.endpoint(), r.status());
    if (!r.reason().empty()) line += ": " + r.reason();
    return line;
  }
  if (call.method == "ResolveArtifact") {
    return "call ResolveArtifact " + call.request_as<v1::ResolveArtifactRequest>().reference();
  }
  if (call.method == "RegistryLogin") {
    return "call RegistryLogin " + call.request_as<v1::RegistryLoginRequest>().repository();
  }
  return "call " + call.method;
}

struct Pushes {
  std::optional<qel::agent::v1::ResolverState> state;
  std::chrono::milliseconds every{0};  // 0: only when a channel opens
};

// Pushes the state on `channel` now and then at the interval until the channel is over.
void push_states(std::shared_ptr<qel::test::ServerChannel> channel, Pushes pushes,
                 const std::atomic<bool>& stopping) {
  qel::agent::v1::ServerFrame frame;
  *frame.mutable_resolver_state() = *pushes.state;
  while (!stopping && channel->push(frame)) {
    if (pushes.every.count() == 0 || channel->wait_over(pushes.every)) break;
    auto* state = frame.mutable_resolver_state();
    state->set_revision(state->revision() + 1);
  }
}

// Reads every channel the agent opens, one after the other, and prints what it streams; ends
// each one after its first frame when `end_channels`.
void print_channels(qel::test::LocalServer& server, const Pushes& pushes, bool quiet,
                    bool end_channels, const std::atomic<bool>& stopping) {
  while (!stopping) {
    auto channel = server.grpc().next_channel(200ms);
    if (!channel) continue;
    std::thread pusher;
    if (pushes.state) pusher = std::thread(push_states, channel, pushes, std::cref(stopping));
    if (!quiet) print_line(Clock::now(), "channel opened");
    bool ended = false;
    while (!stopping) {
      auto frame = channel->read<qel::agent::v1::ClientFrame>(200ms);
      if (!frame) {
        if (channel->wait_over(0ms)) break;
        continue;
      }
      if (end_channels) {
        channel->finish(0);
        channel->wait_over();
        ended = true;
        break;
      }
      if (!frame->has_log_batch() || quiet) continue;
      for (const auto& r : frame->log_batch().records()) {
        std::string line = fmt::format("log {} {} {}", r.level(), r.target(), r.message());
        if (!r.fields_json().empty()) line += " " + r.fields_json();
        print_line(parse_record_time(r.time()).value_or(Clock::now()), line);
      }
    }
    if (!ended) channel->finish();
    if (pusher.joinable()) pusher.join();
    if (!quiet) print_line(Clock::now(), "channel closed");
  }
}

std::optional<qel::agent::v1::ResolverState> read_state(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  qel::agent::v1::ResolverState state;
  if (!in || !google::protobuf::util::JsonStringToMessage(text.str(), &state).ok()) {
    return std::nullopt;
  }
  return state;
}

namespace fs = std::filesystem;

// An app of --app, as the summary assigns it.
struct AssignedApp {
  std::string name;
  nlohmann::json params = nlohmann::json::object();
};

// The app's name: its directory's own ("samples/hello-web/" gives hello-web).
std::string app_name(const fs::path& dir) {
  fs::path clean = fs::absolute(dir).lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.filename().string();
}

// A registry repository component for the name: lower case, every other character than a
// letter or digit a "-", none at either end.
std::string repository_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += keep ? c : '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "app";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// The parameters the summary gives the app: each property's "default" in its configuration, as
// text (a string as it stands, any other value in its JSON form).
nlohmann::json default_params(const std::string& config) {
  nlohmann::json params = nlohmann::json::object();
  const auto document = nlohmann::json::parse(config, nullptr, false);
  if (!document.is_object()) return params;
  const auto schema = document.find("params");
  if (schema == document.end() || !schema->is_object()) return params;
  const auto properties = schema->find("properties");
  if (properties == schema->end() || !properties->is_object()) return params;
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object() || !property.contains("default")) continue;
    const auto& value = property["default"];
    params[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return params;
}

// Packages and pushes the app in `dir`; what the summary assigns, or the failure's text.
std::optional<AssignedApp> publish_app(qel::test::PublishedApps& apps, const fs::path& dir) {
  AssignedApp app{.name = app_name(dir)};
  const std::string repository = repository_name(app.name);
  auto package = apps.publish_dir(app.name, repository, "latest", dir);
  if (!package) {
    std::fprintf(stderr, "qel-test-server: --app %s: %s\n", dir.c_str(),
                 package.error().message().c_str());
    return std::nullopt;
  }
  app.params = default_params(package->config);
  print_line(Clock::now(), fmt::format("app {} from {} pushed as apps/{}@{}", app.name,
                                       dir.string(), repository, package->manifest_digest));
  return app;
}

std::string summary_json(const std::string& node_id, const std::vector<AssignedApp>& apps) {
  nlohmann::json assigned = nlohmann::json::array();
  for (const auto& app : apps) assigned.push_back({{"name", app.name}, {"params", app.params}});
  return nlohmann::json{
      {"version", 1}, {"pool", "local"}, {"node_name", node_id}, {"apps", std::move(assigned)}}
      .dump();
}

// Prints every enrollment and call received since the last round, each at its arrival time.
class CallPrinter {
 public:
  explicit CallPrinter(qel::test::LocalServer& server) : server_(server) {}

  void print_new() {
    const auto requests = server_.http().requests();
    for (; requests_seen_ < requests.size(); ++requests_seen_) {
      const auto& r = requests[requests_seen_];
      if (r.target == "/api/agent/connect") print_line(r.received_at, "enroll POST " + r.target);
    }
    const auto calls = server_.grpc().calls();
    for (; calls_seen_ < calls.size(); ++calls_seen_) {
      print_line(calls[calls_seen_].received_at, describe_call(calls[calls_seen_]));
    }
  }

 private:
  qel::test::LocalServer& server_;
  std::size_t requests_seen_ = 0;
  std::size_t calls_seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  qel::test::LocalServerOptions options;
  Pushes pushes;
  std::vector<std::string> never_answer;
  bool quiet = false;
  bool end_channels = false;
  std::vector<fs::path> app_dirs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::uint64_t n = 0;
    bool has_value = i + 1 < argc;
    if (arg == "--end-channels") {
      end_channels = true;
      continue;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg == "--resolver-state" && has_value) {
      pushes.state = read_state(argv[i + 1]);
      if (!pushes.state) {
        std::fprintf(stderr, "qel-test-server: %s is no ResolverState in JSON form\n", argv[i + 1]);
        return 2;
      }
    } else if (arg == "--push-every" && has_value && parse_number(argv[i + 1], n)) {
      pushes.every = std::chrono::milliseconds(n);
    } else if (arg == "--port" && has_value && parse_number(argv[i + 1], n) && n < 65536) {
      options.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--heartbeat-secs" && has_value && parse_number(argv[i + 1], n)) {
      options.heartbeat_secs = n;
    } else if (arg == "--node-id" && has_value) {
      options.node_id = argv[i + 1];
    } else if (arg == "--app" && has_value) {
      app_dirs.emplace_back(argv[i + 1]);
    } else if (arg == "--never-answer" && has_value) {
      never_answer.emplace_back(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: qel-test-server [--port N] [--heartbeat-secs N] [--node-id ID]\n"
                   "         [--app DIR]... [--resolver-state FILE] [--push-every MS]\n"
                   "         [--never-answer METHOD]... [--quiet] [--end-channels]\n");
      return 2;
    }
    ++i;
  }

  // The registry client's HTTP library is set up before any thread starts.
  if (!app_dirs.empty() && !qel::http::init_http_library()) {
    std::fprintf(stderr, "qel-test-server: the HTTP library did not initialise\n");
    return 1;
  }
  // Taken by sigwait below; blocked before any thread starts so that none of them gets it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<qel::test::PublishedApps> published;
  std::vector<AssignedApp> assigned;
  if (!app_dirs.empty()) {
    try {
      published = std::make_unique<qel::test::PublishedApps>();
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "qel-test-server: --app needs docker-registry (scripts/install-deps installs "
                   "it): %s\n",
                   e.what());
      return 1;
    }
    std::set<std::string> names;
    for (const auto& dir : app_dirs) {
      auto app = publish_app(*published, dir);
      if (!app) return 1;
      if (!names.insert(app->name).second) {
        std::fprintf(stderr, "qel-test-server: two --app directories are named %s\n",
                     app->name.c_str());
        return 2;
      }
      assigned.push_back(std::move(*app));
    }
    options.registry_port = published->port();
  }

  qel::test::LocalServer server(options);
  if (published) {
    published->serve(server.grpc());
    server.set_summary(summary_json(options.node_id, assigned));
  }
  for (const auto& method : never_answer) {
    server.grpc().on(method,
                     [](const qel::test::ReceivedCall&) { return qel::test::Reply::never(); });
  }
  print_line(Clock::now(), fmt::format("qel-test-server listening on {} (tunnel {})", server.url(),
                                       server.tunnel_url()));

  std::atomic<bool> stopping{false};
  std::thread channels([&] { print_channels(server, pushes, quiet, end_channels, stopping); });
  std::thread calls([&] {
    CallPrinter printer(server);
    while (!stopping) {
      if (!quiet) printer.print_new();
      std::this_thread::sleep_for(100ms);
    }
    if (!quiet) printer.print_new();
  });

  int signal = 0;
  sigwait(&stop, &signal);
  stopping = true;
  calls.join();
  channels.join();
  return 0;
}
