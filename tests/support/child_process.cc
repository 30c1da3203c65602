/*
 * Runs programs for tests, either to completion under a deadline or in the background with output
 * that can be watched as it arrives. Both ways prepare the argument and environment arrays first,
 * then fork, point the child's standard streams at pipes and exec. The parent polls the output
 * pipes together, so a child that fills one while the other is idle does not stall. In the
 * background case a reader thread does this, sharing the text with the waiting methods under one
 * mutex.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace qel::test {
namespace {

// Close-on-exec keeps the original pipe ends out of the new program. Otherwise a child would hold
// the write end of its own stdin and never see end of file. The copies dup2 makes onto 0, 1 and 2
// do not carry the flag, so they survive the exec.
void set_cloexec_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// The argument and environment arrays of a child, built before fork so that the child
// itself only makes async-signal-safe calls.
class ExecImage {
 public:
  ExecImage(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& env_changes,
            const std::optional<std::filesystem::path>& cwd)
      : args_(argv), cwd_(cwd ? cwd->string() : std::string()) {
    // Starts from the parent's environment and applies the changes on top: a value sets or
    // replaces the variable, nullopt removes it. With A=1 and B=2 inherited, the changes {A:
    // nullopt, B: "3"} leave only B=3.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env_changes) {
      if (value) {
        env[key] = *value;
      } else {
        env.erase(key);
      }
    }
    for (const auto& [key, value] : env) env_strings_.push_back(key + "=" + value);
    // Pointers are taken only once the string vector is complete, since a later push_back could
    // reallocate it and leave them dangling.
    for (auto& e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (auto& a : args_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
  }

  // In the child: changes directory and executes with no signal blocked (a parent that takes
  // its signals with sigwait blocks them, and the mask would outlive the exec); exits 127 on
  // failure.
  [[noreturn]] void exec() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(127);
    ::execvpe(argp_[0], argp_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::string cwd_;
  std::vector<std::string> env_strings_;
  // These point into the strings above and end with the null pointer that exec requires, so the
  // strings must not change once the constructor is done.
  std::vector<char*> envp_;
  std::vector<char*> argp_;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  int in[2], out[2], err[2];
  set_cloexec_pipe(in);
  set_cloexec_pipe(out);
  set_cloexec_pipe(err);

  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  ExecImage image(argv, options.env, options.cwd);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    image.exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.stdin_data) {
    const std::string& data = *options.stdin_data;
    std::size_t done = 0;
    ::signal(SIGPIPE, SIG_IGN);
    // A pipe may accept only part of the data, so each write resumes at the offset reached. If the
    // child closes its stdin early, the write fails instead of raising SIGPIPE, and the rest is
    // dropped.
    while (done < data.size()) {
      ssize_t n = ::write(in[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Runs until both pipes reach end of file, not until the child exits, so output written just
  // before exit is still collected.
  while (open > 0) {
    // Recomputed on every pass, so the timeout bounds the whole loop and not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, where read returns 0 and the
      // pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only a timeout leaves pipes open here.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::filesystem::path agent_binary() {
  const char* bin = std::getenv("QEL_AGENT_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("QEL_AGENT_BIN is not set");
  return bin;
}

ProcessResult run_agent(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{agent_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

}  // namespace qel::test

namespace qel::test {

struct ChildProcess::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out, err;
  bool out_done = false, err_done = false;
  std::thread reader;
  std::optional<ProcessResult> result;

  // Waits until `stream` (out or err) contains `text`, or `done` says it was closed.
  bool wait_for(const std::string& stream, const bool& done, std::string_view text,
                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu);
    // The text is searched for again after the wait because the stream's end also wakes it: a
    // stream that closed without the text gives false at once, not after the full timeout.
    return cv.wait_for(lock, timeout,
                       [&] { return stream.find(text) != std::string::npos || done; }) &&
           stream.find(text) != std::string::npos;
  }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
    : impl_(std::make_unique<Impl>()) {
  int out[2], err[2];
  set_cloexec_pipe(out);
  set_cloexec_pipe(err);
  ExecImage image(argv, options.env, options.cwd);
  std::vector<int> inherit = options.inherit_fds;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : inherit) {
      // Descriptor flags belong to each process, so clearing close-on-exec here, after the fork,
      // leaves the parent's copy unchanged.
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    image.exec();
  }
  ::close(out[1]);
  ::close(err[1]);
  impl_->reader = std::thread([impl = impl_.get(), o = out[0], e = err[0]] {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        // Taken after the read, so the lock is held only while the shared text and flags change.
        std::lock_guard lock(impl->mu);
        if (r > 0) {
          (i == 0 ? impl->out : impl->err).append(buf, static_cast<std::size_t>(r));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          (i == 0 ? impl->out_done : impl->err_done) = true;
        }
        impl->cv.notify_all();
      }
    }
  });
}

ChildProcess::~ChildProcess() {
  if (!impl_->result) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (impl_->reader.joinable()) impl_->reader.join();
}

void ChildProcess::send_signal(int signal) { ::kill(pid_, signal); }

// Checks for exit every 5 ms. On timeout the child keeps running and wait can be called again.
// Once the child is reaped the result is cached, since its pid cannot be waited for a second time.
std::optional<ProcessResult> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (impl_->result) return impl_->result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The reader finishes at end of file on both pipes, so joining it first makes the copied output
  // complete.
  if (impl_->reader.joinable()) impl_->reader.join();
  ProcessResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  std::lock_guard lock(impl_->mu);
  result.out = impl_->out;
  result.err = impl_->err;
  impl_->result = result;
  return result;
}

std::string ChildProcess::out_so_far() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string ChildProcess::err_so_far() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

bool ChildProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
  return impl_->wait_for(impl_->out, impl_->out_done, text, timeout);
}

bool ChildProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
  return impl_->wait_for(impl_->err, impl_->err_done, text, timeout);
}

}  // namespace qel::test
