#include "dravok/conformance/conformance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "dravok/node/engine/described.h"
#include "net/client.h"
#include "platform/system.h"

namespace conformance {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Closes each report whatever the rows say, so a full set of passes is not read as covering these
// points.
constexpr std::string_view kNotChecked =
    "not checked here: that the engine never reaches out to the network by itself; its memory and VRAM peaks";
// Caps on kept bytes, not on what the engine may send: fetchCapped drops the excess silently, so
// an oversized JSON reply surfaces later as a decoding error.
constexpr size_t kAnswerCap = 1 << 20;
// Larger because pictures come back as base64 text, which grows data by a third: 32 MiB of it
// carries about 24 MiB of picture.
constexpr size_t kPostCap = 32 << 20;
// Limits the unfinished line checkStream holds between network pieces, so an engine that never
// sends a newline cannot grow the buffer without end.
constexpr size_t kLineCap = 1 << 20;

// The cut is made in bytes and before trimming, so the message can be shorter than keep_bytes.
std::string httpError(int status, std::string_view body, size_t keep_bytes) {
  return base::StrCat("HTTP ", status, ": ", base::TrimSpace(body.substr(0, std::min(body.size(), keep_bytes))));
}

// Reads n values from both vectors, so callers must make sure neither is shorter. For {1,0} and
// {1,1} the dot product is 1 and the squared norms are 1 and 2, giving about 0.707.
double cosine(const std::vector<double>& a, const std::vector<double>& b, size_t n) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A zero vector has no direction; returning 0 avoids dividing by zero and makes it count as
  // unlike anything. NaN inputs are not caught here and come out as NaN.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// An empty string in the list stands for a task that succeeded, so callers read an empty result as
// no failures.
std::string joinErrors(const std::vector<std::string>& errs) {
  std::vector<std::string> set;
  for (const auto& e : errs)
    if (!e.empty()) set.push_back(e);
  return base::Join(set, "\n");
}

// Reply records, decoded as leniently as the node's own readers (unknown members ignored).
struct chatMessage {
  // Places where the text of an answer may arrive; conformRun::answer returns the first non-empty
  // one in this order.
  std::string Content, ReasoningContent, Reasoning;
  BASE_JSON_FIELDS(Field("content", &chatMessage::Content),
                   Field("reasoning_content", &chatMessage::ReasoningContent),
                   Field("reasoning", &chatMessage::Reasoning));
};
struct chatChoice {
  chatMessage Message;
  BASE_JSON_FIELDS(Field("message", &chatChoice::Message));
};
struct chatCompletion {
  std::vector<chatChoice> Choices;
  BASE_JSON_FIELDS(Field("choices", &chatCompletion::Choices));
};
struct chunkDelta {
  std::string Content;
  BASE_JSON_FIELDS(Field("content", &chunkDelta::Content));
};
struct chunkChoice {
  chunkDelta Delta;
  BASE_JSON_FIELDS(Field("delta", &chunkChoice::Delta));
};
struct chatChunk {
  // Decoding serves to prove a stream line has this shape: checkStream counts the chunks and does
  // not read their text, so one with empty content counts too.
  std::vector<chunkChoice> Choices;
  BASE_JSON_FIELDS(Field("choices", &chatChunk::Choices));
};
struct embedItem {
  std::vector<double> Embedding;
  BASE_JSON_FIELDS(Field("embedding", &embedItem::Embedding));
};
struct embedReply {
  std::vector<embedItem> Data;
  BASE_JSON_FIELDS(Field("data", &embedReply::Data));
};
struct imageItem {
  std::string B64;
  BASE_JSON_FIELDS(Field("b64_json", &imageItem::B64));
};
struct imageReply {
  std::vector<imageItem> Data;
  BASE_JSON_FIELDS(Field("data", &imageReply::Data));
};

// Judges by the leading signature bytes alone and returns an empty string for anything else; the
// rest of the picture is not decoded.
std::string pictureFormat(std::string_view b) {
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(kPNG)) return "PNG";
  // Where char is signed, the byte 0xFF reads as -1 and would never equal 0xFF without the casts.
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF)
    return "JPEG";
  // Bytes 4 to 7 hold the RIFF length, which varies, so only the tags on either side of it are
  // compared.
  if (b.size() > 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "WebP";
  return "";
}

// TCP connect to addr:port within the limit.
bool dialable(const std::string& addr, int port, std::chrono::milliseconds limit) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Accepts dotted IPv4 text only; a host name returns false without any connection attempt.
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  // Non-blocking, so that connect returns at once and poll can enforce the limit; a blocking
  // connect would wait for the system's own timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // A poll timeout or error leaves ok false, so callers cannot tell a refused connection from a
    // silent one.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      // The socket turns writable when the connection fails as well as when it succeeds; SO_ERROR
      // tells the two apart.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// One run against one engine. The start function given to sup_ captures this and reads opts_ and
// spec_ at each start, so the object must stay at one address for as long as the supervisor may
// start engines.
class conformRun {
 public:
  conformRun(std::stop_token stop, const std::string& dir, fit::EngineSpec spec, ConformOptions opts)
      : stop_(std::move(stop)),
        spec_(std::move(spec)),
        opts_(std::move(opts)),
        endpoint_(base::StrCat("http://127.0.0.1:", opts_.Port)),
        client_(net::ClientOptions{.timeout = std::chrono::milliseconds(0)}),
        sup_(makeStart(dir)) {}

  // Covers the early returns from Run too. The members are still alive while this body runs, so
  // the captured this stays valid during Stop.
  ~conformRun() { sup_.Stop(); }

  std::vector<ConformCheck> Run();

 private:
  node::supervisor::startFunc makeStart(const std::string& dir) {
    // dir is captured by value because the parameter is a reference that may be gone by the time a
    // restart calls this.
    node::supervisor::startFunc start = [dir, this]() -> base::Result<std::unique_ptr<node::engineProc>> {
      auto p = node::startSpec(dir, opts_.Model, opts_.Port, spec_, opts_.Assignment);
      if (!p) return std::unexpected(p.error());
      return std::unique_ptr<node::engineProc>(std::move(*p));
    };
    // Wraps the start function itself, so the caller's hook is in place for restarts as well as
    // for the first start.
    if (opts_.WrapStart) start = opts_.WrapStart(std::move(start));
    return start;
  }

  using clock = std::chrono::steady_clock;
  int64_t since(clock::time_point t0) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count();
  }
  // Rows are reported in the order these helpers are called. They return void, which lets a check
  // end with "return fail(...)".
  void pass(std::string name, std::string detail, clock::time_point t0) {
    rows_.push_back({std::move(name), "pass", std::move(detail), since(t0)});
  }
  void fail(std::string name, std::string detail, clock::time_point t0) {
    rows_.push_back({std::move(name), "fail", std::move(detail), since(t0)});
  }
  void skip(std::string name, std::string detail) { rows_.push_back({std::move(name), "skip", std::move(detail), 0}); }
  bool pause() {
    std::this_thread::sleep_for(opts_.Poll);
    return !stop_.stop_requested();
  }

  base::Status waitUp();
  base::Result<std::string> answer(const std::string& content, int max_tokens);
  base::Result<std::vector<std::vector<double>>> embed(const std::vector<std::string>& texts);
  base::Result<std::string> transcribe(const std::string& audio, const std::string& name);
  base::Result<std::string> post(const std::string& path, const std::string& type, std::string body);
  std::string chatBody(const std::string& content, int max_tokens, bool stream) const;

  void loopback();
  void chatGroup();
  void checkStream();
  void checkLeave();
  void checkConcurrency();
  void checkRepeatable();
  void embeddingGroup();
  void asrGroup();
  void imageGroup();
  void recovery();
  base::Status firstRoleRequest();

  std::stop_token stop_;
  fit::EngineSpec spec_;
  ConformOptions opts_;
  std::string endpoint_;
  net::Client client_;
  // Must stay declared after spec_ and opts_: members are built in declaration order, and
  // makeStart already reads opts_.WrapStart while this one is being built.
  node::supervisor sup_;
  std::vector<ConformCheck> rows_;
};

std::string conformRun::chatBody(const std::string& content, int max_tokens, bool stream) const {
  // Temperature 0 asks for the likeliest token each time, which checkRepeatable relies on when it
  // compares two answers for equality.
  return json{{"model", opts_.ModelName},
              {"stream", stream},
              {"temperature", 0},
              {"max_tokens", max_tokens},
              {"messages", json::array({json{{"role", "user"}, {"content", content}}})}}
      .dump();
}

// Reads the whole reply, keeping at most cap bytes of its body.
base::Result<std::pair<int, std::string>> fetchCapped(net::Client& client, const net::ClientRequest& req,
                                                      size_t cap) {
  std::string body;
  auto r = client.Stream(
      req, [](const net::ClientResponse&) { return true; },
      [&](std::string_view piece) {
        // Once the cap is reached the rest is read and discarded, so the exchange still ends
        // normally. With a cap of 10, 8 bytes held and a piece of 5, only 2 are appended.
        if (body.size() < cap) body.append(piece.substr(0, std::min(piece.size(), cap - body.size())));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return std::pair<int, std::string>{r->status, std::move(body)};
}

// Sends one non-streamed chat request and returns its text. A valid reply whose text fields are
// all empty is a success with an empty string, so a caller that needs words must check for that.
base::Result<std::string> conformRun::answer(const std::string& content, int max_tokens) {
  net::ClientRequest req{.method = "POST", .url = endpoint_ + opts_.ChatPath, .body = chatBody(content, max_tokens, false),
                         .stop = stop_, .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Step)};
  req.headers.Set("Content-Type", "application/json");
  auto reply = BASE_TRY(fetchCapped(client_, req, kAnswerCap));
  if (reply.first != 200) return base::Err(httpError(reply.first, reply.second, 300));
  chatCompletion c;
  if (auto st = base::json::DecodeInto(reply.second, c); !st)
    return base::Err("the reply is not a chat completion: " + st.error().message());
  if (c.Choices.empty()) return base::Err("the reply has no choices");
  const chatMessage& m = c.Choices[0].Message;
  // The reasoning fields count as an answer because a reasoning model can use up a small
  // max_tokens before it writes any content.
  for (const std::string* s : {&m.Content, &m.ReasoningContent, &m.Reasoning})
    if (!s->empty()) return *s;
  return std::string();
}

// The shared path for the embedding, speech and image requests: anything but status 200 becomes an
// error quoting the start of the body.
base::Result<std::string> conformRun::post(const std::string& path, const std::string& type, std::string body) {
  net::ClientRequest req{.method = "POST", .url = endpoint_ + path, .body = std::move(body), .stop = stop_,
                         .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Step)};
  req.headers.Set("Content-Type", type);
  auto reply = BASE_TRY(fetchCapped(client_, req, kPostCap));
  if (reply.first != 200)
    return base::Err(base::StrCat("HTTP ", reply.first, ": ", base::TrimSpace(base::FirstChars(reply.second, 200))));
  // The move is needed: reply.second is a member of a local, which a plain return would copy.
  return std::move(reply.second);
}

// Pairs vectors with texts by their position in the reply.
base::Result<std::vector<std::vector<double>>> conformRun::embed(const std::vector<std::string>& texts) {
  std::string body = BASE_TRY(post("/v1/embeddings", "application/json",
                                               json{{"model", opts_.ModelName}, {"input", texts}}.dump()));
  embedReply r;
  if (auto st = base::json::DecodeInto(body, r); !st)
    return base::Err("the reply is not an embeddings list: " + st.error().message());
  // This count is what lets callers index the result without checking; a single vector may still
  // be empty.
  if (r.Data.size() != texts.size())
    return base::Err(base::StrCat("asked for ", texts.size(), " vectors, got ", r.Data.size()));
  std::vector<std::vector<double>> out;
  for (auto& d : r.Data) out.push_back(std::move(d.Embedding));
  return out;
}

// Builds the multipart form by hand: the file part first, then the two text fields. The random
// boundary, 24 hex digits after the prefix, makes a clash with bytes inside the audio practically
// impossible.
base::Result<std::string> conformRun::transcribe(const std::string& audio, const std::string& name) {
  uint8_t rnd[12];
  RAND_bytes(rnd, sizeof rnd);
  std::string boundary = "conformance-" + base::HexEncode(rnd);
  std::string body;
  auto field = [&](std::string_view n, std::string_view v) {
    body += base::StrCat("--", boundary, "\r\nContent-Disposition: form-data; name=\"", n, "\"\r\n\r\n", v, "\r\n");
  };
  // A quote, backslash or line break would end the quoted file name or the header line early, so
  // a"b.wav is sent as a_b.wav.
  std::string quoted_name;
  for (char c : name) quoted_name += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
  body += base::StrCat("--", boundary, "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"", quoted_name,
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  body += audio;
  body += "\r\n";
  field("model", opts_.ModelName);
  field("response_format", "json");
  // The two dashes after the boundary mark the end of the form; without them a parser would wait
  // for another part.
  body += "--" + boundary + "--\r\n";
  std::string reply = BASE_TRY(post("/v1/audio/transcriptions",
                                                "multipart/form-data; boundary=" + boundary, std::move(body)));
  auto v = base::json::Parse(reply);
  if (!v || v->kind() != base::json::Value::Kind::kObject) return base::Err("the reply has no \"text\"");
  const base::json::Value* text = v->Find("text");
  // Only the presence of a string is required. It may be empty, which matters for the test tone,
  // since it contains no words.
  if (!text || text->kind() != base::json::Value::Kind::kString) return base::Err("the reply has no \"text\"");
  return text->str();
}

// Steps the supervisor and probes the health path in turn until the engine answers, the supervisor
// gives up, the run is cancelled or LoadTimeout passes. The deadline is looked at between rounds,
// so a slow probe can overrun it.
base::Status conformRun::waitUp() {
  auto deadline = clock::now() + opts_.LoadTimeout;
  while (clock::now() < deadline) {
    if (stop_.stop_requested()) return base::Err("context canceled");
    // Asking for a process first means a reply from some other server on this port is not taken
    // for the engine when none is running.
    bool healthy = sup_.HasProcess() && node::specHealthy(stop_, endpoint_, spec_);
    // The supervisor hears the result of each probe, good or bad, before the loop acts on it.
    if (sup_.Step(healthy) == node::supervisor::kGaveUp)
      return base::Err(base::StrCat("the engine kept exiting: ", base::TrimSpace(sup_.LastOutput)));
    if (healthy) return base::Ok();
    std::this_thread::sleep_for(opts_.Poll);
  }
  return base::Err("not answering its health path after " + base::FormatDuration(opts_.LoadTimeout));
}

void conformRun::loopback() {
  auto t0 = clock::now();
  std::optional<std::string> addr = opts_.Address ? opts_.Address() : firstExternalIPv4();
  if (!addr) return skip("loopback only", "this machine has no other address to try");
  if (dialable(*addr, opts_.Port, std::chrono::seconds(2)))
    return fail("loopback only", base::StrCat("answers on ", *addr, ": it listens beyond 127.0.0.1"), t0);
  pass("loopback only", "no answer on " + *addr, t0);
}

// Reads server-sent events and passes only if more than one chunk arrives before [DONE]. The
// callbacks just set flags; the verdict is reached after the stream ends.
void conformRun::checkStream() {
  auto t0 = clock::now();
  net::ClientRequest req{.method = "POST", .url = endpoint_ + opts_.ChatPath,
                         .body = chatBody("Count from one to ten.", 48, true), .stop = stop_,
                         .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Step)};
  req.headers.Set("Content-Type", "application/json");
  int status = 0;
  std::string err_body, buf, bad;
  bool done = false, too_long = false;
  int pieces = 0;
  auto r = client_.Stream(
      req,
      [&](const net::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        // An error reply is not an event stream, so its first 300 bytes are kept for the message
        // instead of being parsed.
        if (status != 200) {
          if (err_body.size() < 300) err_body.append(piece.substr(0, std::min(piece.size(), 300 - err_body.size())));
          return true;
        }
        // Network pieces do not follow line borders. Complete lines are parsed and the tail waits
        // for the next piece: after "data: {}\nda" the buffer keeps "da".
        buf.append(piece);
        size_t start = 0;
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line = base::TrimSpace(std::string_view(buf).substr(start, nl - start));
          // Event streams also carry blank separator lines, comments and other fields, none of
          // which is a chunk.
          if (!line.starts_with("data:")) continue;
          std::string_view payload = base::TrimSpace(line.substr(5));
          if (payload == "[DONE]") {
            done = true;
            return false;
          }
          chatChunk c;
          if (!base::json::DecodeInto(payload, c).has_value()) {
            bad = std::string(payload);
            return false;
          }
          ++pieces;
        }
        buf.erase(0, start);
        if (buf.size() > kLineCap) {
          too_long = true;
          return false;
        }
        return true;
      });
  // The order matters: an HTTP error explains more than a missing [DONE], and a transport error is
  // reported only if no status ever came. A connection lost after a good status falls through to
  // the last line.
  if (status != 0 && status != 200) return fail("stream", httpError(status, err_body, 300), t0);
  if (!r && status == 0) return fail("stream", r.error().message(), t0);
  if (!bad.empty()) return fail("stream", base::StrCat("a stream line is not JSON: ", base::FirstChars(bad, 80)), t0);
  if (done && !too_long) {
    // An engine that builds the whole answer and sends it as one chunk followed by [DONE] gives
    // pieces = 1 and fails.
    if (pieces > 1) return pass("stream", "", t0);
    return fail("stream", base::StrCat("the answer came in ", pieces, " piece, not as a stream"), t0);
  }
  fail("stream", "the stream ended without [DONE]", t0);
}

// Asks for a long answer, drops the connection after its first line, then sends a short request.
// An engine still busy with the abandoned answer may not serve that request within opts_.Step.
void conformRun::checkLeave() {
  auto t0 = clock::now();
  const std::string name = "client leaves mid-answer";
  net::ClientRequest req{.method = "POST", .url = endpoint_ + opts_.ChatPath,
                         .body = chatBody("Write a very long story.", 2048, true), .stop = stop_,
                         // Bounded, so one engine that never starts its answer cannot hang the suite.
                         .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Step)};
  req.headers.Set("Content-Type", "application/json");
  int status = 0;
  std::string body;
  bool line = false;
  auto r = client_.Stream(
      req,
      [&](const net::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        // The cap applies to each piece, so the body can reach 8191 bytes (4095 held plus 4096)
        // before the size test below stops the read.
        body.append(piece.substr(0, std::min(piece.size(), size_t{4096})));
        if (status == 200 && body.find('\n') != std::string::npos) {
          line = true;
          return false;  // leave mid-answer
        }
        return body.size() < 4096;
      });
  // Success is judged by the line flag and not by r, because the callback itself cut the transfer
  // short.
  if (!line) {
    std::string why;
    if (status != 0 && status != 200)
      why = httpError(status, body, 300);
    else if (!r)
      why = r.error().message();
    else
      why = "the reply ended before its first line";
    return fail(name, "nothing arrived before leaving: " + why, t0);
  }
  if (auto a = answer("Say ok.", 8); !a) return fail(name, "after a client left, the next request failed: " + a.error().message(), t0);
  pass(name, "the next request was served", t0);
}

// Sends two requests more than the engine's declared limit, so some must wait, and requires all of
// them to be answered. A limit of 4 gives 6 requests; an unset limit counts as 1 and gives 3.
void conformRun::checkConcurrency() {
  auto t0 = clock::now();
  int limit = std::max(spec_.MaxParallel, 1);
  int n = spec_.MaxParallel < 1 ? 3 : spec_.MaxParallel + 2;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // never reallocates beneath them.
  std::vector<std::string> errs(n);
  {
    // The jthreads join when this block closes; errs must not be read before that.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < n; ++i) {
      tasks.emplace_back([this, i, &errs] {
        auto a = answer(base::StrCat("Say the number ", i, "."), 12);
        if (!a) errs[i] = a.error().message();
      });
    }
  }
  std::string joined = joinErrors(errs);
  if (!joined.empty()) return fail("concurrency", joined, t0);
  pass("concurrency", base::StrCat(n, " at once, limit ", limit), t0);
}

// Compares two identical requests, but only when the description claims exact results; otherwise
// the row is a skip, since there is no promise to hold the engine to.
void conformRun::checkRepeatable() {
  if (spec_.Determinism == "seeded")
    return skip("repeatable", "seeded: needs the engine's own seed setting, not driven from here");
  if (spec_.Determinism != "exact") return skip("repeatable", "the description makes no claim");
  auto t0 = clock::now();
  auto a = answer("Count from one to five.", 24);
  auto b = answer("Count from one to five.", 24);
  std::string joined = joinErrors({a ? "" : a.error().message(), b ? "" : b.error().message()});
  if (!joined.empty()) return fail("repeatable", joined, t0);
  // Both results can be dereferenced here because an error in either has already returned above.
  if (*a != *b)
    return fail("repeatable", "the description says exact, but two identical requests gave different answers", t0);
  pass("repeatable", "two identical requests gave the same answer", t0);
}

void conformRun::chatGroup() {
  {
    auto t0 = clock::now();
    auto a = answer("Say hello in one short sentence.", 32);
    if (!a)
      fail("answer", a.error().message(), t0);
    else if (base::TrimSpace(*a).empty())
      fail("answer", "the answer is empty", t0);
    else
      pass("answer", base::StrCat(a->size(), " characters"), t0);
  }
  checkStream();
  checkLeave();
  checkConcurrency();
  checkRepeatable();
}

// True for an empty vector as well, so embeddingGroup rejects that case first.
bool finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Makes two rows. A failure in the first part returns at once, and the "embedding repeatable" row
// is then absent from the report.
void conformRun::embeddingGroup() {
  auto t0 = clock::now();
  auto vs = embed({"a lighthouse at dawn", "how to bake bread"});
  if (!vs) return fail("embedding", vs.error().message(), t0);
  const auto& a = (*vs)[0];
  const auto& b = (*vs)[1];
  if (a.empty()) return fail("embedding", "an empty vector", t0);
  if (a.size() != b.size())
    return fail("embedding", base::StrCat("vectors of different sizes: ", a.size(), " and ", b.size()), t0);
  // Catches an engine that ignores its input. A NaN makes this comparison false and is caught by
  // the finite test that follows.
  if (cosine(a, b, a.size()) > 0.9999) return fail("embedding", "two different texts gave the same vector", t0);
  if (!finite(a) || !finite(b)) return fail("embedding", "a vector holds a value that is not a number", t0);
  pass("embedding", base::StrCat(a.size(), " dimensions, two texts in one request"), t0);

  auto t1 = clock::now();
  const std::string name = "embedding repeatable";
  auto x = embed({"a lighthouse at dawn"});
  auto y = embed({"a lighthouse at dawn"});
  std::string joined = joinErrors({x ? "" : x.error().message(), y ? "" : y.error().message()});
  if (!joined.empty()) return fail(name, joined, t1);
  const auto& u = (*x)[0];
  const auto& v = (*y)[0];
  // cosine reads u.size() values from both, so a shorter v would be read past its end.
  if (v.size() < u.size()) return fail(name, base::StrCat("vectors of different sizes: ", u.size(), " and ", v.size()), t1);
  double c = cosine(u, v, u.size());
  // Written as a negation so that NaN fails too; "c < 0.9999" would let it through. The margin
  // below 1 allows for small rounding differences between runs.
  if (!(c >= 0.9999)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "the same text twice: cosine %.5f", c);
    return fail(name, buf, t1);
  }
  pass(name, "the same text twice gave the same vector", t1);
}

// The tone holds no speech, so the first row proves only that the endpoint takes audio and returns
// text. Accuracy needs a recording and its expected words from the caller.
void conformRun::asrGroup() {
  {
    auto t0 = clock::now();
    auto t = transcribe(toneWAV(1), "tone.wav");
    if (!t)
      fail("transcription interface", t.error().message(), t0);
    else
      pass("transcription interface", "a one-second tone was accepted and a text came back", t0);
  }
  const std::string name = "transcription accuracy";
  if (opts_.Audio.empty() || opts_.Expect.empty())
    return skip(name, "needs a speech sample and the words it contains (-audio, -expect)");
  auto t0 = clock::now();
  auto audio = base::ReadFile(opts_.Audio);
  if (!audio) return fail(name, audio.error().message(), t0);
  auto text = transcribe(*audio, fs::path(opts_.Audio).filename().string());
  if (!text) return fail(name, text.error().message(), t0);
  std::string low = base::ToLower(*text);
  for (const std::string& w : opts_.Expect) {
    // A case-insensitive substring match: "light" is found in "Lighthouse". The first word that is
    // missing ends the check.
    if (low.find(base::ToLower(w)) == std::string::npos)
      return fail(name, base::StrCat("the text ", base::GoQuote(*text), " lacks ", base::GoQuote(w)), t0);
  }
  pass(name, base::GoQuote(*text), t0);
}

// Follows the picture from JSON through base64 to its signature bytes, with a separate failure for
// each stage. Neither the size nor the content of the image is compared with the request.
void conformRun::imageGroup() {
  auto t0 = clock::now();
  auto body = post("/v1/images/generations", "application/json",
                   json{{"model", opts_.ModelName},
                        {"prompt", "a red circle on white"},
                        {"n", 1},
                        {"size", "256x256"},
                        {"response_format", "b64_json"}}
                       .dump());
  if (!body) return fail("image", body.error().message(), t0);
  imageReply r;
  if (!base::json::DecodeInto(*body, r).has_value() || r.Data.empty() || r.Data[0].B64.empty())
    return fail("image", "the reply holds no b64_json picture", t0);
  auto pic = base::Base64Decode(r.Data[0].B64);
  if (!pic) return fail("image", "the picture is not base64: " + pic.error().message(), t0);
  std::string_view bytes(reinterpret_cast<const char*>(pic->data()), pic->size());
  std::string format = pictureFormat(bytes);
  if (format.empty()) return fail("image", "the bytes are not a PNG, JPEG or WebP picture", t0);
  pass("image", base::StrCat("a ", format, " of ", pic->size(), " bytes"), t0);
}

// Sends one small request for the first declared role only. For an image or video role, or no role
// at all, it succeeds without sending anything, and recovery then rests on health alone.
base::Status conformRun::firstRoleRequest() {
  if (spec_.Roles.empty()) return base::Ok();
  const std::string& role = spec_.Roles[0];
  if (role == "chat") {
    if (auto r = answer("Say ok.", 8); !r) return std::unexpected(r.error());
  } else if (role == "embedding") {
    if (auto r = embed({"ok"}); !r) return std::unexpected(r.error());
  } else if (role == "asr") {
    if (auto r = transcribe(toneWAV(1), "tone.wav"); !r) return std::unexpected(r.error());
  }
  return base::Ok();
}

void conformRun::recovery() {
  auto t0 = clock::now();
  const std::string name = "recovers after a kill";
  if (!sup_.HasProcess()) return fail(name, "no process to kill", t0);
  // Taken before the kill, so that a restart following it immediately cannot carry an earlier
  // time. It uses the system clock because it is compared with the times in Restarts().
  base::Time killed = base::SystemClock().Now();
  sup_.Kill();
  // Only a restart recorded after the kill counts: one from start-up says nothing about it.
  auto restarted = [&] { return !sup_.Restarts().empty() && !(sup_.Restarts().back() < killed); };
  // The full load time is allowed again, since the restarted engine has to load its model from the
  // start.
  auto deadline = clock::now() + opts_.LoadTimeout;
  while (clock::now() < deadline) {
    if (stop_.stop_requested()) return fail(name, "context canceled", t0);
    bool healthy = sup_.Alive() && node::specHealthy(stop_, endpoint_, spec_);
    if (sup_.Step(healthy) == node::supervisor::kGaveUp) return fail(name, "the supervisor gave up", t0);
    // Health alone is not enough: the old process might still pass a probe just after the kill, so
    // a new restart must be on record too.
    if (healthy && restarted()) {
      if (auto st = firstRoleRequest(); !st)
        return fail(name, "it came back but does not answer: " + st.error().message(), t0);
      return pass(name, "back under the supervisor", t0);
    }
    std::this_thread::sleep_for(opts_.Poll);
  }
  fail(name, "did not come back", t0);
}

std::vector<ConformCheck> conformRun::Run() {
  {
    auto t0 = clock::now();
    if (auto st = fit::Check(spec_); !st) {
      fail("description", st.error().message(), t0);
      return rows_;
    }
    pass("description", "passes the same checks the node and the client apply", t0);
  }
  {
    auto t0 = clock::now();
    sup_.Step(false);
    if (auto st = waitUp(); !st) {
      fail("start", st.error().message(), t0);
      // These rows are added so that the report shows what was left out because of the failed
      // start.
      for (const char* n : {"loopback only", "role checks", "recovers after a kill"}) skip(n, "the engine did not start");
      return rows_;
    }
    // Half a millisecond is added because the cast truncates; together they round to the nearest:
    // 1234.6 ms becomes 1235.1 and then 1235.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0 +
                                                                     std::chrono::microseconds(500));
    pass("start", "came up in " + base::FormatDuration(took), t0);
  }
  loopback();
  // Groups run in the fixed order below, whatever order the roles are listed in, and an engine
  // with several roles goes through each matching group.
  auto has = [&](std::string_view r) { return std::find(spec_.Roles.begin(), spec_.Roles.end(), r) != spec_.Roles.end(); };
  if (has("chat")) chatGroup();
  if (has("embedding")) embeddingGroup();
  if (has("asr")) asrGroup();
  if (has("image")) imageGroup();
  if (has("video")) skip("video", "videos are made by a job that is started, polled and fetched; no check of that is written yet");
  recovery();
  return rows_;
}

}  // namespace

// Builds a mono 16-bit PCM WAV file at 16 kHz in memory, writing each number low byte first as the
// format requires, whatever the byte order of the host.
std::string toneWAV(int seconds) {
  // 16000 samples of 2 bytes make 32000 bytes a second.
  const uint32_t data = 32000u * static_cast<uint32_t>(seconds);
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF length leaves out its own 8-byte header: for one second it is 36 + 32000 = 32036 in a
  // file of 32044 bytes.
  u32(36 + data);
  out += "WAVE";
  out += "fmt ";
  // The format block is 16 bytes long: PCM, one channel, sample rate, bytes per second, bytes per
  // sample frame, bits per sample. A change to the rate or width must be carried through these,
  // the data size and the loop below.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (int i = 0; i < 16000 * seconds; ++i) {
    // A 440 Hz sine with a peak of 2000, far below the 16-bit limit of 32767. Sample 9 lies close
    // to the first crest and truncates to 1999.
    auto s = static_cast<int16_t>(2000.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    u16(static_cast<uint16_t>(s));
  }
  return out;
}

// Returns the first IPv4 address that is neither loopback nor link-local, in the system's order.
// It may well be a private network address; none found and a failed lookup both give nullopt.
std::optional<std::string> firstExternalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // getifaddrs can list an interface with no address, so the pointer is tested before its family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;  // 127/8, 169.254/16
    char buf[INET_ADDRSTRLEN];
    // found holds its own copy of the text, so it outlives both buf and the freed list.
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf)) found = buf;
  }
  freeifaddrs(list);
  return found;
}

// Empty strings and zero or negative durations count as unset and get defaults here, before
// conformRun copies them. The engine is stopped when run goes out of scope, after the rows have
// been collected.
std::vector<ConformCheck> runConformance(std::stop_token stop, const std::string& dir, const fit::EngineSpec& spec,
                                         ConformOptions opts) {
  if (opts.ModelName.empty()) opts.ModelName = "default";
  if (opts.ChatPath.empty()) opts.ChatPath = "/v1/chat/completions";
  if (opts.LoadTimeout <= base::Duration(0)) opts.LoadTimeout = std::chrono::minutes(10);
  if (opts.Step <= base::Duration(0)) opts.Step = std::chrono::minutes(2);
  if (opts.Poll <= base::Duration(0)) opts.Poll = std::chrono::milliseconds(500);
  conformRun run(std::move(stop), dir, spec, std::move(opts));
  return run.Run();
}

std::string formatConformRows(const std::vector<ConformCheck>& rows) {
  std::string out;
  for (const auto& r : rows) {
    std::string status = r.Status;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char buf[64];
    // The padded columns take 33 characters for names of up to 26. Detail is appended outside the
    // fixed buffer, so a long error message is not cut.
    std::snprintf(buf, sizeof buf, "%-4s  %-26s ", status.c_str(), r.Name.c_str());
    out += buf + r.Detail + "\n";
  }
  out += std::string(kNotChecked) + "\n";
  return out;
}

}  // namespace conformance
