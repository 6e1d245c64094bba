#include "client/local/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "testing/kit/velmor_local.h"

namespace velmor {
namespace {

using namespace localtest;

const std::string kChat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})";
const std::string kStream = R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hi"}]})";
const std::string kEmbed = R"({"model":"tiny","input":"hi"})";

// A data folder with the fake llama-server as its CPU build.
struct Engine {
  Scratch tmp;
  fs::path data = tmp.path();
  LocalModel model{.Name = "tiny", .File = (tmp / "models" / "tiny.gguf").string(), .Source = "velmor"};

  explicit Engine(json script = json::object(), const std::string& build = "cpu") { install(script, build); }
  void install(json script, const std::string& build = "cpu") {
    script["launches"] = (data / "launches").string();
    script["record"] = (data / "record.json").string();
    linkFake("fake_llama_server", data / "llama" / build / "llama-server", script);
  }
  std::vector<json> launches() const { return lines(data / "launches"); }
  pid_t lastPid() const {
    std::ifstream in(data / "record.json");
    json j = json::parse(in, nullptr, false);
    return j.is_object() ? j.value("pid", 0) : 0;
  }
};

struct Reply {
  base::Result<net::ClientResponse> resp = base::Err("not sent");
  std::string body;
};

Reply run(LocalRunner& r, const std::string& path, const std::string& body, const LocalModel& m,
          std::stop_token stop = {}, std::function<void()> first_piece = nullptr) {
  Reply out;
  bool first = true;
  out.resp = r.Do(stop, path, body, m, [](const net::ClientResponse&) { return true; },
                  [&](std::string_view piece) {
                    out.body.append(piece);
                    if (first && first_piece) first_piece();
                    first = false;
                    return true;
                  });
  return out;
}

TEST(LocalRunner, TenConcurrentChatsShareOneEngine) {
  Engine e;
  LocalRunner r(e.data);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return run(r, "/v1/chat/completions", kChat, e.model); }));
  for (auto& f : replies) {
    Reply rep = f.get();
    ASSERT_TRUE(rep.resp) << rep.resp.error().message();
    EXPECT_EQ(rep.resp->status, 200);
    EXPECT_NE(rep.body.find("\"content\":\"hello\""), std::string::npos) << rep.body;
  }
  EXPECT_EQ(e.launches().size(), 1u);
  EXPECT_EQ(r.Loaded(), "tiny");
}

TEST(LocalRunner, ExactArgumentsLogAndWorkingFolder) {
  Engine e;
  LocalRunner r(e.data);
  ASSERT_TRUE(run(r, "/v1/chat/completions", kChat, e.model).resp);
  const std::string sock = r.Socket();
  // A Unix socket in the data folder's "sockets" (the real server listens on one when
  // --host ends in ".sock"); --jinja for tool calls and the model's own template; half the
  // CPUs, as the node does.
  ASSERT_EQ(fs::path(sock).parent_path(), e.data / "sockets");
  EXPECT_TRUE(sock.ends_with(".sock")) << sock;
  const json want = {"-m",   e.model.File, "--host", sock,    "-c",      "8192", "--no-webui",
                     "--alias", "tiny",    "--jinja", "-t", std::to_string(engineThreads())};
  ASSERT_EQ(e.launches().size(), 1u);
  EXPECT_EQ(e.launches()[0], want);
  // The engine runs in its program's folder.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(e.lastPid()) + "/cwd"), e.data / "llama" / "cpu");

  ASSERT_TRUE(run(r, "/v1/embeddings", kEmbed, e.model).resp);
  json embed = want;
  embed[3] = r.Socket();
  EXPECT_NE(r.Socket(), sock) << "each launch its own socket";
  EXPECT_FALSE(fs::exists(sock)) << "a stopped engine's socket goes";
  // No pooling in the model's header (here: no GGUF at all): mean pooling.
  for (const char* a : {"--embeddings", "--pooling", "mean"}) embed.push_back(a);
  ASSERT_EQ(e.launches().size(), 2u);
  EXPECT_EQ(e.launches()[1], embed);

  // Both launches in one log, each after its own header line; readable by all.
  std::string log = base::ReadFile(e.data / "local-engine.log").value();
  const std::string first = "\n=== ";
  ASSERT_TRUE(log.starts_with(first)) << log;
  EXPECT_NE(log.find(" start tiny on " + fs::path(sock).filename().string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" start tiny on " + fs::path(r.Socket()).filename().string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fake llama-server: listening on " + sock), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat((e.data / "local-engine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Another mode (or model) asked for while a reply streams waits for the reply's end: the
// stream is never cut to make room, and the engine is replaced after it.
TEST(LocalRunner, AnotherModeWaitsForTheStreamToEnd) {
  Engine e;
  const fs::path go = e.tmp / "go";
  e.install({{"hold", go.string()}, {"repeat", 3}});
  LocalRunner r(e.data);
  std::promise<void> streaming;
  auto chat = std::async(std::launch::async, [&] {
    return run(r, "/v1/chat/completions", kStream, e.model, {}, [&] { streaming.set_value(); });
  });
  streaming.get_future().wait();
  const pid_t chat_pid = e.lastPid();

  auto emb = std::async(std::launch::async, [&] { return run(r, "/v1/embeddings", kEmbed, e.model); });
  // It waits: no second engine while the stream is on.
  EXPECT_EQ(emb.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(e.launches().size(), 1u);
  EXPECT_TRUE(alive(chat_pid));
  std::ofstream(go) << "";

  Reply whole = chat.get();
  ASSERT_TRUE(whole.resp) << whole.resp.error().message();
  EXPECT_NE(whole.body.find("[DONE]"), std::string::npos) << whole.body;
  Reply got = emb.get();
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  EXPECT_EQ(got.resp->status, 200);
  EXPECT_NE(got.body.find("\"embedding\""), std::string::npos);
  EXPECT_FALSE(alive(chat_pid));
  auto l = e.launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(std::find(l[1].begin(), l[1].end(), "--embeddings"), l[1].end());
}

// The wait is bounded: past Busy the other request fails with a clear message (and the
// stream still ends whole); a caller leaving while it waits ends the wait at once.
TEST(LocalRunner, TheWaitForAnotherModelIsBounded) {
  Engine e;
  const fs::path go = e.tmp / "go";
  e.install({{"hold", go.string()}, {"repeat", 2}});
  LocalRunner r(e.data);
  r.Busy = std::chrono::milliseconds(400);
  std::promise<void> streaming;
  auto chat = std::async(std::launch::async, [&] {
    return run(r, "/v1/chat/completions", kStream, e.model, {}, [&] { streaming.set_value(); });
  });
  streaming.get_future().wait();
  const LocalModel other{.Name = "other", .File = e.model.File, .Source = "velmor"};

  Reply busy = run(r, "/v1/chat/completions", R"({"model":"other","messages":[]})", other);
  ASSERT_FALSE(busy.resp);
  EXPECT_EQ(busy.resp.error().message(),
            "the local engine is busy with tiny; try again when its replies have ended");
  Reply emb = run(r, "/v1/embeddings", kEmbed, e.model);
  ASSERT_FALSE(emb.resp);
  EXPECT_NE(emb.resp.error().message().find("busy with tiny"), std::string::npos);

  r.Busy = std::chrono::minutes(5);
  std::stop_source leave;
  auto waiting = std::async(std::launch::async, [&] { return run(r, "/v1/embeddings", kEmbed, e.model, leave.get_token()); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  leave.request_stop();
  Reply left = waiting.get();
  ASSERT_FALSE(left.resp);
  EXPECT_EQ(left.resp.error().message(), "context canceled");

  std::ofstream(go) << "";
  Reply whole = chat.get();
  ASSERT_TRUE(whole.resp) << whole.resp.error().message();
  EXPECT_NE(whole.body.find("[DONE]"), std::string::npos) << whole.body;
  EXPECT_EQ(e.launches().size(), 1u);
  EXPECT_EQ(r.Loaded(), "tiny");
}

// Each launch gets a key of its own, in its environment (never on the command line, which
// every user can read); the engine refuses a request without it, and the runner sends
// it. The engine waits passively for work, like the node's.
TEST(LocalRunner, EachLaunchHasItsOwnKeyAndPassiveThreads) {
  Engine e;
  ::unsetenv("OMP_WAIT_POLICY");
  LocalRunner r(e.data);
  std::vector<std::string> keys;
  for (const std::string path : {"/v1/chat/completions", "/v1/embeddings"}) {
    Reply rep = run(r, path, path == "/v1/embeddings" ? kEmbed : kChat, e.model);
    ASSERT_TRUE(rep.resp) << rep.resp.error().message();
    EXPECT_EQ(rep.resp->status, 200) << rep.body;
    std::ifstream in(e.data / "record.json");
    json rec = json::parse(in);
    EXPECT_EQ(rec["env"].value("OMP_WAIT_POLICY", ""), "PASSIVE");
    const std::string key = rec["env"].value("LLAMA_API_KEY", "");
    EXPECT_EQ(key.size(), 64u);
    for (const json& a : rec["args"]) EXPECT_EQ(a.get<std::string>().find(key), std::string::npos);
    keys.push_back(key);

    // Another program on the computer, without the key.
    net::Client plain;
    for (const std::string& p : {std::string("/v1/chat/completions"), std::string("/v1/embeddings")}) {
      auto direct = plain.Do(net::ClientRequest{.method = "POST",
                                                .url = "http://localhost" + p,
                                                .body = path == "/v1/embeddings" ? kEmbed : kChat,
                                                .unix_socket = r.Socket()});
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->status, 401) << p;
    }
  }
  EXPECT_NE(keys[0], keys[1]);
}

// A reply that breaks off names no engine address (the Anthropic error event, "velmor
// run" and the logs show the message): its socket is the engine's own business.
TEST(LocalRunner, ABrokenReplyHidesTheEngineAddress) {
  Engine e;
  e.install({{"hold", (e.tmp / "never").string()}, {"repeat", 2}});
  LocalRunner r(e.data);
  std::string sock;
  Reply cut = run(r, "/v1/chat/completions", kStream, e.model, {}, [&] {
    sock = r.Socket();
    ::kill(e.lastPid(), SIGKILL);
  });
  ASSERT_FALSE(cut.resp);
  const std::string m = cut.resp.error().message();
  EXPECT_TRUE(m.starts_with("local engine: ")) << m;
  EXPECT_EQ(m.find("127.0.0.1"), std::string::npos) << m;
  EXPECT_EQ(m.find(".sock"), std::string::npos) << m;
  EXPECT_FALSE(sock.empty());
}

TEST(LocalRunner, CrashedEngineIsReplacedOnANewSocket) {
  Engine e;
  LocalRunner r(e.data);
  ASSERT_TRUE(run(r, "/v1/chat/completions", kChat, e.model).resp);
  const std::string sock = r.Socket();
  ASSERT_EQ(::kill(e.lastPid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return r.Loaded().empty(); }));

  Reply again = run(r, "/v1/chat/completions", kChat, e.model);
  ASSERT_TRUE(again.resp) << again.resp.error().message();
  EXPECT_EQ(again.resp->status, 200);
  EXPECT_EQ(e.launches().size(), 2u);
  EXPECT_NE(r.Socket(), sock);
  EXPECT_EQ(r.Loaded(), "tiny");
}

// The inodes of the TCP sockets listening on this machine (IPv4 and IPv6).
std::set<std::string> listeningTCP() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

// Another user of the computer can neither reach an engine nor tie up its HTTP threads:
// no engine listens on TCP, its socket lies in a folder only the user may enter, and a
// connection as another user ("nobody") is refused.
TEST(LocalRunner, EnginesListenOnlyOnASocketInAClosedFolder) {
  Engine e;
  // The node's engine builds (0755) live beside the sockets, in a folder of their own.
  fs::create_directories(e.data / "engines" / "llamacpp");
  fs::permissions(e.data / "engines", fs::perms(0755));
  LocalRunner r(e.data);
  for (const char* path : {"/v1/chat/completions", "/v1/embeddings"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(run(r, path, std::string(path) == "/v1/embeddings" ? kEmbed : kChat, e.model).resp);
    const pid_t pid = e.lastPid();
    ASSERT_GT(pid, 0);
    const std::set<std::string> listening = listeningTCP();
    int sockets = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      const std::string to = fs::read_symlink(fd.path(), ec).string();
      if (!to.starts_with("socket:[")) continue;
      ++sockets;
      EXPECT_FALSE(listening.contains(to.substr(8, to.size() - 9))) << "the engine listens on TCP: " << to;
    }
    EXPECT_GT(sockets, 0);
    const std::string sock = r.Socket();
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(sock).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
      std::cout << "skipped: reaching the engine as another user needs root, runuser and curl\n";
      continue;
    }
    // curl as "nobody": exit 7 is "could not connect".
    const std::string cmd = "/usr/sbin/runuser -u nobody -- /usr/bin/curl -s -o /dev/null -m 5 --unix-socket '" +
                            sock + "' http://localhost/health";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
    EXPECT_EQ(WEXITSTATUS(rc), 7) << cmd;
    // The owner reaches it with the same command.
    const int own = std::system(("/usr/bin/curl -s -o /dev/null -m 5 --unix-socket '" + sock +
                                 "' http://localhost/health").c_str());
    EXPECT_EQ(WIFEXITED(own) ? WEXITSTATUS(own) : -1, 0);
  }
}

// A hung engine lets its callers go after the call's time limit.
TEST(LocalRunner, CallsToTheEngineHaveATimeLimit) {
  Engine e(json{{"reply_delay_ms", 60000}});
  LocalRunner r(e.data);
  r.Call = std::chrono::milliseconds(500);
  Reply rep = run(r, "/v1/chat/completions", kChat, e.model);
  ASSERT_FALSE(rep.resp);
  EXPECT_NE(rep.resp.error().message().find("timeout"), std::string::npos) << rep.resp.error().message();
}

TEST(LocalRunner, CallerStoppingDuringLoadLeavesNoProcess) {
  Engine e(json{{"health", {503}}});
  LocalRunner r(e.data);
  r.Health.every = std::chrono::milliseconds(20);
  std::stop_source stop;
  auto req = std::async(std::launch::async, [&] { return run(r, "/v1/chat/completions", kChat, e.model, stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return e.lastPid() > 0; }));
  const pid_t pid = e.lastPid();
  stop.request_stop();
  Reply rep = req.get();
  ASSERT_FALSE(rep.resp);
  EXPECT_EQ(rep.resp.error().message(), "context canceled");
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(r.Loaded(), "");
}

TEST(LocalRunner, LoadFailures) {
  struct Case {
    std::string name;
    json script;
    base::Duration limit;
    std::string want;
  };
  const Case cases[] = {
      {"exits while loading", {{"health", {503}}, {"exit_after", 2}, {"exit_code", 3}}, std::chrono::minutes(5),
       "local engine exited while loading the model; see local-engine.log"},
      {"never ready", {{"health", {503}}}, std::chrono::milliseconds(300),
       "local engine did not load the model in time"},
  };
  for (const Case& c : cases) {
    Engine e(c.script);
    LocalRunner r(e.data);
    r.Health = {.limit = c.limit, .every = std::chrono::milliseconds(20)};
    Reply rep = run(r, "/v1/chat/completions", kChat, e.model);
    ASSERT_FALSE(rep.resp) << c.name;
    EXPECT_EQ(rep.resp.error().message(), c.want) << c.name;
    EXPECT_FALSE(alive(e.lastPid())) << c.name;
    EXPECT_EQ(r.Loaded(), "") << c.name;
  }
}

TEST(LocalRunner, EngineProgramByBuildOrder) {
  struct Case {
    std::vector<std::string> builds;  // folders holding llama-server; "!x": a folder named llama-server
    std::string want;                 // build used; "" for none
  };
  const Case cases[] = {
      {{"cpu", "vulkan"}, "vulkan"},
      {{"cpu"}, "cpu"},
      {{"cpu", "metal", "cuda"}, "cuda"},
      {{"metal", "cpu"}, "metal"},
      {{"!vulkan", "cpu"}, "cpu"},
      {{"other"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Scratch tmp;
    for (std::string b : c.builds) {
      bool folder = b.starts_with('!');
      if (folder) b.erase(0, 1);
      fs::create_directories(tmp / "llama" / b);
      if (folder) fs::create_directories(tmp / "llama" / b / "llama-server");
      else std::ofstream(tmp / "llama" / b / "llama-server") << "x";
    }
    auto got = findLlamaServer(tmp.path());
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no local engine yet: llama-server is downloaded the first time the node starts");
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, tmp.path() / "llama" / c.want / "llama-server");
    }
  }

  // A request without any engine program fails with that text, and an installed vulkan
  // build wins over cpu when the runner starts one.
  Scratch none;
  LocalRunner empty(none.path());
  Reply rep = run(empty, "/v1/chat/completions", kChat, {.Name = "m", .File = "/m.gguf"});
  ASSERT_FALSE(rep.resp);
  EXPECT_EQ(rep.resp.error().message(), "no local engine yet: llama-server is downloaded the first time the node starts");

  Engine e(json::object(), "cpu");
  e.install(json::object(), "vulkan");
  LocalRunner r(e.data);
  ASSERT_TRUE(run(r, "/v1/chat/completions", kChat, e.model).resp);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(e.lastPid()) + "/cwd"), e.data / "llama" / "vulkan");
}

TEST(LocalRunner, ReaperStopsTheIdleEngineOnTheClock) {
  Engine e;
  const fs::path go = e.tmp / "go";
  e.install({{"hold", go.string()}});
  base::FakeClock clock;
  LocalRunner r(e.data, clock);
  const auto tick = [&] {
    clock.Advance(std::chrono::seconds(30));
    clock.WaitForSleepers(1);  // the reaper has looked and sleeps again
  };
  ASSERT_TRUE(run(r, "/v1/chat/completions", kChat, e.model).resp);
  clock.WaitForSleepers(1);
  pid_t pid = e.lastPid();
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(r.Loaded(), "tiny") << "idle exactly the idle time";
  tick();
  EXPECT_EQ(r.Loaded(), "") << "idle longer than the idle time";
  EXPECT_FALSE(alive(pid));

  // A reply still streaming keeps its engine, however long it takes.
  std::promise<void> streaming;
  auto chat = std::async(std::launch::async, [&] {
    return run(r, "/v1/chat/completions", kStream, e.model, {}, [&] { streaming.set_value(); });
  });
  streaming.get_future().wait();
  pid = e.lastPid();
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(r.Loaded(), "tiny");
  std::ofstream(go) << "";
  ASSERT_TRUE(chat.get().resp);
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(r.Loaded(), "tiny");
  tick();
  EXPECT_EQ(r.Loaded(), "");
  EXPECT_FALSE(alive(pid));
}

TEST(LocalRunner, SpeedFromTheRepliesTimings) {
  Engine e;
  LocalRunner r(e.data);
  struct Step {
    std::string name;
    json script;
    std::string path, body;
    std::string model;
    double want_tiny;
  };
  const Step steps[] = {
      {"a reply with timings", {{"tps", 42.5}}, "/v1/chat/completions", kChat, "tiny", 42.5},
      {"a reply without timings", json::object(), "/v1/chat/completions", kChat, "tiny", 42.5},
      {"a stream with two timings", {{"tps", {99, 7.25}}}, "/v1/chat/completions", kStream, "tiny", 7.25},
      {"embeddings", {{"tps", 3}}, "/v1/embeddings", kEmbed, "other", 7.25},
  };
  for (const Step& s : steps) {
    r.Stop();  // the fake reads its script when it starts
    e.install(s.script);
    LocalModel m = e.model;
    m.Name = s.model;
    Reply rep = run(r, s.path, s.body, m);
    ASSERT_TRUE(rep.resp) << s.name << ": " << rep.resp.error().message();
    EXPECT_EQ(r.Speed("tiny"), s.want_tiny) << s.name;
  }
  EXPECT_EQ(r.Speed("other"), 0);
  EXPECT_EQ(base::ReadFile(e.data / "local-speed.json").value(), "{\n  \"tiny\": 7.25\n}");
  struct stat st {};
  ASSERT_EQ(::stat((e.data / "local-speed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  LocalRunner later(e.data);
  EXPECT_EQ(later.Speed("tiny"), 7.25);
}

TEST(LocalRunner, LastTPSReadsTheLastMember) {
  struct Case {
    std::string tail;
    double want;
  };
  const Case cases[] = {
      {R"({"timings":{"predicted_per_second":42.5}})", 42.5},
      {"\"predicted_per_second\" :\n 1e2,", 100},
      {R"("predicted_per_second":1,"x":{"predicted_per_second":2.5}})", 2.5},
      {R"("predicted_per_second":4-2)", 0},
      {R"("predicted_per_second":"fast")", 0},
      {R"("predicted_per_second":1e999)", 0},
      {"no timings here", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(lastTPS(c.tail), c.want) << c.tail;

  // The reader keeps enough of the end, across pieces, and only the end.
  speedReader split;
  split.Write(std::string(100000, 'x') + R"({"predicted_per_)");
  split.Write(R"(second":12.5})");
  EXPECT_EQ(split.Finish(), 12.5);
  EXPECT_EQ(split.Finish(), 0);  // once only
  speedReader early;
  early.Write(R"({"predicted_per_second":12.5})");
  early.Write(std::string(9000, 'x'));
  EXPECT_EQ(early.Finish(), 0);
  // Whatever the pieces, the last 4 KiB are kept and nothing before the last 8 KiB: a
  // member 4000 bytes before the end is found, one 9000 before it never, and a reply of
  // at most 8 KiB is kept whole.
  const std::string member = R"({"predicted_per_second":3.5})";
  for (size_t piece : {1, 7, 100, 4000, 4096, 5000, 8192, 9000}) {
    for (const auto& [before_end, total, want] : {std::tuple{4000, 20000, 3.5}, std::tuple{9000, 20000, 0.0},
                                                  std::tuple{6000, 8192, 3.5}}) {
      std::string reply = std::string(total - before_end, 'a') + member;
      reply += std::string(total - reply.size(), 'z');
      speedReader r;
      for (size_t at = 0; at < reply.size(); at += piece) r.Write(std::string_view(reply).substr(at, piece));
      EXPECT_EQ(r.Finish(), want) << "pieces of " << piece << ", member " << before_end << " before the end of "
                                  << total;
    }
  }
}

}  // namespace
}  // namespace velmor
