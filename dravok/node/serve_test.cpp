// The serve loop against the fake controller and the fake llama-server: what it reports,
// when it stops and restarts the engine, what it posts when an assignment cannot run,
// and how long its stop procedure drains.
#include "dravok/node/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "artifact/manifest.h"
#include "artifact/sealed.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/time.h"
#include "dravok/node/tick_gate.h"
#include "net/client.h"
#include "net/recorder.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"
#include "testing/controller/fakecontroller.h"
#include "base/strings.h"
#include "testing/kit/scratch.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::eventually;
using testkit::freePort;
using testkit::Scratch;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With no folder the path comes back unchanged. With one, only what follows the last slash or
// backslash is kept and joined to it, so "../../etc/passwd" becomes "/m/passwd", while an empty
// path stays empty.
TEST(LocalModelPath, JoinsTheLastElementAndRefusesOthers) {
  struct Case {
    std::string folder, path, want, err;
  };
  // An empty err marks a case that must succeed. The last case passes a length of 3 because a
  // plain literal would end at the NUL, leaving just "a", a valid name.
  const Case cases[] = {
      {"", "models/a.gguf", "models/a.gguf", ""},
      {"/m", "", "", ""},
      {"/m", "a.gguf", "/m/a.gguf", ""},
      {"/m", "hub/org/a.gguf", "/m/a.gguf", ""},
      {"/m", "C:\\models\\a.gguf", "/m/a.gguf", ""},
      {"/m", "../../etc/passwd", "/m/passwd", ""},
      {"/m", "models/..", "", "model file \"models/..\" is not a plain file name"},
      {"/m", "models/.", "", "model file \"models/.\" is not a plain file name"},
      {"/m", "..", "", "model file \"..\" is not a plain file name"},
      {"/m", "models/", "", "model file \"models/\" is not a plain file name"},
      {"/m", std::string("a\0b", 3), "", "is not a plain file name"},
  };
  for (const Case& c : cases) {
    auto got = localModelPath(c.folder, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err));
    }
  }
  // One bad file among the Aux entries refuses the whole assignment: "y/.." has no usable last
  // element. Once that entry is popped, the main file and the remaining one are both rewritten
  // into the folder.
  wire::Assignment a;
  a.File = "x/m.gguf";
  a.Aux = {{.Role = "vae", .File = "y/vae.gguf"}, {.Role = "llm", .File = "y/.."}};
  EXPECT_FALSE(localizeAssignment(a, "/m"));
  a.Aux.pop_back();
  auto ok = localizeAssignment(a, "/m");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->File, "/m/m.gguf");
  EXPECT_EQ(ok->Aux[0].File, "/m/vae.gguf");
}

// A handler that holds its request until released.
struct Blocker {
  // Guards both flags. The handler and waitEntered share one condition variable, each with its own
  // predicate, so every change of a flag notifies all waiters.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  net::Handler handler() {
    return [this](const net::Request&, net::ResponseWriter& w) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      // The wait gives up mu, which lets waitEntered and release take it. Because released stays
      // set, a release that comes before the request is not lost.
      cv.wait(l, [&] { return released; });
      w.Write("done");
    };
  }
  // Returns once a request is inside the handler. Without this wait a drain could begin before
  // there is anything in flight, and would have nothing to wait for.
  void waitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// Runs the drain twice: once the request ends before the time-out and drain reports true, once the
// clock reaches the time-out first and it reports false.
TEST(SwapHandler, DrainWaitsOnTheClockForTheRequestInFlight) {
  for (bool finishes : {true, false}) {
    // Clock and handler are new in each round, because a handler that has been drained refuses
    // requests.
    base::FakeClock clock;
    swapHandler swap(clock);
    net::Request none;
    net::ResponseRecorder before;
    swap.ServeHTTP(none, before);
    EXPECT_EQ(before.status(), 503);
    EXPECT_EQ(before.body, "no model assigned\n");

    Blocker b;
    swap.set(b.handler());
    // ServeHTTP does not return until the blocker is released, so the request needs its own
    // thread, and so does the drain that waits for it.
    std::thread req([&] {
      net::ResponseRecorder w;
      swap.ServeHTTP(none, w);
    });
    b.waitEntered();
    EXPECT_EQ(swap.inflight(), 1);
    // -1 means that drain has not returned yet, which neither of its two results can be mistaken
    // for.
    std::atomic<int> drained{-1};
    std::thread drainer([&] { drained = swap.drain(std::chrono::seconds(5)) ? 1 : 0; });
    // Waits until drain has set its time-out on the fake clock. Advancing earlier would move the
    // time before the timer exists, and the five seconds would then count from the later time and
    // never pass.
    clock.WaitForTimers(1);
    // New requests are refused at once while the old one runs.
    net::ResponseRecorder during;
    swap.ServeHTTP(none, during);
    EXPECT_EQ(during.status(), 503);
    if (finishes) {
      b.release();
      drainer.join();
      EXPECT_EQ(drained, 1);
    } else {
      clock.Advance(std::chrono::seconds(5));
      drainer.join();
      EXPECT_EQ(drained, 0);
      EXPECT_EQ(swap.inflight(), 1);  // still running after the time-out
      // Drain has given up on the request but not ended it, so it must be released here or the
      // join below would hang.
      b.release();
    }
    req.join();
    EXPECT_EQ(swap.inflight(), 0);
  }
}

// Looks for the fake engine beside the test binary itself, so the working directory does not
// matter.
fs::path fakeLlama() { return fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server"; }

// Runs the real serve function on a thread, with hooks in place of its timer, clock, hardware
// probe and signals. A test sets script, cfg_ and hooks_, calls start, assigns a model through the
// fake controller, and steps the loop with gate_.run() or tickUntil.
class ServeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing binary is reported
    // once here and not as a string of time-outs.
    ASSERT_EQ(::access(fakeLlama().c_str(), X_OK), 0) << fakeLlama() << " is not built";
    fs::create_directories(dir_ / "engine");
    // The link gives each fixture an engine folder of its own, where script() can put its settings
    // without touching other tests.
    fs::create_symlink(fakeLlama(), dir_ / "engine" / "llama-server");
    script({});
    std::ofstream(dir_ / "tiny.gguf") << "GGUF tiny";
    cfg_.keyPath = (dir_ / "node.key").string();
    cfg_.port = testkit::freePortWith(1000);  // the engine listens at port + 1000
    cfg_.engines = {{"llama", (dir_ / "engine").string()}};
    // Speed measurement is off by default, so reports carry no Bench unless a test turns it on.
    cfg_.noModelBench = true;
    hooks_.clock = &clock_;
    // serve waits at the gate where it would otherwise wait for time to pass, and ticked tells the
    // gate that a tick is over. Tests rely on this when they check results directly after
    // gate_.run().
    hooks_.tick = [this](std::stop_token ctx) { return gate_.wait(ctx); };
    hooks_.ticked = [this](uint64_t n) { gate_.ticked(n); };
    hooks_.probe = [](std::stop_token, const serveConfig&) {
      wire::Descriptor d;
      d.Node = "test-node";
      d.OS = "linux";
      return d;
    };
    hooks_.signals = signals_.get_token();
    // Read by serve to tell which signal came. A test must store the number before it requests the
    // stop on signals_.
    hooks_.signal = [this] { return signal_.load(); };
  }

  // Tests with several rounds also call this between rounds; the joinable check makes a repeated
  // call do nothing. A stop source cannot be reset, so a round that follows must assign a new one
  // to stop_ before start.
  void TearDown() override {
    stop_.request_stop();
    if (node_.joinable()) node_.join();
  }

  void script(json s) {
    // Every script gets the record path, since enginePid and engineModel learn about the engine
    // from that file. An empty script arrives as a null value, which this first key turns into an
    // object.
    s["record"] = (dir_ / "record.json").string();
    std::ofstream(dir_ / "engine" / "llama-server.fake.json", std::ios::trunc) << s.dump();
  }

  // Starts serve on a thread of its own against the given controller.
  void start(const std::string& controller) {
    // The new thread works from cfg_ and hooks_, so they have to be complete before start is
    // called.
    cfg_.controller = controller;
    node_ = std::thread([this] {
      auto st = serve(stop_.get_token(), cfg_, hooks_);
      // Result and flag change under one lock, so whoever sees done_ set also finds the final
      // result_.
      std::lock_guard l(mu_);
      result_ = st ? std::string("ok") : st.error().message();
      done_ = true;
    });
  }

  bool ended() {
    std::lock_guard l(mu_);
    return done_;
  }
  // Waits for serve to end by itself or by a stop already requested; on a node that keeps running,
  // the expectation fails after the wait.
  std::string result() {
    EXPECT_TRUE(eventually([&] { return ended(); }));
    std::lock_guard l(mu_);
    return result_;
  }

  std::string nodeID(fakectl::FakeController& ctl) {
    // Also stops waiting when serve has ended, so a failed start gives "" quickly. The callers'
    // checks for an empty id depend on that.
    EXPECT_TRUE(eventually([&] { return !ctl.Nodes().empty() || ended(); }));
    auto nodes = ctl.Nodes();
    return nodes.empty() ? "" : nodes.begin()->first;
  }

  wire::Assignment chat(std::string model = "tiny") {
    wire::Assignment a;
    a.Model = std::move(model);
    a.File = (dir_ / "tiny.gguf").string();
    a.Engine = "llama";
    return a;
  }

  // Ticks until cond holds (each tick gets a moment for the engine to come up).
  template <class F>
  bool tickUntil(F cond, int limit = 200) {
    // The condition is checked before each tick, so none is spent when it already holds, and again
    // right after it. The ticks are driven by the gate, but the engine is a real process: the
    // default 200 pauses of 20 ms give it about four seconds.
    for (int i = 0; i < limit; ++i) {
      if (cond()) return true;
      gate_.run();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  int enginePid() {
    std::ifstream in(dir_ / "record.json");
    if (!in) return 0;
    // Parsing without exceptions turns a half-written record into 0, the same answer as for a
    // missing file, so callers can simply poll. The record outlives the engine, so a pid from it
    // says nothing about whether the process still runs.
    json j = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    return j.is_discarded() ? 0 : j.value("pid", 0);
  }

  // Signal 0 only checks that the process exists. The test for a positive pid matters because kill
  // with pid 0 addresses the caller's own process group and would succeed, making "no engine" look
  // alive.
  static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // The model file the engine was started with ("-m"), or "".
  std::string engineModel() {
    std::ifstream in(dir_ / "record.json");
    if (!in) return "";
    json j = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (j.is_discarded() || !j.contains("args")) return "";
    const auto& args = j["args"];
    // Comparing i + 1 with the size handles an empty list without underflow and skips a "-m" that
    // has no value after it.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-m") return args[i + 1].get<std::string>();
    return "";
  }

  Scratch dir_;
  serveConfig cfg_;
  serveHooks hooks_;
  base::FakeClock clock_;
  TickGate gate_;
  std::stop_source stop_;
  std::stop_source signals_;
  std::atomic<int> signal_{0};
  std::thread node_;
  // Guards done_ and result_, which the serve thread writes and the test thread polls.
  std::mutex mu_;
  bool done_ = false;
  std::string result_;
};

// A controller that came back without its state answers the node's fetch with 404 "unknown
// node": the node registers again, and then runs what it is assigned.
TEST_F(ServeLoop, RegistersAgainWhenTheControllerNoLongerKnowsIt) {
  script({{"health", {200}}});
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ASSERT_FALSE(id.empty());
  ctl.Assign(id, chat());
  ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
  ASSERT_EQ(ctl.Requests("/v1/nodes").size(), 1u);

  ctl.Forget();
  // The node must return under the same id as before. The count of two below shows that it did so
  // by a second registration.
  ASSERT_TRUE(tickUntil([&] { return ctl.Nodes().contains(id); }));
  EXPECT_EQ(ctl.Requests("/v1/nodes").size(), 2u);
  EXPECT_EQ(ctl.Nodes().at(id).Node, "test-node");
  ctl.Assign(id, chat());
  ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
  EXPECT_EQ(ctl.Instances(id).back().Model, "tiny");
}

// A node whose own port is taken when it is given a model (a second node on the same -port)
// ends with the port named instead of trying to listen again on every tick.
TEST_F(ServeLoop, ATakenNodePortEndsServeWithThePortNamed) {
  script({{"health", {200}}});
  net::Router r;
  // Holds the node's port for the whole test. Registration still succeeds, because the port is
  // first needed when a model is assigned.
  net::Server holder(net::ServerOptions{}, r.AsService());
  ASSERT_TRUE(holder.ListenTCP("127.0.0.1:" + std::to_string(cfg_.port)));
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ASSERT_FALSE(id.empty());
  ctl.Assign(id, chat());
  // The low limit of 20 ticks is part of the check: serve has to end promptly and not go on
  // retrying.
  ASSERT_TRUE(tickUntil([&] { return ended(); }, 20));
  const std::string got = result();
  EXPECT_TRUE(got.starts_with("the node's port " + std::to_string(cfg_.port) + " is taken (")) << got;
  EXPECT_TRUE(got.ends_with("): is another node running with this -port?")) << got;
  // The text in the brackets comes from the system, so only "in use" is looked for, in lower case.
  EXPECT_NE(base::ToLower(got).find("in use"), std::string::npos) << got;
}

// The extra CA for model downloads reaches the fetcher's client (added to the system's);
// one that cannot be read stops serve before it registers.
TEST_F(ServeLoop, ModelDownloadsTrustTheExtraCA) {
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  std::ofstream(dir_ / "models-ca.pem") << "PEM";
  cfg_.modelDir = (dir_ / "models").string();
  cfg_.modelCA = (dir_ / "models-ca.pem").string();
  std::mutex seen_mu;
  std::optional<std::string> seen;
  hooks_.fetcher = [&](FetcherOptions& fo) {
    // The hook runs on the serve thread while the test polls seen, hence the lock on both sides.
    std::lock_guard l(seen_mu);
    seen = fo.client.ca_file;
  };
  start(ctl.URL());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(seen_mu);
    return seen.has_value();
  }));
  EXPECT_EQ(*seen, cfg_.modelCA);
  stop_.request_stop();
  EXPECT_EQ(result(), "ok");
}

TEST_F(ServeLoop, AnUnreadableModelCAStopsServe) {
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  cfg_.modelDir = (dir_ / "models").string();
  cfg_.modelCA = (dir_ / "missing.pem").string();
  start(ctl.URL());
  EXPECT_THAT(result(), StartsWith("-model-ca: "));
  // serve has already ended at this point, so an empty list means that it never registered, not
  // that it has yet to.
  EXPECT_TRUE(ctl.Nodes().empty());
}

TEST_F(ServeLoop, ReportsWhileHealthyAndStopsTheEngineOnWithdrawal) {
  script({{"health", {503, 503, 200}}});
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ASSERT_FALSE(id.empty());
  const std::string reports = "/v1/nodes/" + id + "/instances";
  ctl.Assign(id, chat());
  // No report while the engine is still starting up.
  ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
  // Health answers 503, 503, then 200, so at least three fetches must have gone by before the
  // first report.
  EXPECT_GE(ctl.Requests("/v1/nodes/" + id + "/assignment").size(), 3u);
  const auto first = ctl.Instances(id).front();
  EXPECT_EQ(first.Model, "tiny");
  EXPECT_EQ(first.Engine, "llama");
  // The reported endpoint is the node's own port, not the engine's, which is 1000 higher.
  EXPECT_EQ(first.Endpoint, "http://127.0.0.1:" + std::to_string(cfg_.port));
  EXPECT_FALSE(first.Bench);

  // A failed fetch leaves the engine running and still reporting.
  const int pid = enginePid();
  ASSERT_TRUE(alive(pid));
  ctl.Then("/v1/nodes/" + id + "/assignment", {.status = 500, .body = "boom\n"});
  const size_t before = ctl.Instances(id).size();
  gate_.run();
  // Exactly one more report: the tick whose fetch failed still sent its own.
  EXPECT_EQ(ctl.Instances(id).size(), before + 1);
  EXPECT_TRUE(alive(pid));

  // A 204 stops the engine and the reports.
  ctl.Assign(id, std::nullopt);
  gate_.run();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // Counted after the tick that saw the withdrawal, so one further tick must add nothing.
  const size_t after = ctl.Requests(reports).size();
  gate_.run();
  EXPECT_EQ(ctl.Requests(reports).size(), after);
  EXPECT_TRUE(ctl.Failures(id).empty());
}

TEST_F(ServeLoop, OnlyAChangeOfTheAssignmentKeyRestarts) {
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ctl.Assign(id, chat());
  ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
  const int pid = enginePid();

  // A field outside the key (the file) keeps the running engine.
  auto same = chat();
  same.File = (dir_ / "other.gguf").string();
  ctl.Assign(id, same);
  // The changed file must leave the process alone over two ticks, not just on the one that first
  // fetches it.
  gate_.run();
  gate_.run();
  EXPECT_EQ(enginePid(), pid);
  EXPECT_TRUE(alive(pid));

  // Another model: stopped and set up again within one tick.
  ctl.Assign(id, chat("tiny-2"));
  gate_.run();
  EXPECT_TRUE(eventually([&] { return enginePid() != pid && alive(enginePid()); }));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // Reports for the old model stay in the list, so only the latest one tells whether the new model
  // is being served.
  ASSERT_TRUE(tickUntil([&] {
    auto all = ctl.Instances(id);
    return !all.empty() && all.back().Model == "tiny-2";
  }));
}

TEST_F(ServeLoop, RevocationEndsServe) {
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ctl.Assign(id, chat());
  ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
  const int pid = enginePid();
  // Another 403 is an ordinary failed fetch.
  ctl.Then("/v1/nodes/" + id + "/assignment", {.status = 403, .body = "forbidden\n"});
  gate_.run();
  // The status alone does not end serve: both answers are 403, and only the body "identity
  // revoked" makes the difference.
  EXPECT_FALSE(ended());
  ctl.Then("/v1/nodes/" + id + "/assignment", {.status = 403, .body = "identity revoked\n"});
  gate_.run();
  EXPECT_EQ(result(), "this node's identity has been revoked");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(ServeLoop, AssignmentsThatCannotRunArePostedAsFailures) {
  struct Case {
    std::string name;
    std::function<void(wire::Assignment&, serveConfig&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"pipeline in plain mode", [](wire::Assignment& a, serveConfig&) { a.Role = "rpc"; }, "pipelines need mTLS"},
      {"file name that leaves the folder",
       [](wire::Assignment& a, serveConfig& c) {
         a.File = "models/..";
         c.modelDir = c.keyPath + ".models";
       },
       "model file \"models/..\" is not a plain file name"},
      {"download from nowhere",
       [](wire::Assignment& a, serveConfig& c) {
         a.File = "models/gone.gguf";
         a.URL = "http://127.0.0.1:" + std::to_string(freePort()) + "/gone.gguf";
         c.modelDir = c.keyPath + ".models";
       },
       "model download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    stop_ = std::stop_source();
    done_ = false;
    // A case sets modelDir only if it needs one, so the value left by the case before must go.
    cfg_.modelDir.clear();
    auto a = chat();
    c.change(a, cfg_);
    if (!cfg_.modelDir.empty()) fs::create_directories(cfg_.modelDir);
    hooks_.fetcher = [](FetcherOptions& o) { o.allowTCP = true; };
    fakectl::FakeController ctl(fakectl::PlainHTTP{});
    start(ctl.URL());
    const std::string id = nodeID(ctl);
    ctl.Assign(id, a);
    // Two failures are awaited because the reason is posted again on a later tick, not just once.
    ASSERT_TRUE(tickUntil([&] { return ctl.Failures(id).size() >= 2; }, 100));
    for (const auto& f : ctl.Failures(id)) {
      EXPECT_EQ(f.Model, "tiny");
      EXPECT_THAT(f.Reason, StartsWith(c.reason));
    }
    EXPECT_TRUE(ctl.Instances(id).empty());
    // No record file means that the engine was never started. The cases share one folder, so a
    // start in any of them would show up here.
    EXPECT_EQ(enginePid(), 0);
    // Ends the node while the controller, which is local to this round, still exists.
    TearDown();
  }
}

TEST_F(ServeLoop, CrashLoopPostsTheLastOutputAndStops) {
  script({{"exit_after", 1}, {"exit_code", 3}});
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ctl.Assign(id, chat());
  // The clock moves once per crash the node has seen (it logs the restart it schedules):
  // past that restart's pause, and, however long a start takes on this machine, the four
  // crashes stay inside the restart window.
  auto seen = std::make_shared<std::atomic<int>>(0);
  base::log::SetSink(base::log::Format::kText, [seen](std::string_view line) {
    if (line.find("engine will be restarted") != std::string_view::npos) ++*seen;
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  // A failed ASSERT returns from the test early; the destructor takes the sink away on that path
  // too.
  struct Restore {
    ~Restore() { base::log::SetSink(base::log::Format::kText, nullptr); }
  } restore;
  int passed = 0;
  // Each round starts and ends a real process, so the limit is raised to 3000 ticks, at least a
  // minute of pauses.
  ASSERT_TRUE(tickUntil(
      [&] {
        // Moves the clock once for each crash not yet handled: with three seen and one passed, it
        // advances twice, 20 seconds in all.
        for (; passed < seen->load(); ++passed) clock_.Advance(std::chrono::seconds(10));
        return !ctl.Failures(id).empty();
      },
      3000));
  const auto f = ctl.Failures(id).front();
  EXPECT_THAT(f.Reason, StartsWith("engine crash loop: "));
  EXPECT_THAT(f.Reason, HasSubstr("exiting on cue"));  // the engine's own last words
}

TEST_F(ServeLoop, SpeedIsMeasuredOnlyWhenSwitchedOn) {
  for (bool bench : {false, true}) {
    SCOPED_TRACE(bench);
    TearDown();
    stop_ = std::stop_source();
    done_ = false;
    cfg_.noModelBench = !bench;
    fakectl::FakeController ctl(fakectl::PlainHTTP{});
    start(ctl.URL());
    const std::string id = nodeID(ctl);
    ctl.Assign(id, chat());
    auto measured = [&] {
      for (const auto& i : ctl.Instances(id))
        if (i.Bench) return true;
      return false;
    };
    if (bench) {
      EXPECT_TRUE(tickUntil(measured));
    } else {
      // Five reports give a measurement the chance to appear before its absence is checked.
      ASSERT_TRUE(tickUntil([&] { return ctl.Instances(id).size() >= 5; }));
      EXPECT_FALSE(measured());
    }
    TearDown();
  }
}

TEST_F(ServeLoop, RelayWithoutCAFailsAfterRegistering) {
  cfg_.relay = "auto";
  fakectl::FakeController ctl(fakectl::PlainHTTP{});
  start(ctl.URL());
  EXPECT_EQ(result(), "-relay needs mTLS (-ca)");
  // The missing CA is noticed only after registration, so the controller already knows the node
  // when serve fails.
  EXPECT_EQ(ctl.Nodes().size(), 1u);
}

TEST_F(ServeLoop, DeadControllerFailsTheRegistration) {
  start("http://127.0.0.1:" + std::to_string(freePort()));
  EXPECT_THAT(result(), StartsWith("register: "));
}

TEST_F(ServeLoop, StopDrainsFor60sAfterAnInterruptAnd2sAfterAHardStop) {
  struct Case {
    int sig;
    base::Duration want;
  };
  for (const Case& c : {Case{SIGINT, std::chrono::seconds(60)}, Case{SIGTERM, std::chrono::seconds(2)}}) {
    SCOPED_TRACE(c.sig);
    TearDown();
    stop_ = std::stop_source();
    signals_ = std::stop_source();
    // The hook still holds a token of the old source, which stays stopped after the first round,
    // so it has to be taken again.
    hooks_.signals = signals_.get_token();
    done_ = false;
    std::vector<base::Duration> drains;
    std::mutex dmu;
    hooks_.onDrain = [&](base::Duration t) {
      std::lock_guard l(dmu);
      drains.push_back(t);
    };
    swapHandler* swap = nullptr;
    hooks_.onSwap = [&](swapHandler& s) { swap = &s; };
    fakectl::FakeController ctl(fakectl::PlainHTTP{});
    start(ctl.URL());
    const std::string id = nodeID(ctl);
    ctl.Assign(id, chat());
    ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
    ASSERT_NE(swap, nullptr);

    // One request in flight on the swappable handler when the signal comes.
    Blocker b;
    // Replaces the engine's handler with the blocker, so the test decides when the request in
    // flight ends.
    swap->set(b.handler());
    std::thread req([&] {
      net::Request r;
      net::ResponseRecorder w;
      swap->ServeHTTP(r, w);
    });
    b.waitEntered();
    // Other timers may already be pending, so the drain's own is recognised as one more than the
    // count before the signal.
    const size_t timers = clock_.PendingTimers();
    signal_ = c.sig;
    signals_.request_stop();
    clock_.WaitForTimers(timers + 1);
    {
      std::lock_guard l(dmu);
      ASSERT_EQ(drains.size(), 1u);
      EXPECT_EQ(drains[0], c.want);
    }
    EXPECT_FALSE(ended());
    // No time has passed since the drain began, so advancing by exactly the wanted length is what
    // ends it. The result is "ok" although the request is still held.
    clock_.Advance(c.want);
    EXPECT_EQ(result(), "ok");
    b.release();
    req.join();
    TearDown();
    // These hooks refer to variables of this round, so they are cleared before those go out of
    // scope, and after TearDown has joined the thread that calls them.
    hooks_.onDrain = nullptr;
    hooks_.onSwap = nullptr;
  }
}

TEST_F(ServeLoop, MutualTLSEnrolsAndServesOnlyGateways) {
  testca::TestCA ca;
  fakectl::FakeController ctl(ca);
  ctl.AddToken("node", "jt-test-1");
  const fs::path ca_file = dir_ / "ca.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // serve reads it.
  std::ofstream(ca_file) << ca.AnchorPEM();
  cfg_.caPath = ca_file.string();
  cfg_.joinToken = "jt-test-1";
  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ASSERT_FALSE(id.empty()) << result();
  EXPECT_EQ(ctl.Requests("/v1/enroll").size(), 1u);
  auto a = chat();
  // The manifest is signed for this model name and file, so both must be final before this call.
  a.Manifest = ctl.SignFile(a.Model, a.File);
  ctl.Assign(id, a);
  ASSERT_TRUE(tickUntil([&] { return !ctl.Instances(id).empty(); }));
  EXPECT_EQ(ctl.Instances(id).front().Endpoint, "https://127.0.0.1:" + std::to_string(cfg_.port));

  struct Case {
    std::string role;
    int status;
    std::string body;
  };
  // Both callers hold identities from the same CA. The node's call gets an HTTP 403, so it is
  // turned away for its role and not in the handshake. An empty body is not compared.
  for (const Case& c : {Case{"node", 403, "only gateways may call a node\n"}, Case{"gateway", 200, ""}}) {
    auto caller = ca.NewIdentity(c.role);
    auto client = caller->HTTPClient(pki::ExpectRole("node"));
    auto resp = client->Do({.method = "GET", .url = "https://127.0.0.1:" + std::to_string(cfg_.port) + "/health"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.role;
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
  }
}

TEST_F(ServeLoop, SealedWeightsAreDroppedOnTheFirstHealthyTick) {
  // Three unhealthy answers leave several ticks in which the decrypted file can be observed before
  // it is dropped.
  script({{"health", {503, 503, 503, 200}}});
  testca::TestCA ca;
  fakectl::FakeController ctl(ca);
  ctl.AddToken("node", "jt-test-2");
  std::ofstream(dir_ / "ca.pem") << ca.AnchorPEM();
  cfg_.caPath = (dir_ / "ca.pem").string();
  cfg_.joinToken = "jt-test-2";

  // A sealed model: the file on disk is ciphertext, the controller releases its key.
  const std::string plain = "GGUF the plaintext of a sealed model";
  base::SecretBytes key(32);
  for (auto& b : key.span()) b = 7;
  base::Bytes sealed;
  artifact::BytesWriter bw(sealed);
  artifact::MemoryReader mr(base::AsBytes(plain));
  ASSERT_TRUE(artifact::Encrypt(bw, mr, key.span()));
  std::ofstream(dir_ / "tiny.owe", std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  std::ofstream(dir_ / "plain.gguf", std::ios::binary) << plain;
  // The manifest needs both sums: hash and size of the sealed file as it lies on disk, and the
  // hash of the plaintext that comes out of it.
  auto sealed_sum = artifact::HashFile(dir_ / "tiny.owe");
  auto plain_sum = artifact::HashFile(dir_ / "plain.gguf");
  ASSERT_TRUE(sealed_sum && plain_sum);
  auto signed_m = artifact::Sign({.model = "tiny", .sha256 = sealed_sum->sha256, .size = sealed_sum->size,
                                  .encrypted = true, .plain_sha256 = plain_sum->sha256},
                                 ca.CA());
  ASSERT_TRUE(signed_m);
  // The controller must release the very key used for sealing, under the model name that the
  // assignment carries.
  ctl.SetDEK("tiny", std::vector<uint8_t>(key.span().begin(), key.span().end()));

  start(ctl.URL());
  const std::string id = nodeID(ctl);
  ASSERT_FALSE(id.empty()) << result();
  auto a = chat();
  a.File = (dir_ / "tiny.owe").string();
  a.Manifest = *signed_m;
  ctl.Assign(id, a);

  std::string decrypted;
  bool seen_before_healthy = false;
  ASSERT_TRUE(tickUntil([&] {
    // Reports are checked first, because by the time one has arrived the plaintext may be gone and
    // there is nothing left to observe.
    if (!ctl.Instances(id).empty()) return true;
    // Until the engine is healthy, no report goes out and the plaintext stays for it.
    if (decrypted.empty()) decrypted = engineModel();
    if (!decrypted.empty() && fs::exists(decrypted)) seen_before_healthy = true;
    return false;
  }));
  ASSERT_FALSE(decrypted.empty());
  // The engine was started with another file than the assigned one, which holds only ciphertext.
  EXPECT_NE(decrypted, a.File);
  EXPECT_TRUE(seen_before_healthy);
  // Checked without waiting: the plaintext must be gone by the time the first report is seen.
  EXPECT_FALSE(fs::exists(decrypted));
  EXPECT_GE(ctl.Requests("/v1/nodes/" + id + "/dek").size(), 1u);
}

}  // namespace
}  // namespace node
