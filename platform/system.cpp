/*
 * Answers questions about the machine and its user from the environment, /proc and sockets, and
 * reaches the user through helper programs or the terminal. Failures come back as error values
 * with a context prefix, and system error texts are lowered at the start to fit behind it. The
 * port functions let the kernel decide by binding and listening. Helpers are found with LookPath
 * and started with Spawn, each value being an argv entry of its own.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace platform {
namespace {

// Unset and empty variables both give an empty string, so the callers treat them alike.
std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Changes an ASCII capital only: "Permission denied" becomes "permission denied", and an empty
// text stays empty.
std::string LowerStart(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// An XDG folder variable, else the given folder under the home folder.
base::Result<std::filesystem::path> XdgDir(const char* var, const char* fallback) {
  std::string dir = Getenv(var);
  if (!dir.empty()) {
    // A relative value is an error and not a reason to use the fallback: the folder would
    // otherwise depend on the current directory.
    if (dir[0] != '/') return base::Err(base::StrCat("path in $", var, " is relative"));
    return std::filesystem::path(dir);
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return base::Err(base::StrCat("neither $", var, " nor $HOME are defined"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

base::Result<std::filesystem::path> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return base::Err("$HOME is not defined");
  return std::filesystem::path(home);
}

base::Result<std::filesystem::path> ConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

base::Result<std::filesystem::path> DataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

base::Result<std::filesystem::path> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Err(base::StrCat("executable path: ", LowerStart(::strerror(errno))));
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

std::string HostName() {
  // The zeroed buffer is one byte longer than what gethostname may fill, so the name is terminated
  // even if it was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string MachineID(const std::filesystem::path& id_file) {
  std::ifstream in(id_file);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string id(base::TrimSpace(ss.str()));
    // A file with nothing but white space counts as empty and leads to the host name.
    if (!id.empty()) return id;
  }
  return HostName();
}

base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::StrCat("free port: socket: ", LowerStart(::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port; getsockname then writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close can overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Err(base::StrCat("free port: listen: ", LowerStart(::strerror(err))));
  }
  ::close(fd);
  // The socket is closed by now, so another process can take the port before the caller binds it.
  return static_cast<int>(ntohs(addr.sin_port));
}

base::Status LoopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::StrCat("port ", port, ": socket: ", LowerStart(::strerror(errno))));
  // Lets the bind succeed while old connections of an earlier server linger in TIME_WAIT; a port
  // with a live listener is still refused.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Err(base::StrCat("127.0.0.1:", port, ": ", LowerStart(::strerror(err))));
  }
  ::close(fd);
  return base::Ok();
}

base::Status OpenURL(std::string_view url) {
  auto path = LookPath("xdg-open");
  if (!path) return base::Err(base::StrCat("open url: xdg-open not found: ", path.error().message()));
  SpawnOptions opts;
  opts.argv = {*path, std::string(url)};
  auto proc = Spawn(std::move(opts));
  if (!proc) return base::Err(proc.error().Wrap("open url"));
  return base::Ok();  // not waited for; the child is reaped in the background
}

void ShowMessage(std::string_view title, std::string_view text, MessageKind kind) {
  std::string line = base::StrCat(title, ": ", text, "\n");
  // Written before zenity is looked up, so the message is not lost when the dialog is missing or
  // cannot start.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  auto zenity = LookPath("zenity");
  if (!zenity) return;
  SpawnOptions opts;
  // --no-markup: the text is shown as written, never read as markup.
  opts.argv = {*zenity, kind == MessageKind::kError ? "--error" : "--info", "--no-markup",
               base::StrCat("--title=", title), base::StrCat("--text=", text)};
  if (auto proc = Spawn(std::move(opts))) proc->Wait();
}

Answer AskTerminal(std::string_view title, std::string_view text, Question question, std::FILE* in, std::FILE* out) {
  const bool three = question == Question::kYesNoCancel;
  std::string prompt = base::StrCat(title, "\n", text, "\n",
                                    three ? "[y = yes, n = no, c = cancel] "
                                          : (question == Question::kYesNoDefaultNo ? "[y/N] " : "[y/n] "));
  std::fwrite(prompt.data(), 1, prompt.size(), out);
  std::fflush(out);
  char buf[256];
  // End of input is kNone even for the default-no question, since nobody pressed Enter.
  if (!std::fgets(buf, sizeof buf, in)) return Answer::kNone;
  std::string a(base::TrimSpace(buf));
  // The cast matters for the bytes of 是 and 否: where char is signed they are negative, which
  // tolower does not accept.
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "y" || a == "yes" || a == "是") return Answer::kYes;
  if (a == "n" || a == "no" || a == "否") return Answer::kNo;
  // Enter alone means no for this question only; for the other two it falls through to kNone.
  if (a.empty() && question == Question::kYesNoDefaultNo) return Answer::kNo;
  if (three && (a == "c" || a == "cancel" || a == "取消")) return Answer::kCancel;
  return Answer::kNone;
}

Answer Ask(std::string_view title, std::string_view text, Question question) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  bool has_display = (display && *display) || (wayland && *wayland);
  if (auto zenity = LookPath("zenity"); zenity && has_display) {
    SpawnOptions opts;
    if (question == Question::kYesNoCancel) {
      // The three choices are the rows of a one-column list. zenity prints the selected row, and
      // the tail sink keeps that output for the comparison further down.
      opts.argv = {*zenity, "--list", "--no-markup", base::StrCat("--title=", title), base::StrCat("--text=", text),
                   "--column=", "是", "否", "取消"};
      opts.stdout_sink = Sink::Tail();
    } else {
      opts.argv = {*zenity, "--question", "--no-markup", base::StrCat("--title=", title),
                   base::StrCat("--text=", text)};
      if (question == Question::kYesNoDefaultNo) opts.argv.push_back("--default-cancel");
    }
    auto proc = Spawn(std::move(opts));
    // Once zenity is found and a display is set, a failed start is not followed by a try on the
    // terminal.
    if (!proc) return Answer::kNone;
    ExitStatus st = proc->Wait();
    if (question != Question::kYesNoCancel) {
      if (st.code == 0) return Answer::kYes;
      if (st.code == 1) return Answer::kNo;
      return Answer::kNone;
    }
    // Choosing the 取消 row is kCancel, while a list that ends with a nonzero code is kNone.
    if (st.code != 0) return Answer::kNone;
    std::string choice(base::TrimSpace(proc->Tail()));
    if (choice == "是") return Answer::kYes;
    if (choice == "否") return Answer::kNo;
    if (choice == "取消") return Answer::kCancel;
    return Answer::kNone;
  }
  // The prompt goes to standard error, which keeps it out of redirected standard output.
  if (IsTerminal(0)) return AskTerminal(title, text, question, stdin, stderr);
  return Answer::kNone;
}

size_t RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    // r changes only on success, so the result is the limit in force: with 1024 soft and 4096 hard
    // it is 4096, or still 1024 when the call is refused.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return r.rlim_cur == RLIM_INFINITY ? 0 : static_cast<size_t>(r.rlim_cur);
}

}  // namespace platform
