/*
 * Turns SIGINT and SIGTERM into a stop request through a pipe: the handler writes the signal
 * number as one byte, and a detached thread blocked on the read end does the work a handler may
 * not do. That thread acts on a single byte, then restores the default handling, records the
 * signal and requests the stop.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_signal{0};

void OnSignal(int sig) {
  // write can change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Only the first signal is reported; the watcher restores the default handling.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

std::stop_source& Source() {
  static std::stop_source s;
  return s;
}

}  // namespace

std::stop_token StopOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGINT, &dfl, nullptr);
      ::sigaction(SIGTERM, &dfl, nullptr);
      // Stored before the stop request, so that code woken by the token finds the signal in
      // StopSignal and not 0.
      g_signal = b;
      Source().request_stop();
    }).detach();
  });
  return Source().get_token();
}

int StopSignal() { return g_signal.load(); }

std::string SignalName(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace platform
