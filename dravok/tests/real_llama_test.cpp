// The fake llama.cpp programs of testing/ against the real ones in DV_LLAMA_DIR: both are
// started exactly as the node starts them and asked the same questions, and what the
// project's own readers take from each answer must agree. Skipped when DV_LLAMA_DIR is unset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dravok/node/engine/engine.h"
#include "dravok/node/engine/rpc.h"
#include "dravok/node/link/tunnel.h"
#include "dravok/node/models/speed.h"
#include "dravok/node/probe/probe.h"
#include "dravok/node/probe/run.h"
#include "net/client.h"
#include "pki/identity.h"
#include "receipt/receipt.h"
#include "testing/ca/testca.h"
#include "testing/fakes/faketools.h"
#include "testing/kit/real_llama.h"
#include "testing/kit/scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Facts = std::map<std::string, std::string>;

// One side of the comparison: a folder of programs and the model they load.
struct Side {
  // Used in the failure text of Start; the facts themselves do not carry it.
  std::string name;
  fs::path bin;
  fs::path model;
};

// Finds the folder with the fake programs: DV_TESTS_DIR if set, otherwise the folder of the
// running test binary, read from the Linux /proc link.
fs::path TestsDir() {
  const char* d = std::getenv("DV_TESTS_DIR");
  return d ? fs::path(d) : fs::read_symlink("/proc/self/exe").parent_path();
}

// The fakes, set up the way the project's other tests set them up.
Side FakeSide(const fs::path& dir) {
  // The links give the fakes the file names of the real programs, so the same lookup in a side's
  // folder finds either. The folder must not hold these names yet, because create_symlink throws
  // when the link exists.
  fs::create_symlink(TestsDir() / "fake_llama_server", dir / "llama-server");
  std::ofstream(dir / "llama-server.fake.json") << json{{"health", {503, 503, 200}}}.dump();
  fs::create_symlink(TestsDir() / "fake_rpc_server", dir / "rpc-server");
  faketools::Install(dir, "llama-cli", {{.args = {{"--list-devices"}}, .err = "Available devices:\n"}});
  // One row measures the prompt only (n_gen 0) and the other generation only (n_prompt 0), so both
  // rates can be read. Their values do not matter to the comparison, which asks only whether both
  // are positive.
  faketools::Install(dir, "llama-bench",
                     {{.out = R"([{"backends":"CPU","n_prompt":512,"n_gen":0,"avg_ts":80},)"
                              R"({"backends":"CPU","n_prompt":0,"n_gen":128,"avg_ts":12}])"}});
  std::ofstream(dir / "tiny.gguf") << "GGUF";
  return {"fake", dir, dir / "tiny.gguf"};
}

// Empty when no real llama.cpp is found, and both tests skip on that.
std::optional<Side> RealSide() {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) return std::nullopt;
  return Side{"real", llama->bin, llama->model};
}

// Status 0 means that no HTTP answer came; body then holds the client's error text.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends one request through a client shared by all calls. A null body sends neither content nor a
// Content-Type, which is how the GET questions are asked.
Answer Ask(const std::string& method, const std::string& url, const json& body = nullptr) {
  static net::Client client(net::ClientOptions{.timeout = std::chrono::minutes(2), .max_body = 64 << 20});
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  if (!body.is_null()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body.dump();
  }
  auto r = client.Do(req);
  if (!r) return {0, r.error().message()};
  return {r->status, r->body};
}

// The llama-server of a side, started by the node's own code with assignment a; the
// answers to /health until it is healthy are kept.
struct Server {
  // Empty until Start hands over the process. From then on the destructor kills it, also when a
  // failed assertion leaves the caller early.
  std::unique_ptr<node::execProc> proc;
  std::string base;
  std::vector<Answer> loading;
  ~Server() {
    if (proc) proc->Kill();
  }
};

// Fills out instead of returning a value, because ASSERT macros need a void function. A failed
// assertion ends only this function, so callers must check HasFatalFailure before they ask
// anything.
void Start(const Side& s, const wire::Assignment& a, Server& out) {
  const int port = testkit::freePort();
  auto p = node::startEngine(s.bin.string(), s.model.string(), false, {}, port, a);
  ASSERT_TRUE(p) << p.error().message();
  out.proc = std::move(*p);
  out.base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  // With 25 ms between tries, 1200 tries give the model at least 30 seconds to load; a process
  // that has exited ends the wait at once.
  for (int i = 0; i < 1200 && !up && !out.proc->Exited(); ++i) {
    Answer h = Ask("GET", out.base + "/health");
    if (h.status == 200) {
      up = json::parse(h.body, nullptr, false).value("status", "") == "ok";
    } else {
      // Status 0 only says that the port does not answer yet, so it is not kept as a loading
      // answer.
      if (h.status != 0) out.loading.push_back(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(up) << s.name << ": " << out.proc->Output().value_or("");
}

// What the node reads of a /health answer given while the model loads.
std::string LoadingFact(const std::vector<Answer>& seen) {
  // An empty list also gives the normal text, since a small model can finish loading before a poll
  // catches a 503. The first answer of another form is returned with its body, so that the
  // mismatch shows it.
  for (const auto& h : seen) {
    json j = json::parse(h.body, nullptr, false);
    if (h.status != 503 || !j.is_object() || !j.contains("error") || j["error"].value("message", "") != "Loading model")
      return "unexpected " + std::to_string(h.status) + " " + h.body;
  }
  return "503 Loading model";
}

// The metric names of a /metrics answer that the node and the media fronts imitate.
std::string MetricNames(const std::string& text) {
  std::string names;
  // A name counts only at the start of a line and followed by a space, which leaves out the # HELP
  // and # TYPE lines and longer names with the same beginning. The values are ignored because they
  // change with load.
  for (const char* m : {"llamacpp:requests_processing", "llamacpp:requests_deferred"}) {
    bool found = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::string(m) + " ", 0) == 0) found = true;
    names += std::string(m) + (found ? "=present " : "=missing ");
  }
  return names;
}

// The server events of a stream, without their "data: " prefix.
std::vector<std::string> Events(const std::string& body) {
  // For "data: {}", a blank line, "data: [DONE]" and a blank line, the result is "{}" and
  // "[DONE]". A last event without its blank line is taken up to the end of the body.
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    size_t end = body.find("\n\n", at);
    out.push_back(body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
    // The search goes on behind the whole event, so a "data: " inside its payload does not start
    // another one.
    at = end == std::string::npos ? body.size() : end;
  }
  return out;
}

// Shared by the chat, embedding and split runs. Both sides get the same context and parallel
// settings, so the slot facts can be compared exactly.
wire::Assignment ChatAssignment() {
  wire::Assignment a;
  a.Model = "tiny";
  a.Ctx = 1024;
  a.Parallel = 2;
  return a;
}

// The questions of a chat engine, and the facts read from its answers.
Facts ChatFacts(const Side& s) {
  // Local to this function, so one side's server is killed before the other side is asked.
  Server srv;
  Start(s, ChatAssignment(), srv);
  if (::testing::Test::HasFatalFailure()) return {};
  Facts f;
  f["health while loading"] = LoadingFact(srv.loading);

  auto speed = node::measureModel({}, srv.base);
  // Rates differ from run to run and between fake and real, so only their sign becomes a fact. An
  // error message takes its place when the measurement fails.
  f["speed measurement"] = !speed ? speed.error().message()
                                  : (speed->decode > 0 && speed->prefill > 0 ? "positive rates" : "zero rate");
  f["speed slots"] = speed ? std::to_string(speed->slots) : "-";

  const json messages = {{{"role", "user"}, {"content", "Say hello"}}};
  Answer whole = Ask("POST", srv.base + "/v1/chat/completions", {{"messages", messages}, {"max_tokens", 4}});
  f["chat status"] = std::to_string(whole.status);
  auto usage = receipt::Usage(whole.body);
  // Token counts depend on the model, so it is enough that both are positive. The body goes into
  // the fact otherwise, to make the mismatch readable.
  f["chat usage"] = usage.found && usage.input > 0 && usage.output > 0 ? "counted" : "missing: " + whole.body;
  json wj = json::parse(whole.body, nullptr, false);
  // On a non-const json object, [] creates missing members as null, so an error object without
  // choices ends up as "not a string" and its body becomes the fact.
  f["chat message"] = wj.is_object() && wj["choices"][0]["message"]["content"].is_string() ? "text" : whole.body;
  f["chat model"] = wj.is_object() ? wj.value("model", "") : "";

  Answer streamed = Ask("POST", srv.base + "/v1/chat/completions",
                        {{"messages", messages},
                         {"max_tokens", 4},
                         {"stream", true},
                         {"stream_options", {{"include_usage", true}}}});
  auto events = Events(streamed.body);
  f["stream ends with [DONE]"] = !events.empty() && events.back() == "[DONE]" ? "yes" : "no";
  // The raw stream goes in unsplit, prefixes included, so the receipt reader has to find the
  // counts in that form by itself.
  auto susage = receipt::Usage(streamed.body);
  f["stream usage"] = susage.found && susage.input > 0 && susage.output > 0 ? "counted" : "missing";
  // Where the usage counts travel: with the finishing choice, or in an event of their own.
  std::string where = "none";
  // [DONE] is not valid JSON and is skipped. An event with usage and an empty choices list counts
  // as "in an event of its own"; one whose first choice has a finish_reason such as "stop" counts
  // as "with the finishing choice". If several carry usage, the last decides.
  for (const auto& e : events) {
    json j = json::parse(e, nullptr, false);
    if (!j.is_object() || !j.contains("usage")) continue;
    bool finishing = j["choices"].is_array() && !j["choices"].empty() && j["choices"][0]["finish_reason"].is_string();
    where = finishing ? "with the finishing choice" : "in an event of its own";
  }
  f["stream usage event"] = where;

  json props = json::parse(Ask("GET", srv.base + "/props").body, nullptr, false);
  // Slot count and slot context are compared as exact values, unlike the rates and token counts
  // above.
  f["props slots"] = std::to_string(node::slots({}, srv.base));
  f["props slot context"] =
      props.is_object() ? props["default_generation_settings"].value("n_ctx", json(0)).dump() : "-";
  // Only the presence of the alias is compared, not its text.
  f["props model alias"] = props.is_object() && props.contains("model_alias") ? "present" : "absent";
  f["metrics"] = MetricNames(Ask("GET", srv.base + "/metrics").body);
  f["web page"] = std::to_string(Ask("GET", srv.base + "/").status);
  return f;
}

// Starts a server of its own, because embedding mode and pooling are part of the assignment and
// must be set before Start.
Facts EmbedFacts(const Side& s) {
  wire::Assignment a = ChatAssignment();
  a.Embed = true;
  a.Pooling = "mean";
  Server srv;
  Start(s, a, srv);
  if (::testing::Test::HasFatalFailure()) return {};
  Facts f;
  auto speed = node::measureEmbed({}, srv.base);
  f["embedding speed"] = !speed ? speed.error().message() : (speed->decode > 0 ? "positive rate" : "zero rate");
  Answer e = Ask("POST", srv.base + "/v1/embeddings", {{"input", {"one two", "three"}}});
  json j = json::parse(e.body, nullptr, false);
  // Two inputs were sent, so exactly two entries are expected; the loop then turns the result
  // false if one of them has no numbers.
  bool vectors = j.is_object() && j["data"].is_array() && j["data"].size() == 2;
  if (vectors)
    for (const auto& d : j["data"]) vectors = vectors && d["embedding"].is_array() && !d["embedding"].empty();
  f["embedding vectors"] = vectors ? "one per input" : e.body;
  f["embedding usage"] = j.is_object() && j["usage"].value("prompt_tokens", 0) > 0 ? "counted" : e.body;
  return f;
}

// Runs the command-line programs and the rpc-server without a llama-server. A program that fails
// puts its error message into the fact, and the remaining ones are still asked.
Facts ToolFacts(const Side& s) {
  Facts f;
  auto listing = node::run({}, true, node::exe(s.bin, "llama-cli").string(), {"--list-devices"});
  f["list devices"] = listing ? std::to_string(node::parseListDevices(*listing).size()) + " devices"
                              : listing.error().message();
  // A short run: 64 prompt tokens, 16 generated, one repetition, no layers on a GPU. The sizes
  // need not match the fake's rows of 512 and 128, as only positive rates are compared.
  auto out = node::run({}, false, node::exe(s.bin, "llama-bench").string(),
                       {"-m", s.model.string(), "-ngl", "0", "-p", "64", "-n", "16", "-r", "1", "-o", "json"});
  if (!out) {
    f["bench"] = out.error().message();
  } else {
    auto b = node::parseBench(*out);
    f["bench"] = !b ? b.error().message()
                    : (b->PromptTokS > 0 && b->GenerateTokS > 0 ? "both rates" : "a rate missing");
  }
  const int port = testkit::freePort();
  std::atomic<int64_t> started{0};
  auto rpc = node::startRPCServer(s.bin.string(), port, "", false, started);
  if (!rpc) {
    f["rpc server"] = rpc.error().message();
  } else {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // The port opens some time after the process starts, so it is polled instead of tried once.
    f["rpc server"] = testkit::eventually([&] { return node::tcpUp(addr); }) ? "listening" : "not listening";
    (*rpc)->Kill();
  }
  return f;
}

// Name labels the failures of a group; ask runs the whole group against one side.
struct Question {
  const char* name;
  std::function<Facts(const Side&)> ask;
};

// Walks through the facts of the real side and expects the same text from the fake. EXPECT lets
// all differences of a group show in one run; a fact that the fake lacks appears as "(not asked)".
TEST(RealLlamaAgainstFakes, TheProjectReadsTheSameFromBoth) {
  auto real = RealSide();
  if (!real) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the fakes are not compared with the real llama.cpp";
  const std::vector<Question> questions = {{"llama-server chat", ChatFacts},
                                           {"llama-server embeddings", EmbedFacts},
                                           {"llama-cli, llama-bench, rpc-server", ToolFacts}};
  testkit::Scratch dir;
  const Side fake = FakeSide(dir.path());
  for (const auto& q : questions) {
    SCOPED_TRACE(q.name);
    const Facts from_fake = q.ask(fake);
    const Facts from_real = q.ask(*real);
    // An empty map would make the loop below pass without comparing anything.
    ASSERT_FALSE(from_real.empty());
    for (const auto& [what, value] : from_real) {
      auto it = from_fake.find(what);
      EXPECT_EQ(it == from_fake.end() ? "(not asked)" : it->second, value) << what;
    }
  }
}

// A worker's rpc-server behind its tunnel listener, which admits only the head; the head's
// llama-server reaches it through the head's loopback end of the tunnel, started with the
// arguments the node builds for a pipeline head.
TEST(RealLlamaSplit, TheHeadServesThroughTheWorkersRpcServerOverTheTunnel) {
  // Everything is set up from the worker outward: rpc-server, tunnel listener, the head's dial,
  // then the head's llama-server. Each step needs the address or the open port of the one before.
  auto real = RealSide();
  if (!real) GTEST_SKIP() << "DV_LLAMA_DIR is not set: no split over the real rpc-server";
  testca::TestCA ca;
  auto head = ca.NewIdentity("node");
  auto worker = ca.NewIdentity("node");

  const int rpc_port = testkit::freePort();
  std::atomic<int64_t> started{0};
  auto rpc = node::startRPCServer(real->bin.string(), rpc_port, "", false, started);
  ASSERT_TRUE(rpc) << rpc.error().message();
  const std::string rpc_addr = "127.0.0.1:" + std::to_string(rpc_port);
  ASSERT_TRUE(testkit::eventually([&] { return node::tcpUp(rpc_addr); })) << (*rpc)->Output().value_or("");

  // Port 0 lets the system choose; Addr() below gives the head the port actually taken.
  auto listener = node::tunnelListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  // Serving runs beside the test, with the head's ID as the peer to admit. The objects it captures
  // by reference are declared before ending, so they outlive the join.
  std::thread serving([&] { node::serveTunnel(worker, **listener, head->Self().ID, rpc_addr); });
  // Ends the worker's side also when an assertion leaves early.
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    (*listener)->Close();
    // Joined after the listener is closed, since serving would otherwise go on waiting for
    // connections. The join itself is required: destroying a joinable std::thread terminates the
    // program.
    serving.join();
    (*rpc)->Kill();
  }};
  auto t = node::dialTunnels(head, {{.NodeID = worker->Self().ID, .Addr = (*listener)->Addr(), .Epoch = 1}});
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->addrs.size(), 1u);

  {
    // The inner scope kills the head's server before the tunnel it uses is closed.
    const int port = testkit::freePort();
    // Start passes an empty list in this place; here the tunnel's local address makes the server a
    // pipeline head.
    auto p = node::startEngine(real->bin.string(), real->model.string(), false, t->addrs, port, ChatAssignment());
    ASSERT_TRUE(p) << p.error().message();
    Server srv;
    // Handed over at once, so a failed assertion further down still kills the process.
    srv.proc = std::move(*p);
    srv.base = "http://127.0.0.1:" + std::to_string(port);
    bool up = false;
    for (int i = 0; i < 1200 && !up && !srv.proc->Exited(); ++i) {
      up = node::healthy({}, srv.base);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(up) << srv.proc->Output().value_or("");
    // A correct answer alone would not show that the worker took part, so the connection is
    // checked as well while the server is running.
    EXPECT_TRUE(node::rpcConnected());
    Answer chat = Ask("POST", srv.base + "/v1/chat/completions",
                      {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"max_tokens", 4}});
    EXPECT_EQ(chat.status, 200) << chat.body;
    auto usage = receipt::Usage(chat.body);
    EXPECT_TRUE(usage.found && usage.output > 0) << chat.body;
  }
  t->close();
}

}  // namespace
