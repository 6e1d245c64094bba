/*
 * Checks Resolve against a replaced lookup that answers, fails or hangs, with a fake clock for the
 * deadline. Each case installs a FakeResolver, starts a thread that may advance the clock or
 * request a stop, and calls Resolve on the test thread. It then compares the first address or the
 * error text, and the number of lookups. The actor is declared after the resolver, clock and stop
 * source it uses, so it is joined before they are destroyed.
 */
#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

// A system resolver for tests: answers, fails, or hangs until the test ends.
struct FakeResolver {
  // Shared with the installed function, because a hung lookup thread may still use it after the
  // FakeResolver is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> calls{0};
  };
  enum class Mode { kAnswer, kFail, kHang };

  explicit FakeResolver(Mode mode) {
    SetLookupForTesting([st = state, mode](const std::string&, uint16_t port, int) -> base::Result<std::vector<ResolvedAddr>> {
      st->calls++;
      if (mode == Mode::kFail) return base::Err("no such host");
      if (mode == Mode::kHang) {
        std::unique_lock l(st->mu);
        // The predicate also catches a release that came before the wait began.
        st->cv.wait(l, [&] { return st->released; });
        return base::Err("released");
      }
      ResolvedAddr a;
      auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(0xC0000207);  // 192.0.2.7
      a.len = sizeof(sockaddr_in);
      return std::vector<ResolvedAddr>{a};
    });
  }
  // Restores the real lookup, then lets hung threads go so that they can end and free their slots.
  // Their "released" error reaches nobody, as Resolve has returned by then.
  ~FakeResolver() {
    SetLookupForTesting(nullptr);
    std::lock_guard l(state->mu);
    state->released = true;
    state->cv.notify_all();
  }
  std::shared_ptr<State> state = std::make_shared<State>();
};

// Reads the address as IPv4, the one family the cases use.
std::string Text(const ResolvedAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
  inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

TEST(ResolveTest, AnswersErrorsDeadlineAndStop) {
  struct Case {
    std::string name, host;
    FakeResolver::Mode mode;
    enum { kNothing, kAdvancePastDeadline, kStop } then;
    std::string want;  // the first address, or the error
    int calls;
  } cases[] = {
      {"numeric address needs no lookup", "127.0.0.1", FakeResolver::Mode::kHang, Case::kNothing, "127.0.0.1:443", 0},
      {"name answered", "relay.test", FakeResolver::Mode::kAnswer, Case::kNothing, "192.0.2.7:443", 1},
      {"resolver error", "relay.test", FakeResolver::Mode::kFail, Case::kNothing, "lookup relay.test: no such host", 1},
      {"resolver that never answers, at the deadline", "relay.test", FakeResolver::Mode::kHang,
       Case::kAdvancePastDeadline, "lookup relay.test: i/o timeout", 1},
      {"resolver that never answers, stopped", "relay.test", FakeResolver::Mode::kHang, Case::kStop,
       "lookup relay.test: use of closed network connection", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver fake(c.mode);
    base::FakeClock clock;
    std::stop_source stop;
    std::jthread actor([&] {
      if (c.then == Case::kNothing) return;
      // A stop requested too early would make Resolve fail before it starts a lookup, and the case
      // expects one call.
      clock.WaitForSleepers(1);
      // The lookup is under way before the caller gives up on it.
      for (int i = 0; i < 1000 && fake.state->calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      // The deadline is 5 s ahead, so a step of 6 s passes it.
      if (c.then == Case::kAdvancePastDeadline) clock.Advance(6s);
      else stop.request_stop();
    });
    auto got = Resolve(c.host, 443, SOCK_STREAM, clock, clock.Now() + 5s, stop.get_token());
    if (got) {
      ASSERT_FALSE(got->empty());
      EXPECT_EQ(Text(got->front()), c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    // An answered or failed lookup has run by now, and for a hung one the actor waited up to 10 s
    // (1000 times 10 ms) for it to begin.
    EXPECT_EQ(fake.state->calls.load(), c.calls);
  }
}

}  // namespace
}  // namespace net
