// Start-up of the built program: flags, the single-instance port and its fallbacks, a
// second start, damaged settings and the page's quit call.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the program as a child process with its settings and data in a temporary folder,
// and judges it by exit code, output files, client.log and HTTP replies. Start spawns the child,
// WaitServing polls until the page answers, PageCall sends requests as the page would, Quit asks
// for the end and Finish collects the exit code. A serving child must get Quit before Finish, or
// Finish waits out its limit and kills it. Given a defaults JSON, Start runs velmor-test, so
// ports, mirror and release keys can be set.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the X characters in this string's own buffer, so tmpl is
    // the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "velmor-start-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    // The error code form keeps the destructor from throwing when something cannot be removed.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& n) const { return path_ / n; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string Bin(const char* var, const char* fallback, const std::string& name) {
  const char* dir = std::getenv(var);
  return fs::absolute(fs::path(dir ? dir : fallback) / name).string();
}

std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// One run of velmor (or velmor-test with the given defaults file).
struct Child {
  platform::Process proc;
  fs::path out, err;
};

// The counter gives each child its own output and defaults files. Two starts in one folder would
// write, for example, out1 and err1, then out2 and err2, so their messages stay apart.
Child Start(const std::vector<std::string>& args, const Scratch& tmp, const std::string& defaults_json = "") {
  static int n = 0;
  ++n;
  platform::SpawnOptions o;
  o.argv = {defaults_json.empty() ? Bin("DV_BIN_DIR", "bin", "velmor") : Bin("DV_TESTS_DIR", "tests", "velmor-test")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!defaults_json.empty()) {
    fs::path d = tmp / ("defaults" + std::to_string(n) + ".json");
    std::ofstream(d) << defaults_json;
    o.env.push_back("VELMOR_TEST_DEFAULTS=" + d.string());
  }
  // Keeps the child away from the settings of the user who runs the tests.
  o.env.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());
  fs::path out = tmp / ("out" + std::to_string(n)), err = tmp / ("err" + std::to_string(n));
  o.stdout_sink = platform::Sink::File(out);
  o.stderr_sink = platform::Sink::File(err);
  o.die_with_parent = true;
  auto p = platform::Spawn(std::move(o));
  if (!p) std::abort();
  return Child{std::move(*p), out, err};
}

int Finish(Child& c) {
  auto st = c.proc.Wait(std::chrono::seconds(60));
  // A child still running after 60 seconds is killed with its tree. The code -100 is one no test
  // expects, so a hang shows as a failed comparison.
  if (!st) {
    c.proc.KillTree();
    return -100;
  }
  return st->code;
}

int FreePort() { return *platform::FreeLoopbackPort(); }

// Waits until the page answers with the client's header; false when the process ended.
bool WaitServing(Child& c, int port) {
  net::Client client(net::ClientOptions{.connect_timeout = std::chrono::seconds(2), .timeout = std::chrono::seconds(5)});
  // The pauses alone add up to 1000 times 20 ms, or 20 seconds; slow requests make the wait
  // longer.
  for (int i = 0; i < 1000; ++i) {
    auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    // The header tells the client from another program that happens to answer on the port.
    if (r && r->headers.Get("X-Velmor") == "1") return true;
    // A child that has ended can never answer, so the wait stops early and the caller can print
    // its error output.
    if (c.proc.Poll()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gets the cookie from the page, then sends a page request as the page would.
base::Result<net::ClientResponse> PageCall(int port, const std::string& method, const std::string& path) {
  net::Client client;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto page = BASE_TRY(client.Do({.url = base + "/"}));
  std::string cookie = page.headers.Get("Set-Cookie");
  // Only the name and value go back to the server: "a=b; Path=/" becomes "a=b". Without a ';' find
  // gives npos and the whole text is kept.
  cookie = cookie.substr(0, cookie.find(';'));
  net::ClientRequest req{.method = method, .url = base + path};
  req.headers.Set("Cookie", cookie);
  req.headers.Set("X-Ondrel", "1");
  return client.Do(req);
}

// Asks the client to quit.
int Quit(int port) {
  auto r = PageCall(port, "POST", "/api/quit");
  // -1 is not an HTTP status, so a failed call cannot be mistaken for a reply.
  return r ? r->status : -1;
}

// Defaults(18650, 20001, 20001) gives
// {"port":18650,"fallback_port_first":20001,"fallback_port_last":20001}. With first equal to last
// there is one fallback, so a test knows where to find the child.
std::string Defaults(int port, int first, int last) {
  return "{\"port\":" + std::to_string(port) + ",\"fallback_port_first\":" + std::to_string(first) +
         ",\"fallback_port_last\":" + std::to_string(last) + "}";
}

TEST(VelmorStartup, VersionAndRefusedListenAddresses) {
  Scratch tmp;
  Child v = Start({"-version"}, tmp);
  EXPECT_EQ(Finish(v), 0);
  // The version is written out here and in the log check of the next test, so both change with a
  // release.
  EXPECT_EQ(Read(v.out), "velmor 0.3.5\n");
  // The second address is a loopback address too, but the IPv6 form is refused with the same
  // message.
  for (std::string addr : {"0.0.0.0:18650", "[::1]:18650"}) {
    Child c = Start({"-no-browser", "-data", (tmp / "d").string(), "-listen", addr}, tmp);
    EXPECT_EQ(Finish(c), 2) << addr;
    EXPECT_EQ(Read(c.err), "the page must listen on a loopback address (127.0.0.1:port)\n") << addr;
    // The refusal has to come before the data folder is made.
    EXPECT_FALSE(fs::exists(tmp / "d")) << addr;
  }
  Child bad = Start({"-no-browser", "-nonsense"}, tmp);
  EXPECT_EQ(Finish(bad), 2);
  EXPECT_TRUE(Read(bad.err).starts_with("flag provided but not defined: -nonsense\nUsage of velmor:\n"));
}

TEST(VelmorStartup, ServesQuitsAndASecondStartFindsTheFirst) {
  Scratch tmp;
  int port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Child first = Start({"-no-browser", "-listen", listen, "-data", (tmp / "one").string()}, tmp);
  ASSERT_TRUE(WaitServing(first, port)) << Read(first.err);
  // The mask drops the set-id and sticky bits; what is left must be exactly 0700.
  EXPECT_EQ(fs::status(tmp / "one").permissions() & fs::perms::all, fs::perms::owner_all);

  // Same address but another data folder: the second start must exit with 0, not with the listen
  // error, because it is the client itself that holds the port.
  Child second = Start({"-no-browser", "-listen", listen, "-data", (tmp / "two").string()}, tmp);
  EXPECT_EQ(Finish(second), 0) << Read(second.err);

  EXPECT_EQ(Quit(port), 200);
  EXPECT_EQ(Finish(first), 0) << Read(first.err);
  std::string log = Read(tmp / "one" / "client.log");
  EXPECT_NE(log.find("msg=velmor version=0.3.5 page=http://" + listen + "/"), std::string::npos) << log;
  // Read gives "" for a missing file as well as an empty one, so either passes.
  EXPECT_EQ(Read(tmp / "two" / "client.log"), "");
}

// Another program on the usual port: one that answers without the client's header, and
// one that accepts but never answers. Either way the client moves to a fallback port.
TEST(VelmorStartup, ForeignOrSilentListenerMovesToTheNextPort) {
  net::Router foreign_router;
  foreign_router.Handle("GET", "/", [](const net::Request&, net::ResponseWriter& w) { net::WriteText(w, 200, "hi"); });
  net::Server foreign(net::ServerOptions{}, foreign_router.AsService());
  auto fb = foreign.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fb);
  int foreign_port = std::stoi(fb->substr(fb->rfind(':') + 1));

  // This socket listens but accept is never called. The kernel still completes connections up to
  // the backlog, so a probe connects and then waits without a reply.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  // The bind used port 0, so the real number has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silent_port = ntohs(a.sin_port);

  for (int taken : {foreign_port, silent_port}) {
    Scratch tmp;
    int next = FreePort();
    Child c = Start({"-no-browser", "-data", (tmp / "d").string()}, tmp, Defaults(taken, next, next));
    ASSERT_TRUE(WaitServing(c, next)) << Read(c.err);
    EXPECT_EQ(Quit(next), 200);
    EXPECT_EQ(Finish(c), 0);
    std::string log = Read(tmp / "d" / "client.log");
    EXPECT_NE(log.find("level=WARN msg=\"the usual port is taken by another program; using another\" page=http://"
                       "127.0.0.1:" + std::to_string(next) + "/"),
              std::string::npos)
        << log;

    // Given explicitly, a taken address ends start-up.
    std::string listen = "127.0.0.1:" + std::to_string(taken);
    // The fallback range is the same as above, but with -listen it must not be used: the exit code
    // is 1.
    Child e = Start({"-no-browser", "-listen", listen, "-data", (tmp / "e").string()}, tmp, Defaults(taken, next, next));
    EXPECT_EQ(Finish(e), 1);
    EXPECT_TRUE(Read(e.err).starts_with("cannot listen on " + listen + ": ")) << Read(e.err);
  }
  ::close(silent);
  foreign.Shutdown(std::chrono::seconds(1));
}

TEST(VelmorStartup, DamagedSettingsEndStartUp) {
  Scratch tmp;
  fs::create_directories(tmp / "d");
  // The JSON breaks off after the key, so it cannot be parsed. Start-up must end with 1, where a
  // bad flag gives 2.
  std::ofstream(tmp / "d" / "config.json") << "{\"gateway\":";
  int port = FreePort();
  Child c = Start({"-no-browser", "-data", (tmp / "d").string()}, tmp, Defaults(port, port, port));
  EXPECT_EQ(Finish(c), 1);
  EXPECT_TRUE(Read(c.err).starts_with("config.json is damaged: ")) << Read(c.err);
}

// The build's release keys parse, so the program has an updater: a check against a dead
// manifest address answers 200 with the failure, and the state reply shows it. Keys that
// do not parse leave the program without one. (The mirror moves to loopback too, so that
// the test sends nothing beyond this machine.)
TEST(VelmorStartup, TheUpdateRoutesFollowTheReleaseKeys) {
  Scratch tmp;
  const std::string dead = "https://127.0.0.1:" + std::to_string(FreePort()) + "/client/manifest.json";
  const std::string mirror = "https://127.0.0.2:" + std::to_string(FreePort()) + "/client/manifest.json";
  struct Case {
    std::string keys_member;  // empty: the build's keys
    bool updater;
  };
  const Case cases[] = {{"", true}, {"\"release_keys\":\"not-a-key\",", false}};
  for (const Case& c : cases) {
    int port = FreePort();
    // Position 1 is just after the opening brace, so the new members come before "port".
    // keys_member brings its own trailing comma, and an empty one leaves the JSON valid.
    std::string defaults = Defaults(port, port, port).insert(1, "\"manifest_mirror\":\"" + mirror + "\"," + c.keys_member);
    Child child = Start({"-no-browser", "-listen", "127.0.0.1:" + std::to_string(port), "-data",
                         (tmp / ("d" + std::to_string(port))).string(), "-update-url", dead},
                        tmp, defaults);
    ASSERT_TRUE(WaitServing(child, port)) << Read(child.err);
    auto check = PageCall(port, "POST", "/api/update/check");
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->status, 200) << check->body;
    // Read after the check, because the state must show the failure that the check left behind.
    auto state = PageCall(port, "GET", "/api/state");
    ASSERT_TRUE(state);
    auto apply = PageCall(port, "POST", "/api/update/apply");
    ASSERT_TRUE(apply);
    if (c.updater) {
      EXPECT_TRUE(check->body.starts_with("{\"error\":\"")) << check->body;
      EXPECT_NE(check->body.find("127.0.0.2"), std::string::npos) << "the mirror's failure shows last: " << check->body;
      EXPECT_NE(state->body.find("\"update\":{\"error\":"), std::string::npos) << state->body;
      // With an updater the route exists but has nothing to install, hence 502; without one the
      // answer is 404.
      EXPECT_EQ(apply->status, 502) << apply->body;
      EXPECT_EQ(apply->body, "{\"error\":{\"message\":\"no newer release\"}}\n");
    } else {
      EXPECT_EQ(check->body, "{}\n");
      EXPECT_NE(state->body.find("\"update\":{}"), std::string::npos) << state->body;
      EXPECT_EQ(apply->status, 404) << apply->body;
    }
    // Sent without a body, which must give 400 in both cases, with or without an updater.
    auto off = PageCall(port, "POST", "/api/autoupdate");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 400) << "the switch needs its body";
    EXPECT_EQ(Quit(port), 200);
    EXPECT_EQ(Finish(child), 0) << Read(child.err);
  }
}

// The page's machine view answers the profile of this computer (GPUs found or not).
TEST(VelmorStartup, MachineProfileRoute) {
  Scratch tmp;
  int port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Child c = Start({"-no-browser", "-listen", listen, "-data", (tmp / "d").string()}, tmp);
  ASSERT_TRUE(WaitServing(c, port)) << Read(c.err);
  net::Client client;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto page = client.Do({.url = base + "/"});
  ASSERT_TRUE(page);
  std::string cookie = page->headers.Get("Set-Cookie");
  net::ClientRequest req{.url = base + "/api/machine"};
  req.headers.Set("Cookie", cookie.substr(0, cookie.find(';')));
  req.headers.Set("X-Ondrel", "1");
  auto r = client.Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Only the start and the next key are compared, so the list of cards may be empty or filled.
  EXPECT_TRUE(r->body.starts_with("{\"gpus\":[")) << r->body;
  EXPECT_NE(r->body.find("],\"islands\":["), std::string::npos) << r->body;
  EXPECT_EQ(Quit(port), 200);
  EXPECT_EQ(Finish(c), 0);
}

}  // namespace

// The speech route of a running client, asked with the local API token, when the speech
// program is not installed.
TEST(VelmorStartup, TranscriptionWithoutTheSpeechProgram) {
  Scratch tmp;
  int port = FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Child c = Start({"-no-browser", "-listen", "127.0.0.1:" + std::to_string(port), "-data", (tmp / "d").string()}, tmp);
  ASSERT_TRUE(WaitServing(c, port)) << Read(c.err);

  net::Client client;
  auto page = client.Do({.url = base + "/"});
  ASSERT_TRUE(page);
  std::string cookie = page->headers.Get("Set-Cookie");
  // The local API is switched on by a page request, which needs the cookie and header; the reply
  // carries the token that later calls use.
  net::ClientRequest on{.method = "POST", .url = base + "/api/localapi", .body = R"({"on":true})"};
  on.headers.Set("Cookie", cookie.substr(0, cookie.find(';')));
  on.headers.Set("X-Ondrel", "1");
  auto view = client.Do(on);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->status, 200) << view->body;
  const std::string key = "\"token\":\"";
  size_t at = view->body.find(key);
  ASSERT_NE(at, std::string::npos) << view->body;
  // The token runs from the end of the key to the next quote. The key is 9 characters long, so
  // with at = 10 it starts at 19, and a closing quote at 25 gives a length of 6.
  std::string token = view->body.substr(at + key.size(), view->body.find('"', at + key.size()) - at - key.size());

  net::ClientRequest audio{.method = "POST", .url = base + "/v1/audio/transcriptions", .body = "RIFF"};
  // This call carries the token alone, without the page's cookie or header, as another program
  // would send it.
  audio.headers.Set("Authorization", "Bearer " + token);
  audio.headers.Set("Content-Type", "audio/wav");
  auto r = client.Do(audio);
  ASSERT_TRUE(r);
  // 503 with a message, not 404: the route is there, but what it needs is not installed.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":{\"message\":\"speech recognition is not installed on this computer\"}}\n");

  EXPECT_EQ(Quit(port), 200);
  EXPECT_EQ(Finish(c), 0) << Read(c.err);
}
