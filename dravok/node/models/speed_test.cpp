/*
 * Tests the measurements and modelBencher against an HTTP server on loopback whose answers each
 * test sets path by path. FakeEngine also records what it was sent, so a test can check the
 * request as well as the result. A failure inside modelBencher shows only in the log, so
 * LogCapture takes over the log sink and WaitResult polls until a result or a warning appears. The
 * engine, and the capture where one is used, are declared before the bencher, so its thread has
 * ended before they are destroyed.
 */
#include "dravok/node/models/speed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "dravok/wire/tables.h"
#include "net/client.h"
#include "net/server.h"
#include "net/writer.h"

namespace node {
namespace {

using namespace std::chrono_literals;

// A stand-in llama.cpp server: each path answers through a handler the test sets.
class FakeEngine {
 public:
  using Handler = std::function<void(const net::Request&, net::ResponseWriter&)>;
  FakeEngine()
      : server_(net::ServerOptions{}, net::Service{[this](const net::Request& req, net::ResponseWriter& w) {
                  // Copied under the lock but run outside it. A handler may block until its client
                  // leaves, and holding mu_ that long would stall Calls and the other requests.
                  Handler h;
                  {
                    std::lock_guard<std::mutex> l(mu_);
                    // Recorded before the handler is looked up, so a path answered with 404 is
                    // counted too.
                    ++calls_[req.path];
                    bodies_[req.path] = req.body;
                    types_[req.path] = req.headers.Get("Content-Type");
                    if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
                  }
                  if (h) h(req, w);
                  else net::WriteError(w, 404, "not found");
                }}) {
    // Port 0 lets the system pick a free port, so engines of several tests do not collide.
    auto addr = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(addr);
    base_ = "http://" + *addr;
  }
  ~FakeEngine() { server_.Shutdown(0ms); }

  // Takes effect from the next lookup; a request already past it keeps the handler it copied.
  void On(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[path] = std::move(h);
  }
  void JSON(const std::string& path, std::string body) {
    // The body is captured by value because the handler outlives this call.
    On(path, [body](const net::Request&, net::ResponseWriter& w) { net::WriteJSONText(w, body); });
  }
  // A path that was never requested gives 0, since the map creates a missing entry with that
  // value. Body and Type give "" in the same way.
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return calls_[path];
  }
  std::string Body(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_[path];
  }
  std::string Type(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return types_[path];
  }
  const std::string& Base() const { return base_; }

 private:
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> bodies_, types_;
  // Declared after the mutex and the maps, so it is built after them and destroyed before them;
  // its callback uses them on every request.
  net::Server server_;
  std::string base_;
};

// std::to_string writes six decimals, so 1200.5 goes out as 1200.500000, which decodes to the same
// number.
std::string Timings(int prompt_n, double prompt_rate, int predicted_n, double predicted_rate) {
  return "{\"content\":\"x\",\"timings\":{\"prompt_n\":" + std::to_string(prompt_n) +
         ",\"prompt_per_second\":" + std::to_string(prompt_rate) + ",\"predicted_n\":" + std::to_string(predicted_n) +
         ",\"predicted_per_second\":" + std::to_string(predicted_rate) + "}}";
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this, so the destructor has to replace it while the mutex and the list still
    // exist.
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::log::SetSink(base::log::Format::kText, nullptr); }
  // Waits for a line holding text; the line, or "" when none came.
  std::string WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> l(mu_);
    std::string found;
    // The condition is checked before the first wait, so a line logged earlier is found at once.
    // Each wake-up searches the whole list again.
    cv_.wait_for(l, 20s, [&] {
      for (const auto& s : lines_)
        if (s.find(text) != std::string::npos) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    // Adds 1 for a line that holds text, however often the text occurs in it.
    for (const auto& s : lines_) n += s.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Calls get until it answers or the bencher logged its warning.
std::optional<wire::ModelBench> WaitResult(modelBencher& b, LogCapture& log, const std::string& base, bool embed) {
  // 4000 rounds of 5 ms make about 20 s, after which the test fails instead of hanging.
  for (int i = 0; i < 4000; ++i) {
    auto r = b.get({}, base, "m", embed);
    // get returns none both during a measurement and after a failed one, so the warning is what
    // tells the two apart.
    if (r || log.Count("WARN model benchmark") > 0) return r;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "measurement did not end";
  return std::nullopt;
}

// The cases sit around the limits: 64 prompt tokens still give a prefill rate while 12 give 0, and
// 7 predicted tokens fail where 8 are required.
TEST(ModelBench, TextModelFigures) {
  struct Case {
    const char* name;
    std::string completion;
    std::string props;  // "" = no /props
    std::optional<wire::ModelBench> want;
    std::string warn;
  } cases[] = {
      {"full figures", Timings(500, 1200.5, 64, 40), "{\"total_slots\":4}", wire::ModelBench{1200.5, 40, 4}, ""},
      {"prompt from the cache", Timings(12, 9000, 64, 40), "{\"total_slots\":2}", wire::ModelBench{0, 40, 2}, ""},
      {"no /props", Timings(64, 800, 64, 25), "", wire::ModelBench{800, 25, 0}, ""},
      {"too few tokens predicted", Timings(500, 1000, 7, 40), "{\"total_slots\":4}", std::nullopt,
       "err=\"no usable timings (predicted 7)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.JSON("/completion", c.completion);
    // Without this handler "/props" is answered with 404, which slots turns into 0.
    if (!c.props.empty()) engine.JSON("/props", c.props);
    LogCapture log;
    // A new one for each case, since a bencher measures only once.
    modelBencher b;
    auto r = WaitResult(b, log, engine.Base(), false);
    EXPECT_EQ(r, c.want);
    if (c.want) {
      EXPECT_NE(log.WaitFor("INFO model benchmark"), "");
    } else {
      EXPECT_NE(log.WaitFor("WARN model benchmark model=m " + c.warn), "");
      // A single line shows that the failure was not logged twice and that no success line came
      // with it.
      EXPECT_EQ(log.Count("model benchmark"), 1u);
      // Not retried for this assignment.
      EXPECT_FALSE(b.get({}, engine.Base(), "m", false));
      EXPECT_EQ(engine.Calls("/completion"), 1);
    }
  }
}

TEST(ModelBench, CompletionRequestAndSlotsOmitted) {
  FakeEngine engine;
  engine.JSON("/completion", Timings(500, 1000, 64, 40));
  auto m = measureModel({}, engine.Base());
  ASSERT_TRUE(m) << m.error().message();
  // Pins the exact bytes, key order included. The prompt is pasted in as it is, so this holds only
  // while BenchPrompt needs no JSON escaping.
  EXPECT_EQ(engine.Body("/completion"),
            "{\"cache_prompt\":false,\"ignore_eos\":true,\"n_predict\":64,\"prompt\":\"" + wire::BenchPrompt() +
                "\",\"temperature\":0}");
  EXPECT_EQ(engine.Type("/completion"), "application/json");
  EXPECT_EQ(engine.Calls("/props"), 1);
  // slots is 0 here because "/props" was answered with 404, and the encoding leaves a zero count
  // out.
  auto json = base::json::Encode(wire::ModelBench{m->prefill, m->decode, m->slots});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"prefill_tok_s\":1000,\"decode_tok_s\":40}");
}

TEST(ModelBench, MeasurementErrors) {
  struct Case {
    const char* name;
    bool embed;
    std::function<void(FakeEngine&)> setup;
    std::string err;  // a trailing ": " = prefix
  } cases[] = {
      {"completion refused", false,
       [](FakeEngine& e) {
         e.On("/completion", [](const net::Request&, net::ResponseWriter& w) { net::WriteError(w, 503, "loading"); });
       },
       "/completion: 503 Service Unavailable"},
      {"completion not json", false, [](FakeEngine& e) { e.JSON("/completion", "{\"timings\":"); },
       "decode /completion: "},
      {"completion over 1 MiB", false,
       [](FakeEngine& e) {
         // 2 MiB of content exceeds the 1 MiB cap, so Send keeps the first part and loses the
         // timings. Decoding then fails on the cut JSON.
         e.JSON("/completion", "{\"content\":\"" + std::string(2 << 20, 'a') + "\",\"timings\":{}}");
       },
       "decode /completion: "},
      {"embeddings refused", true,
       [](FakeEngine& e) {
         e.On("/v1/embeddings", [](const net::Request&, net::ResponseWriter& w) { net::WriteError(w, 500, "x"); });
       },
       "/v1/embeddings: 500 Internal Server Error"},
      {"embeddings not json", true, [](FakeEngine& e) { e.JSON("/v1/embeddings", "nope"); },
       "decode /v1/embeddings: "},
      {"too few prompt tokens", true,
       [](FakeEngine& e) { e.JSON("/v1/embeddings", "{\"usage\":{\"prompt_tokens\":12}}"); },
       "no usable timing (12 tokens)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    c.setup(engine);
    auto m = c.embed ? measureEmbed({}, engine.Base()) : measureModel({}, engine.Base());
    ASSERT_FALSE(m);
    // After such a prefix comes the decoder's own wording, which the test leaves open. The other
    // messages must match in full.
    if (c.err.ends_with(": ")) EXPECT_TRUE(m.error().message().starts_with(c.err)) << m.error().message();
    else EXPECT_EQ(m.error().message(), c.err);
  }
  // An engine that is not there.
  EXPECT_FALSE(measureModel({}, "http://127.0.0.1:1"));
  // The failed connection that is an error for measureModel is a plain 0 here.
  EXPECT_EQ(slots({}, "http://127.0.0.1:1"), 0);
}

// The handler moves the fake clock, so the rate is exact: 500 tokens in 0.25 s are 2000 per
// second. Counting the first call instead would give about 167.
TEST(ModelBench, EmbeddingRateFromTheSecondCall) {
  base::FakeClock clock;
  FakeEngine engine;
  // Atomic because the handler runs on a thread of the server.
  std::atomic<int> n{0};
  engine.On("/v1/embeddings", [&](const net::Request&, net::ResponseWriter& w) {
    // The warm-up call is slow; the measured one reads 500 tokens in 0.25 s.
    clock.Advance(n++ == 0 ? 3s : 250ms);
    net::WriteJSONText(w, "{\"data\":[],\"usage\":{\"prompt_tokens\":500,\"total_tokens\":500}}");
  });
  engine.JSON("/props", "{\"total_slots\":1}");
  LogCapture log;
  modelBencher b(SpeedOptions{.clock = &clock});
  auto r = WaitResult(b, log, engine.Base(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (wire::ModelBench{2000, 2000, 1}));
  EXPECT_EQ(engine.Calls("/v1/embeddings"), 2);
  // The record is overwritten by each call, so this is the body of the second one.
  EXPECT_EQ(engine.Body("/v1/embeddings"), "{\"input\":\"" + wire::BenchPrompt() + "\"}");
}

// The handler cannot finish while its client is connected, so the request is surely still open at
// the second get and when the bencher is dropped.
TEST(ModelBench, SecondGetStartsNothingAndDroppingCancels) {
  FakeEngine engine;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, saw_stop = false;
  engine.On("/completion", [&](const net::Request& req, net::ResponseWriter& w) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    // Holds the reply until the client goes away.
    std::condition_variable_any any;
    // The condition is never true, so only a stop request ends this wait. mu is released
    // meanwhile, which lets the test thread see entered.
    any.wait(l, req.stop, [] { return false; });
    saw_stop = true;
    cv.notify_all();
    net::WriteJSONText(w, Timings(500, 1, 64, 1));
  });
  {
    modelBencher b;
    EXPECT_FALSE(b.get({}, engine.Base(), "m", false));
    {
      std::unique_lock<std::mutex> l(mu);
      // Without this wait the bencher could be dropped before its request reached the engine, and
      // there would be no request to cancel.
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return entered; }));
    }
    EXPECT_FALSE(b.get({}, engine.Base(), "m", false));
    EXPECT_EQ(engine.Calls("/completion"), 1);
  }  // dropping the bencher cancels its request
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return saw_stop; }));
  EXPECT_EQ(engine.Calls("/completion"), 1);
}

}  // namespace
}  // namespace node
