// DNS over TCP load for bench/dns_bench.sh: many clients with a few queries per connection, or
// one client pipelining, against one server, with every answer read and checked.
//   dns_tcp_load --port P --queries FILE [--address 127.0.0.1] [--seconds 5] [--threads 1]
//                [--clients 64] [--per-connection 4] [--window 1] [--timeout-ms 2000]
// Each client keeps one connection at a time: it sends up to `window` queries ahead (2-byte
// length prefix, the file's lines in turn, RD set, no EDNS), reads every answer, and after
// `per-connection` answers closes and connects again (0: never). Clients are spread over the
// threads, each an epoll loop.
// Every answer is checked whole: the length prefix frames exactly one message, its id is one of
// the connection's outstanding queries, QR set and TC clear, the question is the query's, every
// record of every section parses to the end of the message with no byte left over, and the
// rcode is the one the file expects (third column: NOERROR by default, NXDOMAIN, ...) with at
// least one answer record for NOERROR. The first bad answer is described on stderr.
// A connection the server closes after answering some of its queries is opened again, and the
// queries it left unanswered are counted apart (a server may limit queries per connection).
// Output, one line: qps, connections/s (connections that got all their answers), latency
// percentiles in microseconds from a query's send to its answer, and the counts of answers,
// bad answers, timeouts, failed connections, connections the server closed and the queries they
// left unanswered. The exit status is 1 when any answer was bad or timed out, or a connection
// failed before its first answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string queries;
  double seconds = 5;
  int threads = 1;
  int clients = 64;
  int per_connection = 4;
  int window = 1;
  int timeout_ms = 2000;
};

struct QueryTemplate {
  std::string name;  // lowercase, without the trailing dot
  std::uint16_t type = 0;
  int rcode = 0;
  std::vector<std::uint8_t> wire;  // the message with id 0, without the length prefix
};

std::optional<std::uint16_t> type_code(const std::string& t) {
  static const std::pair<const char*, std::uint16_t> kTypes[] = {
      {"A", 1},   {"NS", 2},   {"CNAME", 5}, {"SOA", 6},   {"PTR", 12},
      {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"ANY", 255}};
  for (const auto& [n, c] : kTypes)
    if (t == n) return c;
  return std::nullopt;
}

std::optional<int> rcode_code(const std::string& r) {
  static const char* kCodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  for (int i = 0; i < 6; ++i)
    if (r == kCodes[i]) return i;
  return std::nullopt;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::optional<QueryTemplate> make_query(const std::string& line) {
  std::istringstream in(line);
  std::string name, type, rcode = "NOERROR";
  if (!(in >> name >> type)) return std::nullopt;
  in >> rcode;
  QueryTemplate q;
  q.name = lower(name);
  if (!q.name.empty() && q.name.back() == '.') q.name.pop_back();
  auto t = type_code(type);
  auto r = rcode_code(rcode);
  if (!t || !r) return std::nullopt;
  q.type = *t;
  q.rcode = *r;
  q.wire = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // RD, one question
  std::size_t start = 0;
  while (start < q.name.size()) {
    auto dot = q.name.find('.', start);
    if (dot == std::string::npos) dot = q.name.size();
    const auto len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q.wire.push_back(static_cast<std::uint8_t>(len));
    q.wire.insert(q.wire.end(), q.name.begin() + static_cast<long>(start), q.name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.wire.push_back(0);
  q.wire.push_back(static_cast<std::uint8_t>(q.type >> 8));
  q.wire.push_back(static_cast<std::uint8_t>(q.type));
  q.wire.push_back(0);
  q.wire.push_back(1);  // IN
  return q;
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads the name at `pos` (following compression pointers, which must point backwards),
// leaving `pos` after it in the message; false when it runs out of the message or loops.
bool read_name(const std::uint8_t* m, std::size_t len, std::size_t& pos, std::string* out) {
  std::size_t at = pos;
  bool jumped = false;
  int hops = 0;
  std::size_t total = 0;
  while (true) {
    if (at >= len) return false;
    const std::uint8_t l = m[at];
    if ((l & 0xc0) == 0xc0) {
      if (at + 1 >= len || ++hops > 64) return false;
      const std::size_t target = ((l & 0x3f) << 8) | m[at + 1];
      if (target >= at) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((l & 0xc0) != 0) return false;
    if (l == 0) {
      if (!jumped) pos = at + 1;
      return total <= 255;
    }
    if (at + 1 + l > len) return false;
    if (out) {
      if (!out->empty()) out->push_back('.');
      for (std::size_t i = 0; i < l; ++i)
        out->push_back(static_cast<char>(std::tolower(m[at + 1 + i])));
    }
    total += l + 1;
    at += 1 + l;
  }
}

// Why the answer `m` to `q` is not a complete, expected one; empty when it is.
std::string check_answer(const std::uint8_t* m, std::size_t len, const QueryTemplate& q) {
  if (len < 12) return "shorter than a header";
  if ((m[2] & 0x80) == 0) return "QR clear";
  if ((m[2] & 0x02) != 0) return "TC set over TCP";
  const int rcode = m[3] & 0x0f;
  if (rcode != q.rcode) return "rcode " + std::to_string(rcode) + ", expected " + std::to_string(q.rcode);
  if (get16(m + 4) != 1) return "question count " + std::to_string(get16(m + 4));
  std::size_t pos = 12;
  std::string qname;
  if (!read_name(m, len, pos, &qname) || pos + 4 > len) return "question cut short";
  if (qname != q.name) return "question for " + qname;
  if (get16(m + pos) != q.type || get16(m + pos + 2) != 1) return "question type or class differs";
  pos += 4;
  const std::size_t an = get16(m + 6);
  const std::size_t records = an + get16(m + 8) + get16(m + 10);
  for (std::size_t i = 0; i < records; ++i) {
    if (!read_name(m, len, pos, nullptr) || pos + 10 > len) return "record " + std::to_string(i) + " cut short";
    const std::size_t rdlen = get16(m + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return "record " + std::to_string(i) + " data cut short";
    pos += rdlen;
  }
  if (pos != len) return std::to_string(len - pos) + " bytes after the last record";
  if (q.rcode == 0 && an == 0) return "no answer records";
  return {};
}

struct Outstanding {
  std::uint16_t id = 0;
  std::uint32_t query = 0;
  Clock::time_point sent;
  bool used = false;
};

struct Client {
  int fd = -1;
  bool connected = false;
  std::vector<Outstanding> slots;  // `window` of them
  int in_flight = 0;
  int sent_on_conn = 0;
  int answered_on_conn = 0;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  std::size_t out_done = 0;
  std::uint16_t next_id = 0;
  bool writing = false;  // EPOLLOUT in the epoll set
};

struct Totals {
  std::uint64_t answers = 0, bad = 0, timeouts = 0, failed_connections = 0, connections = 0;
  std::uint64_t server_closes = 0, dropped_at_close = 0;
  std::vector<std::uint32_t> latency_us;
  std::string first_bad;
};

class Worker {
 public:
  Worker(const Options& o, const std::vector<QueryTemplate>& queries, const sockaddr_in& to, int clients,
         std::uint32_t seed)
      : o_(o), queries_(queries), to_(to), clients_(static_cast<std::size_t>(clients)), next_query_(seed) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].slots.resize(static_cast<std::size_t>(o.window));
      clients_[i].next_id = static_cast<std::uint16_t>(seed * 7919 + i * 613);
    }
  }

  Totals run(Clock::time_point start, Clock::time_point end) {
    start_ = start;
    end_ = end;
    ep_ = ::epoll_create1(0);
    for (auto& c : clients_) open(c);
    std::vector<epoll_event> events(256);
    auto next_scan = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < end_) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const auto& e = events[static_cast<std::size_t>(i)];
        on_event(clients_[e.data.u64], e.events);
      }
      if (Clock::now() >= next_scan) {
        expire();
        next_scan = Clock::now() + std::chrono::milliseconds(100);
      }
    }
    for (auto& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
    return std::move(totals_);
  }

 private:
  bool counting(Clock::time_point t) const { return t >= start_ && t < end_; }
  std::uint64_t index(const Client& c) const { return static_cast<std::uint64_t>(&c - clients_.data()); }

  void open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.connected = false;
    c.in_flight = 0;
    c.sent_on_conn = 0;
    c.answered_on_conn = 0;
    c.in.clear();
    c.out.clear();
    c.out_done = 0;
    for (auto& s : c.slots) s.used = false;
    const int r = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    if (r != 0 && errno != EINPROGRESS) {
      // Out of ports or refused: counted, and tried again at the next scan.
      if (counting(Clock::now())) ++totals_.failed_connections;
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = index(c);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.writing = true;
  }

  void reopen(Client& c) {
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    open(c);
  }

  void fail(Client& c, const std::string& why) {
    if (counting(Clock::now())) {
      ++totals_.failed_connections;
      if (c.in_flight > 0) totals_.timeouts += static_cast<std::uint64_t>(c.in_flight);
      if (totals_.first_bad.empty()) totals_.first_bad = why;
    }
    reopen(c);
  }

  // A server may end a connection after answering some of its queries (dnsmasq after 100): the
  // client connects again, as a real one does, and counts what was left unanswered. Before the
  // first answer, it is a failure.
  void closed_by_server(Client& c, const std::string& why) {
    if (c.answered_on_conn == 0) return fail(c, why);
    if (counting(Clock::now())) {
      ++totals_.server_closes;
      totals_.dropped_at_close += static_cast<std::uint64_t>(c.in_flight);
    }
    reopen(c);
  }

  void fill(Client& c) {
    const auto now = Clock::now();
    while (c.in_flight < o_.window && (o_.per_connection == 0 || c.sent_on_conn < o_.per_connection)) {
      auto slot = std::find_if(c.slots.begin(), c.slots.end(), [](const Outstanding& s) { return !s.used; });
      const auto qi = next_query_++ % queries_.size();
      const auto& q = queries_[qi];
      const std::uint16_t id = c.next_id++;
      *slot = Outstanding{id, static_cast<std::uint32_t>(qi), now, true};
      c.out.push_back(static_cast<std::uint8_t>(q.wire.size() >> 8));
      c.out.push_back(static_cast<std::uint8_t>(q.wire.size()));
      const auto at = c.out.size();
      c.out.insert(c.out.end(), q.wire.begin(), q.wire.end());
      c.out[at] = static_cast<std::uint8_t>(id >> 8);
      c.out[at + 1] = static_cast<std::uint8_t>(id);
      ++c.in_flight;
      ++c.sent_on_conn;
    }
  }

  bool flush(Client& c) {
    while (c.out_done < c.out.size()) {
      const auto n = ::send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        return false;
      }
      c.out_done += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_done = 0;
    return true;
  }

  void on_event(Client& c, std::uint32_t ev) {
    if (c.fd < 0) return;
    if (!c.connected) {
      if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(c, std::string("connect: ") + std::strerror(err));
      c.connected = true;
      epoll_event mod{};
      mod.events = EPOLLIN;
      mod.data.u64 = index(c);
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &mod);
      c.writing = false;
      fill(c);
      if (!flush(c)) return closed_by_server(c, std::string("send: ") + std::strerror(errno));
      return want_write(c);
    }
    if (ev & EPOLLOUT) {
      if (!flush(c)) return closed_by_server(c, std::string("send: ") + std::strerror(errno));
      want_write(c);
    }
    if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_answers(c);
  }

  void want_write(Client& c) {
    const bool pending = c.out_done < c.out.size();
    epoll_event mod{};
    mod.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
    mod.data.u64 = index(c);
    if (pending != c.writing) {
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &mod);
      c.writing = pending;
    }
  }

  void read_answers(Client& c) {
    std::uint8_t buf[65536];
    while (true) {
      const auto n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return closed_by_server(c, "server closed the connection without answering");
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return closed_by_server(c, std::string("receive: ") + std::strerror(errno));
      }
      c.in.insert(c.in.end(), buf, buf + n);
      if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    std::size_t pos = 0;
    const auto now = Clock::now();
    while (c.in.size() - pos >= 2) {
      const std::size_t len = get16(c.in.data() + pos);
      if (c.in.size() - pos - 2 < len) break;
      const std::uint8_t* m = c.in.data() + pos + 2;
      pos += 2 + len;
      std::string why;
      Outstanding* slot = nullptr;
      if (len < 12) {
        why = "answer shorter than a header";
      } else {
        const std::uint16_t id = get16(m);
        for (auto& s : c.slots)
          if (s.used && s.id == id) slot = &s;
        if (!slot) why = "answer with an id not asked for";
        else why = check_answer(m, len, queries_[slot->query]);
      }
      if (slot) {
        slot->used = false;
        --c.in_flight;
        ++c.answered_on_conn;
      }
      if (!counting(now)) continue;
      if (!why.empty()) {
        ++totals_.bad;
        if (totals_.first_bad.empty()) {
          totals_.first_bad = why;
          if (slot) totals_.first_bad += " (" + queries_[slot->query].name + ")";
        }
        continue;
      }
      ++totals_.answers;
      totals_.latency_us.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - slot->sent).count()));
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(pos));
    if (o_.per_connection > 0 && c.answered_on_conn >= o_.per_connection && c.in_flight == 0) {
      if (counting(now)) ++totals_.connections;
      return reopen(c);
    }
    fill(c);
    if (!flush(c)) return closed_by_server(c, std::string("send: ") + std::strerror(errno));
    want_write(c);
  }

  // Connections whose oldest query waited past the timeout, and clients left without one.
  void expire() {
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(o_.timeout_ms);
    for (auto& c : clients_) {
      if (c.fd < 0) {
        open(c);
        continue;
      }
      for (const auto& s : c.slots) {
        if (s.used && now - s.sent > limit) {
          fail(c, "no answer within the timeout");
          break;
        }
      }
    }
  }

  const Options& o_;
  const std::vector<QueryTemplate>& queries_;
  sockaddr_in to_;
  std::vector<Client> clients_;
  std::size_t next_query_;
  int ep_ = -1;
  Clock::time_point start_, end_;
  Totals totals_;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "dns_tcp_load: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--address") o.address = v;
    else if (a == "--port") o.port = std::atoi(v.c_str());
    else if (a == "--queries") o.queries = v;
    else if (a == "--seconds") o.seconds = std::atof(v.c_str());
    else if (a == "--threads") o.threads = std::atoi(v.c_str());
    else if (a == "--clients") o.clients = std::atoi(v.c_str());
    else if (a == "--per-connection") o.per_connection = std::atoi(v.c_str());
    else if (a == "--window") o.window = std::atoi(v.c_str());
    else if (a == "--timeout-ms") o.timeout_ms = std::atoi(v.c_str());
    else usage(("unknown option " + a).c_str());
  }
  if (o.port <= 0 || o.port > 65535) usage("--port is required");
  if (o.queries.empty()) usage("--queries is required");
  if (o.threads < 1 || o.clients < o.threads || o.window < 1 || o.window > 4096 || o.per_connection < 0 ||
      o.seconds <= 0)
    usage("need threads >= 1, clients >= threads, 1 <= window <= 4096, per-connection >= 0, seconds > 0");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<QueryTemplate> queries;
  std::ifstream file(o.queries);
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto q = make_query(line);
    if (!q) usage(("cannot read query line: " + line).c_str());
    queries.push_back(std::move(*q));
  }
  if (queries.empty()) usage("no queries");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.address.c_str(), &to.sin_addr) != 1) usage("--address is not an IPv4 address");

  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Totals> results(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    const int n = o.clients / o.threads + (t < o.clients % o.threads ? 1 : 0);
    threads.emplace_back([&, t, n] {
      Worker w(o, queries, to, n, static_cast<std::uint32_t>(t * 131));
      results[static_cast<std::size_t>(t)] = w.run(start, end);
    });
  }
  for (auto& th : threads) th.join();

  Totals all;
  for (auto& r : results) {
    all.answers += r.answers;
    all.bad += r.bad;
    all.timeouts += r.timeouts;
    all.failed_connections += r.failed_connections;
    all.connections += r.connections;
    all.server_closes += r.server_closes;
    all.dropped_at_close += r.dropped_at_close;
    all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    if (all.first_bad.empty()) all.first_bad = r.first_bad;
  }
  std::sort(all.latency_us.begin(), all.latency_us.end());
  auto pct = [&](double p) -> std::uint32_t {
    if (all.latency_us.empty()) return 0;
    return all.latency_us[std::min(all.latency_us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.latency_us.size())))];
  };
  std::printf("qps %.0f connections/s %.0f p50 %u p90 %u p99 %u answers %llu bad %llu timeouts %llu "
              "failed-connections %llu server-closes %llu unanswered-at-close %llu\n",
              static_cast<double>(all.answers) / o.seconds, static_cast<double>(all.connections) / o.seconds,
              pct(0.5), pct(0.9), pct(0.99), static_cast<unsigned long long>(all.answers),
              static_cast<unsigned long long>(all.bad), static_cast<unsigned long long>(all.timeouts),
              static_cast<unsigned long long>(all.failed_connections),
              static_cast<unsigned long long>(all.server_closes),
              static_cast<unsigned long long>(all.dropped_at_close));
  if (!all.first_bad.empty()) std::fprintf(stderr, "dns_tcp_load: first problem: %s\n", all.first_bad.c_str());
  return (all.bad > 0 || all.timeouts > 0 || all.answers == 0) ? 1 : 0;
}
