// A fake platform gateway as the desktop client uses it, on 127.0.0.x over http or
// https. It keeps accounts, keys and recovery codes in memory and serves:
//
//   POST /v1/signup              invite code + account -> key, recovery code
//   POST /v1/trial/claim         trial key as bearer + account -> api_key, recovery code
//   POST /v1/recover             account + code -> new key and code, revoked_keys (401 when wrong)
//   POST /v1/keys/recovery-code  key -> new recovery code
//   POST /v1/account/merge       target key as bearer + from_key -> figures; the old
//                                account's keys are retired (404 when merging is off)
//   GET  /v1/account             key -> tenant (401 for an unknown or retired key)
//   GET  /v1/models              key -> data [{id, sha256, ...}]
//   POST /v1/chat/completions, /v1/completions: JSON, or scripted SSE ending "data: [DONE]"
//   POST /v1/embeddings, /v1/images/generations (a small PNG), GET /v1/contributions
//   POST /v1/videos              a video job; each GET /v1/videos/{id} moves it along the
//                                scripted steps (queued, in_progress, then completed or
//                                failed); GET /v1/videos/{id}/content answers MP4 bytes
//   POST /v1/contribute          key -> account, join_token, controller, ca_url
//   GET  <ca_url>                the CA certificate set by the test
//   GET  /client/manifest.json, /client/registry.json: bytes set by the test
//   GET  any path given a file by the test (release downloads), its bytes
//   GET  /api/search             the chat service's search (q echoed back)
//
// Refusals are {"error":{"message":"..."}}. Every route can carry a fault (a status and
// body, a reset after reading, a stall until the client goes away); every request is
// logged. The program fake-platform serves the same with a control route (POST
// /_fake/setup, GET /_fake/log) for tests written in JavaScript.
//
//   testca::TestCA ca;
//   auto web = ca.IssueWeb({"gw.test", "127.0.0.1"});
//   fakeplatform::FakePlatform gw({.tls = testca::WebServerContext(web)});
//   gw.AddInvite("inv-1");
//   ... client at gw.URL() ...
//   EXPECT_EQ(gw.Log().back().path, "/v1/signup");
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dravok/wire/keys.h"
#include "net/http.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace net {
class Server;
}

namespace fakeplatform {

struct Options {
  // Serves https with this context when set, else plain http.
  std::shared_ptr<SSL_CTX> tls;
  std::string listen = "127.0.0.1:0";
  // Whether POST /v1/account/merge is offered.
  bool merge = true;
  // Signup answers the new key in "api_key" instead of "key".
  bool signup_api_key_member = false;
};

// A scripted replacement of a route's answer.
struct Fault {
  int status = 0;                 // with body: answered instead of the route
  std::string body;
  std::string content_type = "application/json";
  bool reset = false;             // the connection is cut after the request was read
  bool stall = false;             // no answer until the client goes away or the fake closes
  bool cut = false;               // the body is sent, then the connection is cut before its end
  bool act = false;               // the route does its work first (a merge that happens)
  int times = -1;                 // how many requests it applies to; -1 = all
  std::map<std::string, std::string> headers;  // extra reply headers ("Retry-After")
  BASE_JSON_FIELDS(Field("status", &Fault::status), Field("body", &Fault::body),
                   Field("content_type", &Fault::content_type), Field("reset", &Fault::reset),
                   Field("stall", &Fault::stall), Field("cut", &Fault::cut), Field("act", &Fault::act),
                   Field("times", &Fault::times),
                   Field("headers", &Fault::headers, OmitEmpty));
};

// One request as the fake received it.
struct Seen {
  std::string method;
  std::string path;
  std::string target;
  std::string host;           // the Host header
  std::string authorization;  // the Authorization header
  std::string content_type;
  std::string body;
  BASE_JSON_FIELDS(Field("method", &Seen::method), Field("path", &Seen::path), Field("target", &Seen::target),
                   Field("host", &Seen::host), Field("authorization", &Seen::authorization),
                   Field("content_type", &Seen::content_type), Field("body", &Seen::body));
};

struct Account {
  std::string name;
  std::string key;            // its one active key
  std::string recovery_code;
  double earned = 0;
  double purchased = 0;
  long long nodes = 0;
  // With billing set, GET /v1/account also answers billing, available, gift, purchased
  // and earned; without it only the tenant.
  std::optional<bool> billing;
  double available = 0;
  double gift = 0;
  BASE_JSON_FIELDS(Field("name", &Account::name), Field("key", &Account::key),
                   Field("recovery_code", &Account::recovery_code), Field("earned", &Account::earned),
                   Field("purchased", &Account::purchased), Field("nodes", &Account::nodes),
                   Field("billing", &Account::billing), Field("available", &Account::available),
                   Field("gift", &Account::gift));
};

// How video jobs go: every poll of a job takes the next status of steps (with the
// progress beside it); after the last step the job ends as outcome. content_status
// other than 200 refuses the finished video's bytes with that status.
struct VideoScript {
  std::vector<std::string> steps = {"in_progress"};
  std::vector<int> progress = {50};
  std::string outcome = "completed";
  std::string error_message;  // for a failed outcome; empty: no error object
  int content_status = 200;
  BASE_JSON_FIELDS(Field("steps", &VideoScript::steps), Field("progress", &VideoScript::progress),
                   Field("outcome", &VideoScript::outcome), Field("error_message", &VideoScript::error_message),
                   Field("content_status", &VideoScript::content_status));
};

// The bytes of the fake's picture (a 64×64 PNG, base64) and video (a one-second MP4).
std::string_view PictureBase64();
std::string_view VideoBytes();

// What POST /v1/contribute answers (account is the caller's).
struct JoinInfo {
  std::string join_token = std::string(wire::kJoinTokenPrefix) + "fake";
  std::string controller = "https://controller.test";
  std::string ca_url = "/ca.pem";
  BASE_JSON_FIELDS(Field("join_token", &JoinInfo::join_token), Field("controller", &JoinInfo::controller),
                   Field("ca_url", &JoinInfo::ca_url));
};

// A JSON (non-streamed) chat reply chosen by the request: the first whose `when` occurs
// in the request body answers with its content.
struct ChatReply {
  std::string when;
  std::string content;
  BASE_JSON_FIELDS(Field("when", &ChatReply::when), Field("content", &ChatReply::content));
};

// The scripted chat answer: the whole text for JSON replies, the pieces for SSE (reasoning
// pieces first, as reasoning_content deltas). pace_ms pauses after each piece; split sends
// each event in two writes, cut inside its JSON.
struct ChatScript {
  std::string content = "hello from the platform";
  std::vector<std::string> pieces = {"hello ", "from ", "the platform"};
  std::vector<std::string> thinking;
  std::vector<ChatReply> replies;
  int pace_ms = 0;
  bool split = false;
  BASE_JSON_FIELDS(Field("content", &ChatScript::content), Field("pieces", &ChatScript::pieces),
                   Field("thinking", &ChatScript::thinking), Field("replies", &ChatScript::replies),
                   Field("pace_ms", &ChatScript::pace_ms), Field("split", &ChatScript::split));
};

// The whole scripted state at once (the control route's body).
struct Setup {
  std::vector<std::string> invites;
  std::vector<std::string> trials;
  std::vector<Account> accounts;
  std::optional<bool> merge;
  base::json::Raw models;  // the "data" list
  std::optional<ChatScript> chat;
  std::optional<JoinInfo> join;
  std::string ca_pem;
  std::optional<std::string> manifest;  // bytes as text
  std::optional<std::string> registry;
  std::map<std::string, std::string> files;  // path -> bytes as text, answered to GET
  std::map<std::string, Fault> faults;  // "METHOD /path"
  std::optional<VideoScript> video;
  base::json::Raw contributions;  // the whole reply of GET /v1/contributions
  BASE_JSON_FIELDS(Field("invites", &Setup::invites), Field("trials", &Setup::trials),
                   Field("accounts", &Setup::accounts), Field("merge", &Setup::merge),
                   Field("models", &Setup::models), Field("chat", &Setup::chat), Field("join", &Setup::join),
                   Field("ca_pem", &Setup::ca_pem), Field("manifest", &Setup::manifest),
                   Field("registry", &Setup::registry), Field("files", &Setup::files),
                   Field("faults", &Setup::faults), Field("video", &Setup::video),
                   Field("contributions", &Setup::contributions));
};

class FakePlatform {
 public:
  explicit FakePlatform(Options opts = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "https://127.0.0.1:port" (or http); Addr() is "127.0.0.1:port".
  std::string URL() const;
  std::string Addr() const { return addr_; }
  int Port() const;

  void AddInvite(std::string code);
  void AddTrial(std::string trial_key);
  // Adds an account with an active key.
  void AddAccount(Account a);
  std::optional<Account> FindAccount(std::string_view name) const;
  // Whether the key is active.
  bool KeyActive(std::string_view key) const;
  void SetMerge(bool on);
  // The models list ("data"), as JSON text.
  void SetModels(std::string data_json);
  void SetChat(ChatScript chat);
  void SetJoin(JoinInfo join);
  void SetCA(std::string pem);
  void SetManifest(std::string bytes);
  void SetRegistry(std::string bytes);
  void SetVideo(VideoScript v);
  // The whole reply of GET /v1/contributions, as JSON text.
  void SetContributions(std::string json);
  // Serves bytes to GET path ("/files/velmor"); Count(path) tells how often it was asked.
  void SetFile(std::string path, std::string bytes);
  // route: "POST /v1/signup"; "POST /v1/videos" covers the paths below it too.
  void SetFault(std::string route, Fault f);
  void ClearFaults();
  void Apply(const Setup& s);

  std::vector<Seen> Log() const;
  void ClearLog();
  // Requests seen on the routes (control routes are not logged).
  size_t Count() const;
  // Requests seen for one path.
  size_t Count(std::string_view path) const;

  // Also serves POST /_fake/setup (a Setup), GET /_fake/log, POST /_fake/clear-log.
  void EnableControl(bool on = true);

  // Ends stalled requests and stops serving (the destructor does it too).
  void Close();

  struct State;

 private:
  std::unique_ptr<State> st_;
  std::unique_ptr<net::Server> srv_;
  std::string addr_;
  bool tls_ = false;
};

}  // namespace fakeplatform
