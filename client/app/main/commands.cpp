/*
 * Carries out one command of the command-line client: a dispatcher picks a handler by the
 * command's name, and the handler's return value becomes the exit code. Handlers share the
 * settings store, a platform client and a local model runner, the last two built only when a
 * command first needs them. A chat first settles where the model is served, then sends each turn
 * over that one route and prints the answer as it streams in. Changes to sharing are sent to a
 * client that is already running, and are handled in the store when there is none.
 */
#include "client/app/main/commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/flags.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/strings.h"
#include "client/app/endpoints.h"
#include "client/app/main/cli.h"
#include "client/app/main/server.h"
#include "client/app/main/start.h"
#include "client/app/platform.h"
#include "client/app/tor.h"
#include "client/local/models.h"
#include "client/local/presets.h"
#include "client/local/routing.h"
#include "client/local/runner.h"
#include "net/client.h"
#include "net/url.h"
#include "net/writer.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace velmor {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotSignedIn = "还没有登录。先打开 Velmor 客户端注册或登录，再来用命令行";
constexpr std::string_view kNoKeyShort = "还没有登录";
constexpr std::string_view kLocalPath = "/v1/chat/completions";
// 8 MiB. It bounds the unfinished line held while an answer streams, so a reply without line feeds
// can't grow the buffer without end.
constexpr size_t kMaxEventLine = size_t(8) << 20;
// 4 MiB, for one typed line as well as for a whole question piped in.
constexpr size_t kMaxInput = size_t(4) << 20;
// 64 KiB of a refused reply is kept, and the rest is not received.
constexpr size_t kMaxErrorBody = size_t(64) << 10;
constexpr std::string_view kLocalAddress = "http://127.0.0.1:18650";



// fmt must take exactly one double. The result is cut at 63 characters; "%.0f" with 20.0 gives
// "20".
std::string Printf(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Reads one line (without its line feed) of at most cap bytes; false at the end of input
// or when the line is longer.
bool ReadLine(std::istream& in, size_t cap, std::string& line) {
  line.clear();
  // Reading goes straight to the stream buffer, byte by byte, so the length can be checked before
  // each byte is stored.
  std::streambuf* sb = in.rdbuf();
  if (!sb) return false;
  for (;;) {
    int c = sb->sbumpc();
    // A last line without a line feed still counts as a line; only an end with nothing read gives
    // false. The end-of-file bit is set by hand because sbumpc doesn't touch the stream's state.
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') break;
    // The check comes before the byte is added, so a line of exactly cap bytes passes: with cap 3,
    // "abc" and a line feed succeed, while "abcd" fails at the "d". What follows that byte stays
    // unread in the stream.
    if (line.size() >= cap) return false;
    line.push_back(static_cast<char>(c));
  }
  // Input with CRLF endings gives the same line as input with plain line feeds.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Stops at end of input or at cap bytes, whichever comes first; input past the cap is left unread
// and not reported.
std::string ReadAll(std::istream& in, size_t cap) {
  std::string out;
  std::streambuf* sb = in.rdbuf();
  if (!sb) return out;
  char buf[65536];
  while (out.size() < cap) {
    // The last read shrinks to the room that is left, so the result never exceeds cap: with cap
    // 100000 the reads ask for at most 65536 and then 34464 bytes.
    std::streamsize want = static_cast<std::streamsize>(std::min(sizeof buf, cap - out.size()));
    std::streamsize n = sb->sgetn(buf, want);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}


// ---------------------------------------------------------------------------
// Platform client of a command.

struct ModelID {
  std::string id;
  BASE_JSON_FIELDS(Field("id", &ModelID::id));
};
// Together with ModelID this is the part of the /v1/models reply used here: {"data": [{"id":
// "..."}]}.
struct ModelList {
  std::vector<ModelID> data;
  BASE_JSON_FIELDS(Field("data", &ModelList::data));
};

// The gateway client of one command: the Tor switch over the failover over one client.
struct CLIPlatform {
  std::shared_ptr<Endpoints> endpoints;
  std::shared_ptr<net::Transport> chain;
  std::unique_ptr<Platform> platform;
  // The key this client was built for; Plat compares it to decide whether the client can be used
  // again.
  std::string key;
};

// Holds the state of one command. The store, the streams and the environment are references, so
// they must outlive the object.
class Command {
 public:
  Command(Store& store, const fs::path& dir, std::istream& in, std::ostream& out, std::ostream& err,
          const CLIEnv& env)
      : store_(store), dir_(dir), in_(in), out_(out), err_(err), env_(env), presets_(dir / "presets.json") {}
  // The runner exists only if a handler asked for it, so commands that never touch local models
  // have nothing to stop.
  ~Command() {
    if (runner_) runner_->Stop();
  }

  int Dispatch(const std::string& cmd, const std::vector<std::string>& args);

 private:
  // The platform client over the saved key (key empty) or the one given.
  base::Result<CLIPlatform*> Plat(std::string key = "");
  base::Result<std::set<std::string>> PlatformIDs(std::chrono::milliseconds limit);
  LocalRunner& Runner();

  int Key();
  int Models();
  int Run(const std::vector<std::string>& args);
  int Presets();
  int Connect(const std::vector<std::string>& args);
  int Login(const std::vector<std::string>& args);
  int Service(const std::vector<std::string>& args);
  int Share(const std::vector<std::string>& args);
  int ShareStatusCmd();
  int ShareOffCmd();
  int ShareOnCmd(const std::vector<std::string>& args);

  // How one exchange is sent: to the local runner or the platform.
  using Send = std::function<base::Result<net::ClientResponse>(std::stop_token, std::string body,
                                                               const net::HeadCallback&, const net::BodyCallback&)>;
  base::Result<Send> Sender(const std::string& model);
  // Both fields can be set at once: when a stream breaks off, answer holds the text already
  // printed and error says why it ended.
  struct Exchange {
    std::string answer;
    std::optional<base::Error> error;
  };
  Exchange ChatOnce(const Send& send, const std::string& model, const nlohmann::json& messages,
                    std::stop_token stop);

  Store& store_;
  fs::path dir_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  const CLIEnv& env_;
  PresetStore presets_;  // read only: the client's page writes the file
  std::optional<CLIPlatform> plat_;
  std::unique_ptr<LocalRunner> runner_;
};

// The returned pointer leads into plat_, so a later call with another key replaces what it points
// to. Callers that keep anything longer copy it out, as Sender does.
base::Result<CLIPlatform*> Command::Plat(std::string key) {
  if (key.empty()) key = store_.Key();
  if (key.empty()) return base::Err(std::string(kNotSignedIn));
  // Repeated calls with one key share a client, so listing models and then chatting doesn't build
  // the chain twice.
  if (plat_ && plat_->key == key) return &*plat_;
  const Defaults& d = env_.defaults;
  Config cfg = store_.Get();
  CLIPlatform p;
  p.endpoints = OpenEndpoints(dir_, {d.gateway});
  p.endpoints->SetPrimary(cfg.gateway);
  const net::ClientOptions opts{.ca_file = d.extra_ca_file};
  auto direct = std::make_shared<net::Client>(opts);
  auto failover = std::make_shared<Failover>(direct, p.endpoints);
  p.chain = std::make_shared<TorSwitch>(store_, failover, d, opts);
  std::string base = cfg.gateway;
  while (!base.empty() && base.back() == '/') base.pop_back();
  p.platform = std::make_unique<Platform>(base, p.chain);
  p.key = std::move(key);
  plat_ = std::move(p);
  return &*plat_;
}

// Fetches the platform's model names within the given limit. The set removes duplicates and lets
// callers test quickly whether a local name clashes with a platform one.
base::Result<std::set<std::string>> Command::PlatformIDs(std::chrono::milliseconds limit) {
  // Without a saved key this fails at once with no request made, so Sender can fall back to a
  // local model without waiting.
  if (store_.Key().empty()) return base::Err(std::string(kNoKeyShort));
  CLIPlatform* p = BASE_TRY(Plat());
  ModelList list;
  auto st = p->platform->Do<int, ModelList>(CallContext{.limit = limit}, "GET", "/v1/models", p->key, nullptr, &list);
  if (!st) return base::Err(st.error().text());
  std::set<std::string> ids;
  for (auto& m : list.data) ids.insert(std::move(m.id));
  return ids;
}

// Builds the runner on the first call and returns the same one afterwards. An Ollama folder given
// in the environment replaces the default one.
LocalRunner& Command::Runner() {
  if (!runner_) {
    runner_ = std::make_unique<LocalRunner>(dir_);
    runner_->OllamaDir = env_.ollama_dir ? *env_.ollama_dir : defaultOllamaDir();
  }
  return *runner_;
}

int Command::Dispatch(const std::string& cmd, const std::vector<std::string>& args) {
  // A command that takes no words (or one, connect) refuses more: a word left over is a
  // mistake the user would not see, since the command would run without it.
  const bool no_words = cmd == "help" || cmd == "models" || cmd == "list" || cmd == "presets" || cmd == "key";
  // The first word too many is the one reported: "models foo" names foo, and "connect claude foo"
  // also names foo, since connect may keep its first word.
  if ((no_words && !args.empty()) || (cmd == "connect" && args.size() > 1)) {
    err_ << "多余的参数： " << args[no_words ? 0 : 1] << "\n" << kCLIUsage;
    return 2;
  }
  if (cmd == "help") {
    out_ << kCLIUsage;
    return 0;
  }
  if (cmd == "models" || cmd == "list") return Models();
  if (cmd == "run") return Run(args);
  if (cmd == "presets") return Presets();
  if (cmd == "connect") return Connect(args);
  if (cmd == "login") return Login(args);
  if (cmd == "key") return Key();
  if (cmd == "share") return Share(args);
  if (cmd == "service") return Service(args);
  // An unknown command prints the usage and gives 2, the same code as other usage mistakes; 1
  // stands for a command that was understood but failed.
  err_ << kCLIUsage;
  return 2;
}

int Command::Key() {
  std::string key = store_.Key();
  if (key.empty()) {
    err_ << "没有登录。先打开 Velmor 客户端注册或登录。\n";
    return 1;
  }
  out_ << key << "\n";
  return 0;
}

int Command::Models() {
  const bool signed_in = !store_.Key().empty();
  std::set<std::string> ids;
  // A platform failure doesn't end the listing: local models and presets are still shown and the
  // exit code stays 0. The warning is left out when nobody is signed in, because the failure is
  // then expected.
  if (auto got = PlatformIDs(10s); got) {
    ids = std::move(*got);
  } else if (signed_in) {
    err_ << "平台的模型暂时拿不到： " << got.error().message() << "\n";
  }
  std::vector<LocalModel> locals = Runner().Models();
  // Only having neither a key nor a local model is an error here; local models alone can be listed
  // without an account.
  if (!signed_in && locals.empty()) {
    err_ << kNotSignedIn << "\n";
    return 1;
  }
  std::vector<std::string> names(ids.begin(), ids.end());
  // A local model whose name the platform also offers is listed with a prefix, so both can be
  // chosen: if "m1" is in both places, the list has "m1" and "local/m1". Sender reads the names by
  // the same rule.
  for (const LocalModel& m : locals) names.push_back(ids.contains(m.Name) ? "local/" + m.Name : m.Name);
  for (const Preset& p : presets_.List()) names.push_back(p.Name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out_ << n << "\n";
  if (names.empty()) err_ << "现在没有可用的模型。\n";
  return 0;
}

// Chooses the route for a model once and returns a function that sends a request body over it. A
// model the runner doesn't know goes to the platform, and so does a plain name that both sides
// have.
base::Result<Command::Send> Command::Sender(const std::string& model) {
  LocalRunner& runner = Runner();
  if (auto m = runner.Lookup(model)) {
    bool local = model.starts_with("local/");
    if (!local) {
      auto ids = PlatformIDs(5s);
      // A plain name stays local when the platform doesn't list it, and also when its list can't
      // be had within 5 seconds, so local models work offline and without a key.
      local = !ids || !ids->contains(model);
    }
    if (local) {
      // The returned function outlives this block, so it takes its own copy of the model. The
      // runner is captured by reference, which holds because the Command owns it for as long as it
      // uses the function.
      LocalModel lm = *m;
      return Send([&runner, lm](std::stop_token stop, std::string body, const net::HeadCallback& on_head,
                                const net::BodyCallback& on_body) {
        return runner.Do(stop, kLocalPath, std::move(body), lm, on_head, on_body);
      });
    }
  }
  CLIPlatform* p = BASE_TRY(Plat());
  std::string url = p->platform->Base() + "/v1/chat/completions";
  auto u = net::ParseURL(url);
  // The API key travels in a request header, so plain http to a remote host is refused before
  // anything is sent. Onion addresses are exempt because Tor itself encrypts the connection to an
  // onion service. The test of u keeps an address that didn't parse from being read.
  if (net::PlainToRemote(url) && !(u && base::HasSuffix(u->host, ".onion")))
    return base::Err("refusing to send the API key over plain http to " + p->platform->Base() +
                     " (only loopback addresses may use http)");
  // The chain and the key are copied into the function, so it keeps working even if Plat later
  // builds a client for another key.
  std::shared_ptr<net::Transport> chain = p->chain;
  std::string key = p->key;
  return Send([chain, url, key](std::stop_token stop, std::string body, const net::HeadCallback& on_head,
                                const net::BodyCallback& on_body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Authorization", "Bearer " + key);
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    req.stop = stop;
    req.no_replay = true;
    return chain->Stream(req, on_head, on_body);
  });
}

// Sends the conversation, prints the answer piece by piece and returns it whole. The head callback
// records the status, and the body callback uses it to decide whether the bytes are an event
// stream or an error text.
Command::Exchange Command::ChatOnce(const Send& send, const std::string& model, const nlohmann::json& messages,
                                    std::stop_token stop) {
  Exchange ex;
  nlohmann::json body = {{"model", model}, {"messages", messages}, {"stream", true}};
  // This runs before the body is encoded, so whatever a preset changes is part of the request
  // sent.
  presets_.Apply(body);
  auto text = base::json::Encode(body);
  if (!text) {
    ex.error = text.error();
    return ex;
  }
  int status = 0;
  bool done = false;
  std::string pending;   // the line being received
  std::string refusal;   // the body of a reply other than 200
  std::optional<base::Error> reader;
  // Handles one line of the stream, with or without its "data:" prefix. For example, data:
  // {"choices":[{"delta":{"content":"Hi"}}]} prints Hi and adds it to the answer. Blank lines,
  // other fields and JSON of another shape are skipped without ending the answer.
  auto line_of = [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("data:")) line = base::TrimSpace(line.substr(5));
    if (line == "[DONE]") {
      done = true;
      return;
    }
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so one odd
    // line doesn't abort the chat.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return;
    auto c = v.find("choices");
    if (c == v.end() || !c->is_array() || c->empty()) return;
    const nlohmann::json& first = (*c)[0];
    if (!first.is_object()) return;
    auto d = first.find("delta");
    if (d == first.end() || !d->is_object()) return;
    auto piece = d->find("content");
    if (piece == d->end() || !piece->is_string()) return;
    const std::string& s = piece->get_ref<const std::string&>();
    if (s.empty()) return;
    // Flushed for each piece, so the text appears while the model is still writing.
    out_ << s << std::flush;
    ex.answer += s;
  };
  auto r = send(
      stop, std::move(*text),
      [&](const net::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        if (status != 200) {
          // Takes only what still fits: with 65000 bytes held and a piece of 1000, 536 are added,
          // which makes 65536 and ends the transfer. The inner min keeps the unsigned subtraction
          // from wrapping.
          refusal.append(piece.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, refusal.size())));
          return refusal.size() < kMaxErrorBody;
        }
        // Pieces can end anywhere, even inside a line or a character, so they are collected and
        // only complete lines are handed on.
        pending.append(piece);
        size_t at = 0;
        for (;;) {
          size_t nl = pending.find('\n', at);
          if (nl == std::string::npos) break;
          line_of(std::string_view(pending).substr(at, nl - at));
          at = nl + 1;
          // Returning false stops the transfer at the end marker instead of waiting for the server
          // to close the connection.
          if (done) return false;
        }
        // Drops the handled lines and keeps the unfinished one. The size check comes after this,
        // so it measures that single line and not the whole piece.
        pending.erase(0, at);
        if (pending.size() > kMaxEventLine) {
          reader = base::Error("reading the answer: line too long");
          return false;
        }
        return true;
      });
  // Checked first, because a long refusal is cut off by the callback and the server's own message
  // says more than the broken transfer. A status of 0 means that no head arrived, which is left to
  // the checks below.
  if (status != 0 && status != 200) {
    ex.error = base::Error(platformError(refusal));
    return ex;
  }
  // Comes before the transfer's own error: the callback ended the transfer itself, and this is the
  // reason.
  if (reader) {
    ex.error = reader;
    return ex;
  }
  // After the end marker a failed transfer is ignored, since the callback's false is what cut it
  // short and the answer is complete.
  if (!done && !r) {
    ex.error = r.error();
    return ex;
  }
  // The server may close without a line feed after its last line, so what remains is handled as a
  // line too.
  if (!done && !pending.empty()) line_of(pending);
  return ex;
}

// Answers one question and exits when there is one, from the words after the model or from piped
// input; otherwise it opens a chat that keeps its history.
int Command::Run(const std::vector<std::string>& args) {
  std::string model = args.empty() ? "auto" : args[0];
  std::stop_token stop = env_.signals ? env_.signals() : platform::StopOnSignals();
  auto send = Sender(model);
  if (!send) {
    err_ << send.error().message() << "\n";
    return 1;
  }
  // With only a model name or no words at all, both ends of the range are args.end(), so the list
  // is empty and begin() + 1 is never formed on an empty vector.
  std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::string question = std::string(base::TrimSpace(base::Join(words, " ")));
  const bool console = env_.input_is_console ? env_.input_is_console() : platform::IsTerminal(0);
  // Input is read to its end only when it isn't a console; at a console an empty question means a
  // chat instead.
  if (question.empty() && !console) question = std::string(base::TrimSpace(ReadAll(in_, kMaxInput)));
  if (!question.empty()) {
    // The nested braces make an array with one object, [{"role": "user", "content": "..."}], the
    // same shape the chat below builds turn by turn.
    nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", question}}});
    Exchange ex = ChatOnce(*send, model, messages, stop);
    out_ << "\n" << std::flush;
    if (ex.error) {
      err_ << "出错： " << ex.error->message() << "\n";
      return 1;
    }
    return 0;
  }

  char intro[512];
  std::snprintf(intro, sizeof intro, "和 %s 聊天。输入 /bye 退出，/clear 清空上下文，Ctrl+C 打断当前回答。\n",
                model.c_str());
  err_ << intro;
  nlohmann::json messages = nlohmann::json::array();
  std::string line;
  for (;;) {
    // The prompt and notices go to the error stream, so redirected output holds only the answers.
    err_ << ">>> " << std::flush;
    if (!ReadLine(in_, kMaxInput, line)) {
      err_ << "\n";
      return 0;
    }
    // Checked after the read, so a stop requested while waiting at the prompt takes effect before
    // the new line is sent. 130 is the usual shell code for a command ended by Ctrl+C (128 + 2).
    if (stop.stop_requested()) return 130;
    std::string text = std::string(base::TrimSpace(line));
    if (text.empty()) continue;
    if (text == "/bye" || text == "/exit" || text == "/quit") return 0;
    if (text == "/clear") {
      messages = nlohmann::json::array();
      err_ << "已清空。\n";
      continue;
    }
    messages.push_back({{"role", "user"}, {"content", text}});
    Exchange ex = ChatOnce(*send, model, messages, stop);
    out_ << "\n" << std::flush;
    if (ex.error) {
      err_ << "出错： " << ex.error->message() << "\n";
      // The failed question is taken back out, so the history keeps alternating between user and
      // assistant and the next request doesn't carry an unanswered turn.
      messages.erase(messages.end() - 1);
      if (stop.stop_requested()) return 130;
      continue;
    }
    // Each request sends the whole history, so the model sees this answer only because it is
    // stored here.
    messages.push_back({{"role", "assistant"}, {"content", ex.answer}});
  }
}

// The first n code points of UTF-8 text, and whether it was longer.
std::pair<std::string, bool> CutRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: in "é" (C3 A9) only C3
    // counts. The cut is made where character n + 1 begins, so no character is split, and text of
    // exactly n characters comes back whole with false.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return {std::string(s.substr(0, i)), true};
      ++count;
    }
  }
  return {std::string(s), false};
}

int Command::Presets() {
  std::vector<Preset> list = presets_.List();
  if (list.empty()) {
    out_ << "还没有预设。在客户端的账户页“我的预设”里新建，然后 velmor run <预设名> 就能用。\n";
    return 0;
  }
  for (const Preset& p : list) {
    std::string sys = std::string(base::TrimSpace(p.System));
    // Each preset takes one line of tab-separated columns, so line feeds in its prompt become
    // spaces.
    std::replace(sys.begin(), sys.end(), '\n', ' ');
    auto [cut, longer] = CutRunes(sys, 40);
    if (longer) cut += "…";
    out_ << p.Name << "\t基于 " << p.Base << "\t" << cut << "\n";
  }
  return 0;
}

int Command::Connect(const std::vector<std::string>& args) {
  if (args.empty()) {
    err_ << "用法：velmor connect <claude|openwebui|continue|cursor|python>\n";
    return 2;
  }
  const std::string name = base::ToLower(args[0]);
  const std::string token = store_.LocalToken();
  const bool openai = name == "openai" || name == "python" || name == "cherry" || name == "cursor" ||
                      name == "continue" || name == "lobechat";
  const bool webui = name == "openwebui" || name == "open-webui";
  const bool claude = name == "claude" || name == "claude-code";
  // Tested before the software's name, so with the local interface off even an unknown name gets
  // the advice to turn it on first.
  if (!store_.Get().local_api || token.empty()) {
    err_ << "本机接口还没有开启。打开 Velmor 客户端，在“账户”页打开“本机接口”，再运行这条命令。\n";
    return 1;
  }
  if (!openai && !webui && !claude) {
    err_ << "不认识的软件。可以用：claude、openwebui、continue、cursor、python。其他软件选“OpenAI 兼容”，填 Base URL "
            "和密钥即可。\n";
    return 2;
  }
  const std::string addr(kLocalAddress);
  if (openai) {
    out_ << "在软件里添加“OpenAI 兼容”服务：\n  Base URL：" << addr << "/v1\n  API Key ：" << token
         << "\n  模型名  ：velmor models 里的名字\n";
    if (name == "python" || name == "openai")
      out_ << "\nfrom openai import OpenAI\nclient = OpenAI(base_url=\"" << addr << "/v1\", api_key=\"" << token
           << "\")\n";
  } else if (webui) {
    out_ << "Open WebUI → 管理员设置 → 外部连接：\n  OpenAI 兼容：地址 " << addr << "/v1，密钥 " << token
         << "\n  或者 Ollama：地址 " << addr << "（密钥填 " << token << "）\n";
  } else {
    out_ << "Claude Code 通过 Anthropic 接口使用汐桥。先设置环境变量，再运行 claude：\n\n"
         << "  PowerShell:\n    $env:ANTHROPIC_BASE_URL = \"" << addr << "\"\n    $env:ANTHROPIC_AUTH_TOKEN = \""
         << token << "\"\n    $env:ANTHROPIC_API_KEY = \"\"\n    claude --model <模型名>\n\n"
         << "模型名用 velmor models 里的名字。Claude Code 需要会调用工具的模型；小模型可能表现不好。\n";
  }
  out_ << "\n（地址里的端口是默认的 18650；如果客户端提示改用了别的端口，以账户页“本机接口”里显示的地址为准。）\n";
  return 0;
}

// Tries the key on the platform before saving it, so a refused key or a failed connection leaves
// the saved login as it was.
int Command::Login(const std::vector<std::string>& args) {
  base::FlagSet fs("login", base::ErrorHandling::kContinueOnError);
  fs.SetOutput(err_);
  std::string* flag_key = fs.String(
      "key", "", "the API key (better: leave it out and pass it on standard input, so it is not in the process list)");
  if (!fs.Parse(args)) return 2;
  std::string key = std::string(base::TrimSpace(*flag_key));
  // Without the flag, one line is read from standard input; surrounding spaces are trimmed in both
  // cases.
  if (key.empty()) {
    std::string line;
    ReadLine(in_, kMaxInput, line);
    key = std::string(base::TrimSpace(line));
  }
  if (key.empty()) {
    err_ << "用法：echo 你的API密钥 | velmor login      （没有账户的话，先在有浏览器的电脑上用客户端注册）\n";
    return 2;
  }
  // The key is passed in because it isn't in the store yet; with an empty one Plat would use the
  // saved key.
  auto p = Plat(key);
  if (!p) {
    err_ << "登录失败： " << p.error().message() << "\n";
    return 1;
  }
  auto account = (*p)->platform->Account(CallContext{.limit = 30s}, key);
  if (!account) {
    // Only these two statuses mean that the key itself was refused; other failures, such as a
    // timeout, are reported with their own text.
    if (account.error().IsStatus(401) || account.error().IsStatus(403)) {
      err_ << "平台不接受这个密钥\n";
    } else {
      err_ << "登录失败： " << account.error().text() << "\n";
    }
    return 1;
  }
  if (auto st = store_.SetKey(key); !st) {
    err_ << st.error().message() << "\n";
    return 1;
  }
  (void)store_.Update([&](Config& c) { c.account = *account; });
  out_ << "已登录：" << *account << "\n";
  if (runningClient(env_.defaults)) out_ << "客户端正在运行，要重新启动它才会用新的密钥。\n";
  return 0;
}

// The client started at logon: the same XDG autostart entry as the page's switch, running
// the client with -no-browser on this data folder.
int Command::Service(const std::vector<std::string>& args) {
  Autostart a;
  a.name = env_.defaults.autostart_name;
  a.dir = env_.autostart_dir;
  a.exe = env_.program;
  a.args = {"-data", dir_.string()};
  const std::string what = args.empty() ? "" : args[0];
  // The word count is part of the test, so "install extra" changes nothing and falls through to
  // the usage.
  if (args.size() == 1 && what == "install") {
    if (auto st = a.Enable(); !st) {
      err_ << "出错： " << st.error().message() << "\n";
      return 1;
    }
    out_ << "已设为登录桌面后自动启动客户端（velmor -no-browser）；velmor service uninstall 取消。\n";
    return 0;
  }
  if (args.size() == 1 && what == "uninstall") {
    if (auto st = a.Disable(); !st) {
      err_ << "出错： " << st.error().message() << "\n";
      return 1;
    }
    out_ << "已取消开机自启。\n";
    return 0;
  }
  err_ << "用法：velmor service install | uninstall\n";
  return 2;
}

int Command::Share(const std::vector<std::string>& args) {
  if (args.empty()) {
    err_ << "用法：velmor share status | on [--yes] [--always] [--vram-gib N] [--disk-gib N] [--search] [--cpu "
            "[--cpu-threads N]] | off\n";
    return 2;
  }
  // These two take no further words. What follows "on" is left to its flag parser, which gets the
  // list without the "on" itself.
  if ((args[0] == "status" || args[0] == "off") && args.size() > 1) {
    err_ << "多余的参数： " << args[1] << "\n用法：velmor share status | on [--yes] ... | off\n";
    return 2;
  }
  if (args[0] == "status") return ShareStatusCmd();
  if (args[0] == "off") return ShareOffCmd();
  if (args[0] == "on") return ShareOnCmd(std::vector<std::string>(args.begin() + 1, args.end()));
  err_ << "不认识的子命令： " << args[0] << "\n";
  return 2;
}

const char* OnOff(bool b) { return b ? "开" : "关"; }

struct StateShare {
  std::string state;
  std::string detail;
  BASE_JSON_FIELDS(Field("state", &StateShare::state), Field("detail", &StateShare::detail));
};
// The part of the running client's /api/state reply shown by the status command: {"share":
// {"state": "...", "detail": "..."}}.
struct StateReply {
  StateShare share;
  BASE_JSON_FIELDS(Field("share", &StateReply::share));
};
struct ShareBody {
  bool share = false;
  BASE_JSON_FIELDS(Field("share", &ShareBody::share));
};

int Command::ShareStatusCmd() {
  if (store_.Key().empty()) {
    out_ << "没有登录。先 echo 你的API密钥 | velmor login\n";
    return 0;
  }
  Config cfg = store_.Get();
  out_ << "账户：" << cfg.account << "\n";
  // There are three cases: never asked, agreed to the current text, and agreed to another version
  // of it. In the last case the old choices aren't shown, because consent has to be given again.
  if (!cfg.consent) {
    out_ << "共享：没有问过（velmor share on --yes 同意并开始）\n";
  } else if (cfg.consent->version == kConsentVersion) {
    const Consent& c = *cfg.consent;
    std::string rule = c.idle_only ? "显卡空闲 " + std::to_string(c.idle_minutes) + " 分钟后才共享" : "随时共享";
    // 0 means no limit, so it is put in words; a limit of 8 prints as "8 GB" per card.
    std::string mem = c.share_vram_gib > 0 ? Printf("%.0f", c.share_vram_gib) + " GB 每张卡" : "全部空闲显存";
    out_ << "共享：" << OnOff(c.share) << "；" << rule << "；最多借出显存 " << mem << "；磁盘上限 "
         << Printf("%.0f", c.max_disk_gib) << " GB；联网搜索 " << OnOff(c.share_search) << "；没有显卡时共享处理器 "
         << OnOff(c.share_cpu) << "\n";
  } else {
    out_ << "共享：同意书有了新版本，要重新同意（velmor share on --yes）\n";
  }
  MachineProfile profile = env_.machine ? env_.machine() : CollectMachine();
  // Without a function to count agents this is 0, and the plain number of GPUs found is printed
  // below.
  int agents = env_.agents ? env_.agents(profile, cfg) : 0;
  if (agents >= 2) {
    out_ << "显卡：" << agents << " 张 NVIDIA，共享时每张卡一个代理\n";
  } else {
    out_ << "显卡：" << profile.gpus.size() << " 张\n";
  }
  if (auto rc = runningClient(env_.defaults)) {
    auto body = callClient(*rc, "GET", "/api/state", std::nullopt);
    StateReply st;
    if (body && base::json::DecodeInto(*body, st))
      out_ << "客户端：运行中（" << rc->base << "），节点状态 " << st.share.state << " " << st.share.detail << "\n";
  } else {
    out_ << "客户端：没有在运行（velmor -no-browser 启动，或 velmor service install 开机自启）\n";
  }
  return 0;
}

// A running client is told to stop directly. If that call fails, the command fails and the store
// is left alone, so it doesn't report a stop that didn't happen.
int Command::ShareOffCmd() {
  if (auto rc = runningClient(env_.defaults)) {
    auto body = base::json::Encode(ShareBody{false});
    auto r = callClient(*rc, "POST", "/api/share", *body);
    if (!r) {
      err_ << "出错： " << r.error().message() << "\n";
      return 1;
    }
    out_ << "已停止共享。\n";
    return 0;
  }
  // Without an earlier consent there is nothing to turn off, and no record is made, so the status
  // still says the user was never asked.
  if (store_.Get().consent) {
    (void)store_.Update([](Config& c) {
      if (c.consent) c.consent->share = false;
    });
  }
  out_ << "已记下：不共享（客户端没有在运行，下次启动也不会共享）。\n";
  return 0;
}

// Works in a fixed order: flags, login, the text to agree to, --yes, number ranges, and only then
// a change. Each earlier step can end the command with nothing changed.
int Command::ShareOnCmd(const std::vector<std::string>& args) {
  base::FlagSet fs("share on", base::ErrorHandling::kContinueOnError);
  fs.SetOutput(err_);
  bool* yes = fs.Bool("yes", false, "I have read the text above and agree");
  bool* always = fs.Bool("always", false,
                         "share whatever the GPU is doing (for a machine nobody sits at); default: only while the GPU "
                         "is free of your own programs");
  int64_t* idle = fs.Int("idle-minutes", 5, "with the default rule: the GPU must have been free this long");
  double* vram = fs.Float64("vram-gib", 0, "offer at most this much memory per GPU (0: all that is free)");
  double* disk = fs.Float64("disk-gib", 20, "model files kept on this disk, at most (0: no limit)");
  bool* search = fs.Bool("search", false, "also answer web searches from this computer's address");
  bool* cpu = fs.Bool("cpu", false,
                      "on a computer with no usable GPU: lend the processor (small models, embeddings) instead");
  int64_t* threads = fs.Int("cpu-threads", 0, "with --cpu: use at most this many threads (0: half of them)");
  if (!fs.Parse(args)) return 2;

  if (store_.Key().empty()) {
    err_ << "还没有登录。先 echo 你的API密钥 | velmor login\n";
    return 1;
  }
  static constexpr std::string_view kPoints[] = {
      "你的电脑会下载一个 GPU 引擎（约 0.3–0.7 GB）和测速用的小模型（约 1.1 GB），之后按平台分配下载模型文件（每个约 2–3 "
      "GB 或更大），保存在本机，占用不超过磁盘上限。",
      "其他用户的请求会在你的电脑上由模型处理，你的 GPU 和电力会被用掉。志愿者节点只会收到“公开”级别的请求，平台不会把机"
      "密数据交给它；请求里不带用户的账户名和密钥。",
      "你能看到自己节点的运行情况和收益，但看不到别人请求的内容与身份。",
      "你的电脑只主动连出去，不开放任何入站端口，也不会读取你的文件。",
      "赚到的积分先有几天确认期（期间平台会抽查结果），之后可用于这些应用；超出自用的部分可以申请兑付，需要实名和审核。",
  };
  static constexpr std::string_view kCPUPoints[] = {
      "这台电脑没有可用的显卡，所以借出的是处理器：平台会给它小模型（向量嵌入、小语言模型等），只用大约一半的线程，另一"
      "半留给你。",
      "默认只在处理器空闲时共享（占用低于 30% 且持续你设定的分钟数）；开始之后不会因为你开程序而停下，但它最多只用一半的"
      "线程。",
      "同样会占用磁盘（模型文件，受上面的磁盘上限约束）、网络流量和一些电力。",
  };
  out_ << "把闲置的 GPU 接入共享网络。共享时会发生什么：\n";
  for (std::string_view p : kPoints) out_ << "  · " << p << "\n";
  if (*cpu)
    for (std::string_view p : kCPUPoints) out_ << "  · " << p << "\n";
  if (!*yes) {
    out_ << "\n你读过上面的内容并同意，就加上 --yes 再运行一次。不加 --yes 什么也不会改变。\n";
    return 2;
  }
  // Checked before the casts to int below, so the values are sure to fit. 1440 minutes is one day.
  // The disk limit has no upper bound, and 0 there means no limit.
  if (*threads < 0 || *threads > 1024 || *vram < 0 || *vram > 1024 || *disk < 0 || *idle < 0 || *idle > 1440) {
    err_ << "有数字超出范围\n";
    return 2;
  }
  Consent c;
  c.share = true;
  c.share_vram_gib = *vram;
  c.idle_only = !*always;
  c.idle_minutes = static_cast<int>(*idle);
  c.max_disk_gib = *disk;
  c.share_search = *search;
  c.share_cpu = *cpu;
  c.cpu_threads = static_cast<int>(*threads);
  // The version and time aren't filled in on this path; they are set further down, only when this
  // process writes the record itself.
  if (auto rc = runningClient(env_.defaults)) {
    auto body = base::json::Encode(c);
    // An encoding failure is turned into the same result type as a failed call, so the one check
    // below covers both.
    auto r = body ? callClient(*rc, "POST", "/api/consent", *body) : base::Result<std::string>(std::unexpected(body.error()));
    if (!r) {
      err_ << "出错： " << r.error().message() << "\n";
      return 1;
    }
    out_ << "\n已同意，客户端（" << rc->base << "）开始共享；velmor share status 看状态。\n";
    return 0;
  }
  c.version = kConsentVersion;
  c.at = base::Time::Now();
  // An idle time of 0 is stored as 5 minutes when the idle rule applies. With --always the rule is
  // off and the number stays as given.
  if (c.idle_only && c.idle_minutes == 0) c.idle_minutes = 5;
  if (auto st = store_.Update([&](Config& cfg) { cfg.consent = c; }); !st) {
    err_ << st.error().message() << "\n";
    return 1;
  }
  out_ << "\n已记下同意。客户端没有在运行：用 velmor -no-browser 启动它（或 velmor service install 开机自启），它启动后就会共享。\n";
  if (!*always) out_ << "提示：默认只在显卡空闲时共享，在没有人使用的服务器上建议加 --always。\n";
  return 0;
}

}  // namespace

// The Command lives only for this call, so a local runner it started is stopped before the exit
// code reaches the caller.
int RunCommand(Store& store, const fs::path& dir, std::istream& in, std::ostream& out, std::ostream& err,
               const CLIEnv& env, const std::string& cmd, const std::vector<std::string>& args) {
  Command c(store, dir, in, out, err, env);
  return c.Dispatch(cmd, args);
}

}  // namespace velmor
