#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"
#include "platform/procfs.h"

extern char** environ;

namespace platform {
namespace {

// "no such file or directory": the C library's text with a lower-case start.
std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

using base::Fd;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signals one process of a tree after checking, through a pidfd, that it is still
// the process seen in the scan (same start time), so a reused pid is never hit.
void SignalChecked(pid_t pid, uint64_t start_time, int sig) {
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return;  // gone
    auto info = ReadProcessStat(pid);
    if (info && info->start_time == start_time) ::kill(pid, sig);
    return;
  }
  auto info = ReadProcessStat(pid);
  if (info && info->start_time == start_time) {
    ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  }
  ::close(fd);
}

bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The live members of a tree: the root (when it is still the process it was), its
// process group, every process already known (same start time), and all their
// descendants through parent links.
class TreeScanner {
 public:
  TreeScanner(pid_t root, std::optional<uint64_t> root_start) : root_(root), root_start_(root_start) {}

  std::map<pid_t, uint64_t> Scan() {
    std::map<pid_t, ProcessInfo> all;
    for (auto& p : ListProcessStats()) all.emplace(p.pid, std::move(p));
    std::map<pid_t, uint64_t> tree;
    std::vector<pid_t> queue;
    auto add = [&](const ProcessInfo& p) {
      if (p.pid == self_ || Ended(p.state)) return;
      if (tree.emplace(p.pid, p.start_time).second) queue.push_back(p.pid);
    };
    auto root_it = all.find(root_);
    bool root_same = false;
    if (root_it != all.end()) {
      if (!root_start_) root_start_ = root_it->second.start_time;
      root_same = root_it->second.start_time == *root_start_;
    }
    // The group can only still carry the root's pid as its id when the root is
    // the same process or gone (a pid is not reused while it names a group).
    bool group_ours = root_same || root_it == all.end();
    if (root_same) add(root_it->second);
    for (const auto& [pid, p] : all) {
      if (group_ours && p.pgid == root_) add(p);
      auto k = known_.find(pid);
      if (k != known_.end() && k->second == p.start_time) add(p);
    }
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, p] : all) children.emplace(p.ppid, pid);
    while (!queue.empty()) {
      pid_t parent = queue.back();
      queue.pop_back();
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) add(all.at(it->second));
    }
    for (const auto& t : tree) known_.insert(t);
    return tree;
  }

 private:
  pid_t root_;
  std::optional<uint64_t> root_start_;
  pid_t self_ = ::getpid();
  std::map<pid_t, uint64_t> known_;
};

void KillTreeImpl(pid_t pid, std::optional<uint64_t> start_time, std::chrono::nanoseconds grace) {
  if (pid <= 0) return;
  TreeScanner scanner(pid, start_time);
  if (grace > std::chrono::nanoseconds::zero()) {
    std::set<pid_t> termed;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      auto tree = scanner.Scan();
      if (tree.empty()) return;
      for (const auto& [p, start] : tree) {
        if (termed.insert(p).second) SignalChecked(p, start, SIGTERM);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Stop every member first so none can fork behind the scan, then kill them all.
  std::map<pid_t, uint64_t> stopped;
  for (int round = 0; round < 100; ++round) {
    bool fresh = false;
    for (const auto& [p, start] : scanner.Scan()) {
      if (stopped.emplace(p, start).second) {
        SignalChecked(p, start, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  for (const auto& [p, start] : stopped) SignalChecked(p, start, SIGKILL);
}

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// What the child needs, prepared before fork so the child only makes system calls.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  bool die_with_parent = false;
  Fd child_in, child_out, child_err;  // -1: inherit
  Fd parent_out;                      // read end of the tail pipe
};

struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 set-up
  int err;
};

[[noreturn]] void ChildFail(int report_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t n = ::write(report_fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void ChildMain(const ChildPlan& plan, char* const* argv, char* const* envp, int report_fd,
                            pid_t parent) {
  // Signal dispositions back to their defaults, then unblock (all were blocked around fork).
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(s, &sa, nullptr);
  }
  ::setpgid(0, 0);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report_fd, 3);
    // The parent may have died before the request took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  int src[3] = {plan.child_in.get(), plan.child_out.get(), plan.child_err.get()};
  // Move sources off 0..2 first so one dup2 cannot clobber another's source.
  if (report_fd < 3) {
    report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0) ::_exit(127);
  }
  for (int& fd : src) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) ChildFail(report_fd, 3);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) ChildFail(report_fd, 3);
  }
  // No other descriptor of this process reaches the program.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) ChildFail(report_fd, 1);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path.c_str(), argv, envp);
  ChildFail(report_fd, 2);
}

}  // namespace

// ---- TailBuffer

TailBuffer::TailBuffer(size_t max, std::vector<std::string> drop) : max_(max), drop_(std::move(drop)), ring_(max) {}

void TailBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (max_ == 0) return;
  if (drop_.empty()) {
    KeepLocked(data);
    return;
  }
  while (!data.empty()) {
    size_t nl = data.find('\n');
    size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
    line_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (nl == std::string_view::npos && line_.size() < max_) break;
    bool dropped = false;
    for (const auto& d : drop_) dropped = dropped || line_.find(d) != std::string::npos;
    if (!dropped) KeepLocked(line_);
    line_.clear();
  }
}

void TailBuffer::KeepLocked(std::string_view data) {
  if (data.size() >= max_) {
    data = data.substr(data.size() - max_);
    std::copy(data.begin(), data.end(), ring_.begin());
    start_ = 0;
    size_ = max_;
    return;
  }
  for (char c : data) {
    size_t end = (start_ + size_) % max_;
    ring_[end] = c;
    if (size_ < max_) {
      ++size_;
    } else {
      start_ = (start_ + 1) % max_;
    }
  }
}

std::string TailBuffer::Contents() const {
  std::lock_guard lk(mu_);
  std::string out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(ring_[(start_ + i) % max_]);
  if (!line_.empty()) {
    out += line_;
    if (out.size() > max_) out.erase(0, out.size() - max_);
  }
  return out;
}

// ---- ExitStatus

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* d = ::sigdescr_np(signal);
    return base::StrCat("signal: ", d != nullptr ? base::ToLower(d) : base::StrCat("signal ", signal));
  }
  return base::StrCat("exit status ", code);
}

// ---- Process

struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  uint64_t start_time = 0;
  bool reaped = false;  // the pid is released: never signal it again
  bool done = false;    // reaped and the output it wrote is in the tail
  ExitStatus status;
  std::shared_ptr<TailBuffer> tail;
  Fd stdin_w;  // guarded by mu
};

namespace {

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

void ReadAvailable(int fd, TailBuffer& tail, bool* eof) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      tail.Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) *eof = true;
    return;
  }
}

// The thread that forks the child and then watches it until it has ended and its
// output is read. Forking here matters for die_with_parent: the kernel's parent-death
// signal follows the forking thread, and this one lives exactly as long as the child.
void Monitor(std::shared_ptr<Process::State> state, ChildPlan plan, std::promise<base::Status> started) {
  std::vector<char*> argv, envp;
  for (auto& a : plan.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : plan.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    started.set_value(base::Err(base::StrCat("start: pipe: ", ErrnoText(errno))));
    return;
  }
  Fd report_r(report[0]), report_w(report[1]);
  pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) ChildMain(plan, argv.data(), envp.data(), report_w.get(), parent);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    started.set_value(base::Err(base::StrCat("fork/exec ", plan.path, ": ", ErrnoText(fork_err))));
    return;
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  report_w.Reset();
  plan.child_in.Reset();
  plan.child_out.Reset();
  plan.child_err.Reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_r.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string what = failure.stage == 1   ? base::StrCat("chdir ", plan.dir)
                       : failure.stage == 2 ? base::StrCat("fork/exec ", plan.path)
                                            : base::StrCat("start ", plan.path);
    started.set_value(base::Err(base::StrCat(what, ": ", ErrnoText(failure.err))));
    return;
  }
  Fd pidfd(PidfdOpen(pid));
  {
    std::lock_guard lk(state->mu);
    state->pid = pid;
    if (auto info = ReadProcessStat(pid)) state->start_time = info->start_time;
  }
  started.set_value(base::Ok());

  Fd out = std::move(plan.parent_out);
  bool eof = !out.valid();
  auto reap = [&]() -> bool {
    std::lock_guard lk(state->mu);
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    state->reaped = true;
    state->status = r == pid ? FromWaitStatus(st) : ExitStatus{};
    return true;
  };
  for (;;) {
    pollfd fds[2];
    nfds_t nfds = 0;
    if (pidfd.valid()) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    if (!eof) fds[nfds++] = {out.get(), POLLIN, 0};
    // Without a pidfd (old kernels) the exit is checked every 50 ms.
    int timeout = pidfd.valid() ? -1 : 50;
    int r = ::poll(fds, nfds, timeout);
    if (r < 0 && errno != EINTR) {
      // Cannot watch any more: wait for the exit itself.
      int st = 0;
      pid_t w;
      while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
      }
      std::lock_guard lk(state->mu);
      state->reaped = true;
      state->status = w == pid ? FromWaitStatus(st) : ExitStatus{};
      break;
    }
    if (!eof) ReadAvailable(out.get(), *state->tail, &eof);
    if (reap()) break;
  }
  // The child has ended: what it wrote is already in the pipe.
  if (!eof) ReadAvailable(out.get(), *state->tail, &eof);
  {
    std::lock_guard lk(state->mu);
    state->reaped = true;
    state->done = true;
  }
  state->cv.notify_all();
  // Descendants may still hold the pipe; keep their output until they close it.
  if (!eof) {
    int flags = ::fcntl(out.get(), F_GETFL);
    ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
    while (!eof) ReadAvailable(out.get(), *state->tail, &eof);
  }
}

base::Result<Fd> OpenSink(const Sink& sink, int std_fd, int tail_w) {
  switch (sink.kind) {
    case Sink::Kind::kInherit:
      return Fd();
    case Sink::Kind::kTail:
      return Fd(::fcntl(tail_w, F_DUPFD_CLOEXEC, 3));
    case Sink::Kind::kFile: {
      int fd = ::open(sink.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return base::Err(base::StrCat("open ", sink.path.string(), ": ", ErrnoText(errno)));
      return Fd(fd);
    }
    case Sink::Kind::kNull:
      break;
  }
  int fd = ::open("/dev/null", (std_fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return base::Err(base::StrCat("open /dev/null: ", ErrnoText(errno)));
  return Fd(fd);
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() {
  if (state_) CloseStdin();
}

pid_t Process::Pid() const { return state_ ? state_->pid : -1; }

ExitStatus Process::Wait() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
  return state_->status;
}

std::optional<ExitStatus> Process::Wait(std::chrono::nanoseconds timeout) {
  // A time-out beyond any real wait would overflow the deadline.
  if (timeout >= std::chrono::hours(24 * 365 * 100)) return Wait();
  std::unique_lock lk(state_->mu);
  if (!state_->cv.wait_for(lk, timeout, [&] { return state_->done; })) return std::nullopt;
  return state_->status;
}

std::optional<ExitStatus> Process::Poll() {
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->status;
}

void Process::Signal(int sig) {
  std::lock_guard lk(state_->mu);
  if (!state_->reaped) ::kill(state_->pid, sig);  // an unreaped child keeps its pid
}

void Process::Kill() { Signal(SIGKILL); }

void Process::KillTree(std::chrono::nanoseconds grace) {
  pid_t pid;
  uint64_t start;
  {
    std::lock_guard lk(state_->mu);
    pid = state_->pid;
    start = state_->start_time;
  }
  KillTreeImpl(pid, start, grace);
}

std::string Process::Tail() const { return state_->tail ? state_->tail->Contents() : std::string(); }

base::Status Process::WriteStdin(std::string_view data) {
  std::lock_guard lk(state_->mu);
  if (!state_->stdin_w.valid()) return base::Err("write stdin: not a pipe or closed");
  // SIGPIPE is blocked for this thread while writing; a pending one is taken back.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(state_->stdin_w.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return base::Err(base::StrCat("write stdin: ", ErrnoText(err)));
  return base::Ok();
}

void Process::CloseStdin() {
  std::lock_guard lk(state_->mu);
  state_->stdin_w.Reset();
}

base::Result<Process> Spawn(SpawnOptions options) {
  if (options.argv.empty() || options.argv[0].empty()) return base::Err("start: empty argument vector");
  // The kernel takes C strings: a NUL would cut a program name, argument or variable
  // short, so what runs would not be what was asked for.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(options.argv[0])) return base::Err("start: program name holds a NUL byte");
  for (size_t i = 1; i < options.argv.size(); ++i)
    if (has_nul(options.argv[i])) return base::Err(base::StrCat("start: argument ", i, " holds a NUL byte"));
  for (const auto& e : options.env)
    if (has_nul(e))
      return base::Err(base::StrCat("start: environment entry ", base::GoQuote(EnvName(e)), " holds a NUL byte"));
  if (has_nul(options.dir.native())) return base::Err("start: working folder holds a NUL byte");
  ChildPlan plan;
  plan.path = options.argv[0];
  if (plan.path.find('/') == std::string::npos) plan.path = BASE_TRY(LookPath(plan.path));
  plan.argv = std::move(options.argv);
  plan.dir = options.dir.string();
  plan.die_with_parent = options.die_with_parent;
  if (options.env_mode == SpawnOptions::EnvMode::kInherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.env.emplace_back(*e);
    for (auto& entry : options.env) {
      std::string_view name = EnvName(entry);
      std::erase_if(plan.env, [&](const std::string& e) { return EnvName(e) == name; });
      plan.env.push_back(std::move(entry));
    }
  } else {
    plan.env = std::move(options.env);
  }

  auto state = std::make_shared<Process::State>();
  Fd tail_w;
  if (options.stdout_sink.kind == Sink::Kind::kTail || options.stderr_sink.kind == Sink::Kind::kTail) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Err(base::StrCat("start: pipe: ", ErrnoText(errno)));
    plan.parent_out = Fd(p[0]);
    tail_w = Fd(p[1]);
    ::fcntl(plan.parent_out.get(), F_SETFL, O_NONBLOCK);
    state->tail = std::make_shared<TailBuffer>(options.tail_bytes, std::move(options.tail_drop));
  }
  if (options.stdin_pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Err(base::StrCat("start: pipe: ", ErrnoText(errno)));
    plan.child_in = Fd(p[0]);
    state->stdin_w = Fd(p[1]);
  } else {
    plan.child_in = BASE_TRY_WRAP("start", OpenSink(Sink::Null(), 0, -1));
  }
  plan.child_out = BASE_TRY_WRAP("start", OpenSink(options.stdout_sink, 1, tail_w.get()));
  plan.child_err = BASE_TRY_WRAP("start", OpenSink(options.stderr_sink, 2, tail_w.get()));
  tail_w.Reset();

  std::promise<base::Status> started;
  auto result = started.get_future();
  try {
    std::thread(Monitor, state, std::move(plan), std::move(started)).detach();
  } catch (const std::system_error& e) {
    return base::Err(base::StrCat("start: thread: ", e.what()));
  }
  base::Status st = result.get();
  if (!st) return std::unexpected(st.error());
  return Process(std::move(state));
}

void KillTree(pid_t pid, std::chrono::nanoseconds grace) { KillTreeImpl(pid, std::nullopt, grace); }

base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  int err = 0;
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n, &err)) return n;
    struct stat st {};
    std::string why = ::stat(n.c_str(), &st) != 0 ? base::StrCat("stat ", n, ": ", ErrnoText(err)) : ErrnoText(err);
    return base::Err(base::StrCat("exec: \"", n, "\": ", why));
  }
  const char* path_env = ::getenv("PATH");
  std::vector<std::string> entries;
  if (path_env != nullptr && *path_env != '\0') entries = base::Split(path_env, ':');
  for (const std::string& entry : entries) {
    if (n.empty()) break;
    std::string dir = entry.empty() ? "." : entry;
    std::string candidate = dir + "/" + n;
    if (!IsExecutableFile(candidate, &err)) continue;
    if (dir[0] != '/') {
      return base::Err(base::StrCat("exec: \"", n, "\": cannot run executable found relative to current directory"));
    }
    return candidate;
  }
  return base::Err(base::StrCat("exec: \"", n, "\": executable file not found in $PATH"));
}

std::vector<std::string> WithPassiveOpenMP(std::vector<std::string> env) {
  constexpr std::string_view kName = "OMP_WAIT_POLICY";
  const char* set = std::getenv(std::string(kName).c_str());
  if (set != nullptr && *set != '\0') return env;
  for (const auto& e : env)
    if (e.starts_with(kName) && e.size() > kName.size() && e[kName.size()] == '=') return env;
  env.push_back(base::StrCat(kName, "=PASSIVE"));
  return env;
}

}  // namespace platform
