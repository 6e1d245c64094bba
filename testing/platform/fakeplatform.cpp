/*
 * Runs an in-memory imitation of a platform gateway behind a real HTTP or HTTPS listener, so a
 * client under test talks to it over the network. A request enters through the server's handler,
 * is logged, may be replaced by a scripted fault, and otherwise goes to one routing function that
 * reads and changes the shared state. Tests shape that state through setters or, once enabled,
 * through control requests; both end in the same fields. One mutex guards the state because server
 * threads and the test thread use it at the same time, and functions ending in Locked expect the
 * caller to hold it.
 */
#include "testing/platform/fakeplatform.h"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "dravok/wire/tables.h"
#include "net/server.h"

namespace fakeplatform {

namespace {

// Gives a complete JSON string literal, quotes included, so callers splice it in without adding
// their own. If encoding fails the result is an empty literal, which keeps the surrounding reply
// well formed.
std::string Quote(std::string_view s) {
  auto q = base::json::Encode(std::string(s));
  return q ? *q : "\"\"";
}

// The json text goes out as it is, so callers must already have passed variable strings through
// Quote.
void Answer(net::ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
}

// Builds the error shape shared by the refusals: "not found" becomes {"error":{"message":"not
// found"}}.
void Refuse(net::ResponseWriter& w, int status, std::string_view message) {
  Answer(w, status, base::StrCat("{\"error\":{\"message\":", Quote(message), "}}"));
}

// The match is case-sensitive and 7 is the length of "Bearer " with its space. A missing header or
// another scheme gives an empty string, which AccountOfLocked turns down.
std::string Bearer(const net::Request& req) {
  std::string a = req.headers.Get("Authorization");
  return a.starts_with("Bearer ") ? a.substr(7) : std::string();
}

// Also decoded for a trial claim, where invite_code is ignored because the bearer key takes its
// place.
struct SignupBody {
  std::string invite_code;
  std::string account;
  BASE_JSON_FIELDS(Field("invite_code", &SignupBody::invite_code), Field("account", &SignupBody::account));
};
struct RecoverBody {
  std::string account;
  std::string code;
  BASE_JSON_FIELDS(Field("account", &RecoverBody::account), Field("code", &RecoverBody::code));
};
struct MergeBody {
  std::string from_key;
  BASE_JSON_FIELDS(Field("from_key", &MergeBody::from_key));
};
// A job stores only how often it was polled. Status and progress are worked out from the current
// script on each answer.
struct VideoJob {
  std::string id;
  size_t polls = 0;
};

// The only request fields the completion routes decode; prompts are seen just as raw body text, by
// the reply matching.
struct ModelBody {
  std::string model;
  bool stream = false;
  BASE_JSON_FIELDS(Field("model", &ModelBody::model), Field("stream", &ModelBody::stream));
};

// Kept as base64 because the image route places it straight into JSON, where the base64 alphabet
// needs no escaping.
constexpr std::string_view kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAIAAAAlC+aJAAABr0lEQVR42tXPV0oDURgF4LMS1/SjpltirIiIiIi9915jizEmscUWe+91Pa7Ah3kRFLxzhztw4Hs+BcGmT2ooaP6ghqKWd2oIt75RQ6TtlRrK2l+ooaLjmRqqOp+oobrrkRpquh+oobbnnhrqeu+oob7vlhoa+m+ooXHgmhqaBq+ooWXo0k1f2ZzfnASibfjCHX9O/0kvFh0j5y74d71FIxldo2emKa632A1Hz9ipUbbWW2zlo2/8xByN9Rb1CgxMHJujfUC9AkOTR4Zor7cotmBkKmuIwwOKLRibPjTE4QHFFkzMHBji8IBiC6Zm9w1xeECxBTNze4Y4PKDYgrn5XUMcHlBsQTSaMUd7vXoFFhd2zNE+oF6B5cVtozTW28pHbGnLNFvr7YYjvrzpAsX1GslIrGy449/1erFIxtJu+nO6k0CkV1PUsBlPUsP22jo1ZBIJathbX6OGg2ScGrKpVWo4TseowZMr1ODNE2rw5Qk1+POFGgL5Qg1Bj1BDyCPUUOAVaij0CjUU+YQain1CDWG/UEOJX6ghEhBqKA0INZQFhRrKg0INFSGhhsqQUPsG82W4U893N4YAAAAASUVORK5CYII=";

// A one-second 160×90 VP9 video in an MP4 file (a honey dot crossing a dusk gradient),
// recorded once from a canvas with Chromium's MediaRecorder.
constexpr std::string_view kVideoBase64 =
    "AAAAJGZ0eXBpc29tAAACAGlzb21pc282aXNvMnZwMDltcDQxAAACt21vb3YAAAB4bXZoZAEAAAAAAAAA50fyQAAAAADnR/JAAAAD"
    "6AAAAAAAAAUgAAEAAAEAAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAIAAAIPdHJhawAAAGh0a2hkAQAAAwAAAADnR/JAAAAAAOdH8kAAAAABAAAAAAAAAAAAAAUgAAAAAAAAAAAA"
    "AAAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAQAAAAACgAAAAWgAAAAABn21kaWEAAAAsbWRoZAEAAAAAAAAA"
    "50fyQAAAAADnR/JAAAB1MAAAAAAAAAUgVcQAAAAAAC1oZGxyAAAAAAAAAAB2aWRlAAAAAAAAAAAAAAAAVmlkZW9IYW5kbGVyAAAA"
    "AT5taW5mAAAAFHZtaGQAAAABAAAAAAAAAAAAAAAlZGluZgAAAB1kcmVmAAAAAAAAAAEAAAANdXJsIAAAAAEAAAAA/XN0YmwAAAAQ"
    "c3RzYwAAAAAAAAAAAAAAEHN0dHMAAAAAAAAAAAAAABRzdHN6AAAAAAAAAAAAAAAAAAAAEHN0Y28AAAAAAAAAAAAAALFzdHNkAAAA"
    "AAAAAAEAAAChdnAwOQAAAAAAAAABAAAAAQAAAAAAAAAAAAAAAACgAFoASAAAAEgAAAAAAAAAAQpWUEMgQ29kaW5nAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAABj//wAAABBwYXNwAAAAAQAAAAEAAAAUYnRydAAAAAAAAAAAAAAAAAAAABR2cGNDAQAAAAAAgQENAQAAAAAA"
    "E2NvbHJuY2x4AAEADQABgAAAAChtdmV4AAAAIHRyZXgAAAAAAAAAAQAAAAEAAAAAAAAAAAAAAAAAAAEAbW9vZgAAABBtZmhkAAAA"
    "AAAAAAEAAADodHJhZgAAABR0ZmhkAAIAIAAAAAEBAQAAAAAAFHRmZHQBAAAAAAAAAAAAAAAAAAC4dHJ1bgEAAwUAAAAUAAABCAIA"
    "AAAAAAfRAAABNwAACKsAAAAgAAAHFgAAADQAAAglAAAAQQAAB90AAABEAAAH4QAAAGAAAAfWAAAAUwAAB94AAABVAAAHugAAAGgA"
    "AAfoAAAAUwAAB98AAABpAAAH4wAAAE0AAAg6AAABCwAAB5oAAAA8AAAHywAAAFIAAAgWAAAAWAAAB+4AAABvAAAH2QAAAHQAAAfT"
    "AAAAhgAAA+cAAABZAAAIRG1kYXSCSYNCUAnwBZYsOCQcGTgAAdBeTguTi3U7r1pGAfrPDdx+x+xhD28h9fpGAIWQAHjz+GMnvJr7"
    "O0TnQTA9KuNGroJeF7SOcgDeFatFXy8iLSRI2tG/kxrQ22v9JxyrfyCqCKvuISKbKNG3JMcWYH4Sd8WBM2Di0en7bVsgrdbkKteB"
    "h+XWNub65rXc7hp6sAofvWHa6BGXm9xDqncjkPXslBiEBlTgG5KbrtaLo7FLbhaebSuxqZAXy0gFe8UwvUPLGybacUcg2Twy8EJy"
    "g+zeVOuf8WomLiHWXY7IzIoxfbDhAz8O/n5oTffIwIj6omq9PovOnZbT8aLhrFh8QqGHW/ZVMqFSzfIDCuKteyTnuvVQBpuYyovD"
    "ue7F1CC0NyXvm9wk0f6ZG7tukhl7OsBaVIwWPC5hAIYAQJIM/FrAAAVwpdgAAHutHk0xabGulTpPXjV1LesAhgBAkvKRW4AADHAA"
    "AH8bX6IbAC2dXBx9+MqyvJ9OBLb0mJJq+cUWJpnBGHNDbddBjt46AIYAQJKceFSAAAZzqBgAAAB/IPmrxQcZADuDSvC+ZPdqAmPy"
    "YCRvbU9xkzfSaTxAmA0KZIInY5euNToxiqjiETzshgBAkvGBSwAAJHNDLwRPqPwAAH3ZjL5ioKkPCp4IY4Y24mfp9iFPsFwZwjm2"
    "yM6avC/UjuLSf92YFGyGUv5VHydQnUCGAECS8UFEgAAYc084AAAAf71h81gZyaM1tUBazx8voQLhvyUlfMijeLxdncb5HIgQB+QQ"
    "QJGeS0WeDqhnqkeigqxdPvdglsGX5oX1echf30Lx5RXi+qyU04s+21jBtQCGAECS8SFBAAAYc6cwAAAAfdzNOABe9LXHKp4o6SjA"
    "mteyikgsNgNgz/9VJUuKO3hoXBq77c/KGNmc6qIyTb1NbJtoACb++2ec3LPSDk0UZrfAAIYAQJLxAT0AABh+ow5eAAB+dWWTHPKl"
    "vpvGk3iJO2WFtIabAKwjlnzjVq0k2PDK2YPGOC8NWaxrmtPowyjJqCVpLfmPnkUv0FTKmkYzF+G5ieeH0gCGAECSnDxOQAAJc6Ib"
    "TF1IAAAAft1I+qmC+u/5A/sAxMdK70ugDJAYLQwnK6/GrAmkp/W7cs/Wdhqgs/fI9dMpxpAcOPsxAAyAaMEGJQNPtlS/Tye5VUic"
    "Ose5EWys7KR0ZsjKjcpAAIYAQJKcOE2AAAZzocAAAAB+pdyKNsKijtIYSrUcd8KMUe3RB790mRQu+lKXGF58eraAonpsNdknXZIz"
    "GUA50TIFgOrkDzIxaDifnQlTHfnXpAcAhgBAkpw0TMAACXNDLqg0VIAAAH7Lxs4PVU2Nw7x9Mcx8t3YGdxsTJu5HjCZqE2FwR88p"
    "jHB39zq0+cAToqLsqFEhEZXx2GuMNL/UVz8cdyrqAUdURPYeV8reVvi16ez4aCdnJc/DnxuYhgBAkpwwTCAAA3AAAH7eChqsAjUn"
    "3j9WSNf8/75+LsQe3yCPTKAy/xqjQ3/AKV1a6sMO7M4CIbFV49h9u9Zqz+T3uWg3FfyX9R/UqwCGAMCS8JEbAAA8fxyBLOGLbGXd"
    "14vEUoAAfjjzmdG01kV9H3bZkCoc8xJ1rvR4yKReNgxT04vhnFO9Km7M9R8bEa6jVZt+CovbeFNEsDbaFFyztjar6vqfLIh6cP5L"
    "Xut4okYlfysq/q75oKpEHuuELZKWdLGpJT2KTuGhfvODGda2Js4rx/4dyCdkBhNcODgHR0wSFuFT6uolX72I5ZiEaErdUFV0Wyzb"
    "Fo4a0vectOEyWHXSb755gvwvlNgClsHWSwTgXOhqlOFjTaTD3+Al2c9WfUZR7OJCx1yC2B8+pCmjaEbGvRL+fUsArlAM4GNZFclw"
    "6RCFQgLs2Kw+e/BxqjQSqnd8ys/SaUCGAECSnCxLIAADcAAAf4ypQVJ/ksIPMr2KQg7ifcLBveasBNySYOGPtIpRqrV3kB3V5hGu"
    "XEbUxbsFawCGAECS8LEoAAAMcAAAf3Np2ZzRb4s5bQeCRh7FN1/16TZma6GFevv9NjahUw0RETVJbDpAstMSa8lQrzKr4hZxWatR"
    "uAqVTX6h5E1S/IlYz8AAhgBAkpwoSOAAB36OgoMAAAB/jKjOKUX+Av/Tvhdw1YgEvrjmP6e4XfXYLPCJRB/WZsvO9QK7FiZQs3Cd"
    "YLZDAHngTUbteL8E+fVgr2B7Hzq+WjNoLvzAAIYAQJLwkR6AAAxwAAB/c2l0afsLBsfj/G7Z5Q7EvfVm4DH0GQfZaKizTEqnJlCq"
    "wf5CEUPWxqqfgUtBlU1p3MFne0pBHpCW4ecT2O/BDqYbjbLKhM3FnK5LlvcIq118fQiBdqvkYKApbIssF/bgAIYAQJLwkRwAABxz"
    "tZBtcAAAf3RSjLJJK26bdyFSnsC0KX8SLUXZJcMenUZTCAmmJwHYVDbKBghu9WeNN+S1m7m32Rxe0n/2950UX773D5J0ScZokI+C"
    "TaEfshmqQshrOYgyNfj8XMSwDANTiP7Qmwc9cK5IhgBAkvCRG4AAGHO7wAAAAH9zadlA97TJtckcDzuTteUlpJYIkMXN3dy/xdji"
    "PaZM1T2/z4YaQKccyzXuBMKotTzRVQ/uvKjUie+saeYDeRGJRicm5JHl8pBIYjvE+HV4wEhHy+mGdV2iqu5lrKIf3PitiPrw0RtL"
    "p0m49Vuj91qaZOmOnECGAECSnCRHAAAHc6dQdbAAAH+MqM5C4fxbKodrwjqtVyYJkgSCM7+R+bq3dVNgv17ds9JHPugIWWeSvZb0"
    "Urki8xR3AeDxZ4XPZ4Z3bZSwHjOQNm7nhok74AAAAExtZnJhAAAANHRmcmEBAAAAAAAAAQAAAD8AAAABAAAAAAAAAAAAAAAAAAAC"
    "2wAAAAEAAAABAAAAAQAAABBtZnJvAAAAAAAAAEw=";

// Doubles go through the JSON encoder rather than StrCat, so the account figures are formatted as
// JSON numbers; a failed encode falls back to 0.
std::string Num(double v) {
  auto t = base::json::Encode(v);
  return t ? *t : std::string("0");
}

}  // namespace

std::string_view PictureBase64() { return kPicture; }
std::string_view VideoBytes() {
  // Decoded once, on first use. Initialising a function-local static is thread-safe, and the
  // string lives until the program ends, so the returned view stays valid for callers. A failed
  // decode would give an empty view.
  static const std::string bytes = [] {
    auto b = base::Base64Decode(kVideoBase64);
    return b ? std::string(b->begin(), b->end()) : std::string();
  }();
  return bytes;
}

struct FakePlatform::State {
  // The constructor reads listen and tls once. Merge and signup_api_key_member are read again on
  // each request, so merge can be switched while serving.
  Options opts;
  mutable std::mutex mu;
  // The _any variant is needed because only it has a wait that takes a stop_token, which the stall
  // fault relies on.
  std::condition_variable_any cv;
  // Set once by Close and not cleared, so a stall that begins afterwards ends at once.
  bool closing = false;
  bool control = false;
  // Codes are single use: a successful signup removes its code. Here and below, std::less<> lets a
  // string_view be looked up without building a string first.
  std::set<std::string, std::less<>> invites;
  std::set<std::string, std::less<>> trials;
  std::map<std::string, Account, std::less<>> accounts;        // by name
  // Holds the account's name rather than a pointer, so authentication takes two lookups: key to
  // name, then name to account. Changing a key means updating this map and Account::key together.
  std::map<std::string, std::string, std::less<>> active_keys;  // key -> account
  std::set<std::string, std::less<>> retired;
  // Raw JSON text, spliced into the models reply unparsed, so it must be a valid JSON value.
  std::string models = "[]";
  ChatScript chat;
  JoinInfo join;
  std::string ca_pem;
  std::string manifest;
  std::string registry;
  std::map<std::string, std::string, std::less<>> files;
  // Keyed by method and path with one space between, such as "GET /v1/models".
  std::map<std::string, Fault, std::less<>> faults;
  std::vector<Seen> log;
  // Shared by generated secrets and video job ids, so numbers in either series can have gaps.
  unsigned counter = 0;
  VideoScript video;
  std::map<std::string, VideoJob, std::less<>> jobs;
  std::string contributions = "{\"data\":[]}";

  // The job's answer after one more poll (polls == 0: as just made).
  std::string JobJSONLocked(const VideoJob& job) const {
    std::string status = "queued";
    int progress = 0;
    std::string error;
    if (job.polls > 0 && job.polls <= video.steps.size()) {
      status = video.steps[job.polls - 1];
      // The progress list may be shorter than steps; a step without an entry reports 0.
      if (job.polls - 1 < video.progress.size()) progress = video.progress[job.polls - 1];
    } else if (job.polls > video.steps.size()) {
      status = video.outcome;
      progress = status == "completed" ? 100 : 0;
      // The error object appears only when the outcome is exactly "failed" and a message was
      // scripted.
      if (status == "failed" && !video.error_message.empty())
        error = base::StrCat(",\"error\":{\"message\":", Quote(video.error_message), "}");
    }
    return base::StrCat("{\"id\":", Quote(job.id), ",\"object\":\"video\",\"status\":", Quote(status),
                        ",\"progress\":", progress, error, "}");
  }

  // The counter makes each secret differ even if rand repeats. For counter 7 and a random value of
  // 0x1a2b the result is the prefix, then "fake", "000007" and "00001a2b".
  std::string NewSecretLocked(std::string_view prefix) {
    ++counter;
    // At most 10 decimal digits, 8 hex digits and the terminator are written, 19 bytes where
    // unsigned is 32 bits, so the buffer is large enough.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%06u%08x", counter, static_cast<unsigned>(std::rand()));
    return base::StrCat(prefix, "fake", buf);
  }

  // The account of an active key, or nullptr.
  Account* AccountOfLocked(std::string_view key) {
    if (key.empty()) return nullptr;
    auto it = active_keys.find(key);
    if (it == active_keys.end()) return nullptr;
    auto a = accounts.find(it->second);
    return a == accounts.end() ? nullptr : &a->second;
  }

  // Takes its argument by value and fills in an empty key on that copy. A caller that wants the
  // generated key must therefore read the account back from the map.
  void AddAccountLocked(Account a) {
    if (a.key.empty()) a.key = NewSecretLocked(wire::kAPIKeyPrefix);
    active_keys[a.key] = a.name;
    // std::move is only a cast here, so a.name is still whole when it serves as the map key; the
    // contents move in the assignment that follows.
    accounts[a.name] = std::move(a);
  }

  // Only the key is withdrawn; the account record stays, and the caller must give it a new key or
  // erase it.
  void RetireLocked(const std::string& key) {
    active_keys.erase(key);
    retired.insert(key);
  }

  // The fault for a request, counting its use; none when no fault applies.
  std::optional<Fault> TakeFaultLocked(const net::Request& req) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      const std::string& route = it->first;
      size_t sp = route.find(' ');
      // The method has to match as well, so a fault on "POST /v1/videos" leaves GET polls alone. A
      // route without a space matches nothing.
      if (sp == std::string::npos || route.substr(0, sp) != req.method) continue;
      std::string_view path = std::string_view(route).substr(sp + 1);
      const bool match = req.path == path || (path == "/v1/videos" && req.path.starts_with("/v1/videos/"));
      if (!match || it->second.times == 0) continue;
      Fault f = it->second;
      // Only positive counts go down: with times 2 the first two matching requests get the fault
      // and the third reaches the route, while -1 stays -1 and keeps applying.
      if (it->second.times > 0) --it->second.times;
      return f;
    }
    return std::nullopt;
  }

  // Lists and maps are added to what is there, with equal names or paths overwritten, while single
  // values are replaced only when given. An empty ca_pem counts as not given, whereas manifest and
  // registry are optional, so an explicit empty string does switch them off.
  void ApplyLocked(const Setup& s) {
    for (auto& c : s.invites) invites.insert(c);
    for (auto& t : s.trials) trials.insert(t);
    for (auto& a : s.accounts) AddAccountLocked(a);
    if (s.merge) opts.merge = *s.merge;
    if (!s.models.empty()) models = s.models.bytes;
    if (s.chat) chat = *s.chat;
    if (s.join) join = *s.join;
    if (!s.ca_pem.empty()) ca_pem = s.ca_pem;
    if (s.manifest) manifest = *s.manifest;
    if (s.registry) registry = *s.registry;
    for (auto& [p, b] : s.files) files[p] = b;
    for (auto& [k, f] : s.faults) faults[k] = f;
    if (s.video) video = *s.video;
    if (!s.contributions.empty()) contributions = s.contributions.bytes;
  }

  void Route(const net::Request& req, net::ResponseWriter& w);
  void Control(const net::Request& req, net::ResponseWriter& w);
  void Serve(const net::Request& req, net::ResponseWriter& w);
};

// While control is off, a /_fake/ path is treated like any other: it is logged and goes on to the
// routes.
void FakePlatform::State::Serve(const net::Request& req, net::ResponseWriter& w) {
  if (req.path.starts_with("/_fake/")) {
    bool on;
    {
      // The flag is copied out and the lock dropped first, because Control locks the same
      // non-recursive mutex.
      std::lock_guard l(mu);
      on = control;
    }
    if (on) return Control(req, w);
  }
  std::optional<Fault> fault;
  {
    std::lock_guard l(mu);
    // Logged before the fault is chosen, so requests that are answered by a fault, stalled or
    // reset still show up in Log and Count.
    log.push_back(Seen{req.method, req.path, req.target, req.headers.Get("Host"), req.headers.Get("Authorization"),
                       req.headers.Get("Content-Type"), req.body});
    fault = TakeFaultLocked(req);
  }
  if (!fault) return Route(req, w);
  // The route runs against a recorder whose reply is dropped. State changes such as a merge really
  // happen, but the client sees only the fault, as when an answer is lost on its way back.
  if (fault->act) {
    net::ResponseRecorder ignored;
    Route(req, ignored);
  }
  if (fault->stall) {
    std::unique_lock l(mu);
    std::stop_token stop = req.stop;
    // Waits without polling until Close sets closing or the request's stop token fires. The wait
    // gives up the mutex, so other requests go on meanwhile.
    cv.wait(l, stop, [&] { return closing; });
    l.unlock();
    w.Abort();
    return;
  }
  if (fault->reset) return w.Abort();
  w.header().Set("Content-Type", fault->content_type);
  for (const auto& [name, value] : fault->headers) w.header().Set(name, value);
  // A fault that sets no status answers 500.
  w.WriteHeader(fault->status == 0 ? 500 : fault->status);
  w.Write(fault->body);
  if (fault->cut) {
    // Flushing first pushes the body out, so the client receives part of a reply before the
    // connection breaks.
    w.Flush();
    w.Abort();
  }
}

// Runs before logging and faults, so control requests neither appear in the log nor use up a
// fault.
void FakePlatform::State::Control(const net::Request& req, net::ResponseWriter& w) {
  if (req.method == "POST" && req.path == "/_fake/setup") {
    Setup s;
    // Decoding finishes before the lock is taken and anything is applied, so a malformed setup
    // changes nothing.
    if (auto st = base::json::DecodeInto(req.body, s); !st) return Refuse(w, 400, st.error().message());
    std::lock_guard l(mu);
    ApplyLocked(s);
    return Answer(w, 200, "{}");
  }
  if (req.method == "GET" && req.path == "/_fake/log") {
    std::lock_guard l(mu);
    auto text = base::json::Encode(log);
    return Answer(w, 200, text ? *text : "[]");
  }
  if (req.method == "POST" && req.path == "/_fake/clear-log") {
    std::lock_guard l(mu);
    log.clear();
    // Clearing over HTTP drops the faults too, unlike the ClearLog method, which leaves them in
    // place.
    faults.clear();
    return Answer(w, 200, "{}");
  }
  Refuse(w, 404, "no such control route");
}

// Account routes come first, then those needing an active key, then the public downloads. The lock
// is held from here to the return so that checks and changes form one step; only streaming lets go
// of it early, which is why it is a unique_lock.
void FakePlatform::State::Route(const net::Request& req, net::ResponseWriter& w) {
  const std::string route = base::StrCat(req.method, " ", req.path);
  const std::string key = Bearer(req);
  std::unique_lock l(mu);

  if (route == "POST /v1/signup") {
    SignupBody b;
    if (!base::json::DecodeInto(req.body, b)) return Refuse(w, 400, "unreadable request");
    // The invite is erased only after both this check and the name check pass, so a signup refused
    // for a taken name can be retried with the same code.
    if (!invites.contains(b.invite_code)) return Refuse(w, 403, "unknown invite code");
    if (accounts.contains(b.account)) return Refuse(w, 409, "account name taken");
    invites.erase(b.invite_code);
    // The key is left empty for AddAccountLocked to generate. The recovery code is thus drawn
    // first: on a fresh fake it carries counter 1 and the key counter 2.
    Account a{b.account, "", NewSecretLocked(wire::kRecoveryCodePrefix)};
    AddAccountLocked(a);
    const Account& made = accounts[b.account];
    return Answer(w, 200,
                  base::StrCat("{\"", opts.signup_api_key_member ? "api_key" : "key", "\":", Quote(made.key),
                               ",\"recovery_code\":", Quote(made.recovery_code), "}"));
  }
  if (route == "POST /v1/trial/claim") {
    SignupBody b;
    if (!base::json::DecodeInto(req.body, b)) return Refuse(w, 400, "unreadable request");
    // The trial key arrives as the bearer token and is looked up in trials, not among active keys.
    // It is used up only when the claim succeeds.
    if (!trials.contains(key)) return Refuse(w, 401, "unknown trial key");
    if (accounts.contains(b.account)) return Refuse(w, 409, "account name taken");
    trials.erase(key);
    AddAccountLocked(Account{b.account, "", NewSecretLocked(wire::kRecoveryCodePrefix)});
    const Account& made = accounts[b.account];
    return Answer(w, 200,
                  base::StrCat("{\"api_key\":", Quote(made.key), ",\"recovery_code\":", Quote(made.recovery_code),
                               "}"));
  }
  if (route == "POST /v1/recover") {
    RecoverBody b;
    if (!base::json::DecodeInto(req.body, b)) return Refuse(w, 400, "unreadable request");
    auto it = accounts.find(b.account);
    // An unknown account and a wrong code get the same answer.
    if (it == accounts.end() || it->second.recovery_code != b.code) return Refuse(w, 401, "wrong account or code");
    std::string revoked = "[]";
    if (!it->second.key.empty() && active_keys.contains(it->second.key)) {
      // Only the first 12 characters of the old key are reported, or the whole key if it is
      // shorter. The list stays empty when the key was no longer active.
      revoked = base::StrCat("[", Quote(it->second.key.substr(0, 12)), "]");
      // Must come before the new key is stored, since the record is where the old key is read
      // from.
      RetireLocked(it->second.key);
    }
    it->second.key = NewSecretLocked(wire::kAPIKeyPrefix);
    // The code is replaced along with the key, so a recovery code works once.
    it->second.recovery_code = NewSecretLocked(wire::kRecoveryCodePrefix);
    active_keys[it->second.key] = it->second.name;
    return Answer(w, 200,
                  base::StrCat("{\"api_key\":", Quote(it->second.key), ",\"recovery_code\":",
                               Quote(it->second.recovery_code), ",\"revoked_keys\":", revoked, "}"));
  }

  // Routes behind a key.
  const bool known_route = route == "POST /v1/keys/recovery-code" || route == "POST /v1/account/merge" ||
                           route == "GET /v1/account" || route == "GET /v1/models" ||
                           route == "POST /v1/chat/completions" || route == "POST /v1/completions" ||
                           route == "POST /v1/embeddings" || route == "POST /v1/images/generations" ||
                           req.path == "/v1/videos" || req.path.starts_with("/v1/videos/") ||
                           route == "GET /v1/contributions" || route == "POST /v1/contribute" ||
                           route == "GET /api/search";
  if (known_route) {
    // Checked before the key, so with merging off even a caller with a bad key gets 404 rather
    // than 401.
    if (route == "POST /v1/account/merge" && !opts.merge) return Refuse(w, 404, "not found");
    Account* acct = AccountOfLocked(key);
    if (!acct) return Refuse(w, 401, "invalid api key");

    if (route == "POST /v1/keys/recovery-code") {
      acct->recovery_code = NewSecretLocked(wire::kRecoveryCodePrefix);
      return Answer(w, 200, base::StrCat("{\"recovery_code\":", Quote(acct->recovery_code), "}"));
    }
    if (route == "GET /v1/account") {
      if (!acct->billing) return Answer(w, 200, base::StrCat("{\"tenant\":", Quote(acct->name), "}"));
      return Answer(w, 200,
                    base::StrCat("{\"tenant\":", Quote(acct->name), ",\"billing\":", *acct->billing ? "true" : "false",
                                 ",\"available\":", Num(acct->available), ",\"gift\":", Num(acct->gift),
                                 ",\"purchased\":", Num(acct->purchased), ",\"earned\":", Num(acct->earned), "}"));
    }
    if (route == "POST /v1/account/merge") {
      MergeBody b;
      if (!base::json::DecodeInto(req.body, b)) return Refuse(w, 400, "unreadable request");
      // The bearer key names the account that receives, and from_key the one that is dissolved.
      // Both must be active keys.
      Account* from = AccountOfLocked(b.from_key);
      if (!from) return Refuse(w, 400, "the account to merge is unknown");
      if (from->name == acct->name) return Refuse(w, 400, "cannot merge an account into itself");
      // A full copy, because the erase below destroys the account that from points to while its
      // figures are still needed.
      const Account old = *from;
      RetireLocked(old.key);
      accounts.erase(old.name);
      acct = AccountOfLocked(key);
      // The reply reports what moved, not the new totals: with 5 earned on the target and 2 on the
      // old account, the target ends at 7 and the reply says 2.
      acct->earned += old.earned;
      acct->purchased += old.purchased;
      acct->nodes += old.nodes;
      auto num = [](double v) {
        auto t = base::json::Encode(v);
        return t ? *t : std::string("0");
      };
      return Answer(w, 200,
                    base::StrCat("{\"to\":", Quote(acct->name), ",\"earned\":", num(old.earned),
                                 ",\"purchased\":", num(old.purchased), ",\"nodes\":", old.nodes,
                                 ",\"keys_disabled\":1,\"gift_left_behind\":0}"));
    }
    if (route == "GET /v1/models") return Answer(w, 200, base::StrCat("{\"object\":\"list\",\"data\":", models, "}"));
    if (route == "POST /v1/chat/completions" || route == "POST /v1/completions") {
      // A decoding failure is ignored on purpose of the flow here: even a malformed body gets a
      // completion.
      ModelBody b;
      (void)base::json::DecodeInto(req.body, b);
      const bool is_chat = route == "POST /v1/chat/completions";
      // Copied so that streaming can carry on without the lock; a later SetChat affects only
      // requests that start after it.
      const ChatScript script = chat;
      if (!b.stream) {
        std::string content = script.content;
        // The search covers the raw request body, so it can match field names or earlier messages
        // too. Order matters: an empty `when` occurs in any body, so it works as a default only in
        // last place.
        for (const ChatReply& r : script.replies)
          if (req.body.find(r.when) != std::string::npos) {
            content = r.content;
            break;
          }
        std::string choice = is_chat ? base::StrCat("{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":",
                                                    Quote(content), "},\"finish_reason\":\"stop\"}")
                                     : base::StrCat("{\"index\":0,\"text\":", Quote(content),
                                                    ",\"finish_reason\":\"stop\"}");
        return Answer(w, 200,
                      base::StrCat("{\"id\":\"fake-1\",\"object\":\"", is_chat ? "chat.completion" : "text_completion",
                                   "\",\"model\":", Quote(b.model), ",\"choices\":[", choice,
                                   "],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}"));
      }
      // Released before the slow part; otherwise a paced stream would block the other requests and
      // the test's own calls. Nothing below may touch the shared state.
      l.unlock();
      w.header().Set("Content-Type", "text/event-stream");
      w.header().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      // Sends one event and returns false once a flush fails, which the loops below take as the
      // signal to stop.
      auto send = [&](std::string_view field, const std::string& piece) {
        std::string delta = is_chat ? base::StrCat("{\"delta\":{\"", field, "\":", Quote(piece), "},\"index\":0}")
                                    : base::StrCat("{\"text\":", Quote(piece), ",\"index\":0}");
        std::string event = base::StrCat("data: {\"id\":\"fake-1\",\"model\":", Quote(b.model), ",\"choices\":[",
                                         delta, "]}\n\n");
        if (script.split) {
          // The first write takes the lower half: an event of 101 bytes goes out as 50 and then
          // 51. The flush between them keeps the halves apart, which exercises a client that must
          // join partial events.
          w.Write(event.substr(0, event.size() / 2));
          if (!w.Flush()) return false;
          event.erase(0, event.size() / 2);
        }
        w.Write(event);
        if (!w.Flush()) return false;
        if (script.pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.pace_ms));
        return true;
      };
      // Text completions skip the thinking pieces, as their events have only a text field.
      if (is_chat)
        for (const std::string& piece : script.thinking)
          if (!send("reasoning_content", piece)) return;
      for (const std::string& piece : script.pieces)
        if (!send("content", piece)) return;
      // Reached only if each piece went out, so the end marker does not follow an interrupted
      // stream.
      w.Write("data: [DONE]\n\n");
      return;
    }
    if (route == "POST /v1/embeddings")
      return Answer(w, 200,
                    "{\"object\":\"list\",\"data\":[{\"object\":\"embedding\",\"index\":0,\"embedding\":[0.1,0.2,0.3]}],"
                    "\"model\":\"fake\"}");
    if (route == "POST /v1/images/generations")
      return Answer(w, 200, base::StrCat("{\"created\":0,\"data\":[{\"b64_json\":\"", kPicture, "\"}]}"));
    if (route == "POST /v1/videos") {
      VideoJob job{base::StrCat("video_fake", ++counter), 0};
      jobs[job.id] = job;
      // The job has not been polled yet, so this answer says queued.
      return Answer(w, 200, JobJSONLocked(job));
    }
    if (req.method == "GET" && req.path.starts_with("/v1/videos/")) {
      std::string_view rest = std::string_view(req.path).substr(std::string_view("/v1/videos/").size());
      // The suffix is cut off before the lookup, so "/v1/videos/video_fake3/content" and
      // "/v1/videos/video_fake3" find the same job.
      const bool content = rest.ends_with("/content");
      if (content) rest.remove_suffix(std::string_view("/content").size());
      if (auto it = jobs.find(rest); it != jobs.end()) {
        if (!content) {
          // Counted before the answer is built, so the first poll already shows the first step.
          ++it->second.polls;
          return Answer(w, 200, JobJSONLocked(it->second));
        }
        // Fetching content does not advance the job. The client must have polled past the last
        // step, so twice with the default single step, and an outcome other than completed keeps
        // answering 409.
        if (it->second.polls <= video.steps.size() || video.outcome != "completed")
          return Refuse(w, 409, "the video is not ready");
        if (video.content_status != 200) return Refuse(w, video.content_status, "no content for this video");
        w.header().Set("Content-Type", "video/mp4");
        w.WriteHeader(200);
        w.Write(VideoBytes());
        return;
      }
    }
    // Catches what is left under videos, such as other methods or an id with no job, with a fixed
    // completed answer that echoes the path.
    if (req.path == "/v1/videos" || req.path.starts_with("/v1/videos/"))
      return Answer(w, 200, base::StrCat("{\"id\":\"video-fake\",\"status\":\"completed\",\"path\":", Quote(req.path), "}"));
    if (route == "GET /v1/contributions") return Answer(w, 200, contributions);
    if (route == "POST /v1/contribute")
      return Answer(w, 200,
                    base::StrCat("{\"account\":", Quote(acct->name), ",\"join_token\":", Quote(join.join_token),
                                 ",\"controller\":", Quote(join.controller), ",\"ca_url\":", Quote(join.ca_url), "}"));
    if (route == "GET /api/search")
      return Answer(w, 200, base::StrCat("{\"query\":", Quote(req.QueryValue("q")), ",\"results\":[]}"));
  }
  // No key is needed from here on. The comparison is with the request path, so ca_url has to be a
  // plain path like the default "/ca.pem" to be served here.
  if (req.method == "GET" && req.path == join.ca_url && !ca_pem.empty()) {
    w.header().Set("Content-Type", "application/x-pem-file");
    w.Write(ca_pem);
    return;
  }
  if (route == "GET /client/manifest.json" && !manifest.empty()) return Answer(w, 200, manifest);
  if (route == "GET /client/registry.json" && !registry.empty()) return Answer(w, 200, registry);
  // Files are tried last and cannot replace an answer given above. A file stored under
  // "/client/manifest.json" is served only while no manifest is set.
  if (req.method == "GET") {
    if (auto it = files.find(req.path); it != files.end()) {
      w.header().Set("Content-Type", "application/octet-stream");
      w.WriteHeader(200);
      w.Write(it->second);
      return;
    }
  }
  Refuse(w, 404, "not found");
}

FakePlatform::FakePlatform(Options opts) : st_(std::make_unique<State>()) {
  st_->opts = std::move(opts);
  tls_ = st_->opts.tls != nullptr;
  net::Service svc;
  // The handler keeps a raw pointer to the heap-allocated state. That holds because st_ is
  // declared before srv_, so the server is destroyed first.
  State* st = st_.get();
  svc.handler = [st](const net::Request& req, net::ResponseWriter& w) { st->Serve(req, w); };
  // 32u << 20 is 33,554,432 bytes, or 32 MiB, for a request body on any route.
  svc.body_limit = [](const net::Request&) -> size_t { return 32u << 20; };
  srv_ = std::make_unique<net::Server>(net::ServerOptions{}, svc);
  auto addr = tls_ ? srv_->ListenTLS(st_->opts.listen, st_->opts.tls.get()) : srv_->ListenTCP(st_->opts.listen);
  // A fake that cannot listen ends the whole process with a message, so a constructed object has
  // an address.
  if (!addr) {
    std::fprintf(stderr, "fakeplatform: %s\n", addr.error().message().c_str());
    std::abort();
  }
  // Holds the address the listener reports rather than the one asked for, since the default asks
  // for port 0 and the system picks the real port.
  addr_ = *addr;
}

FakePlatform::~FakePlatform() { Close(); }

void FakePlatform::Close() {
  {
    std::lock_guard l(st_->mu);
    // Set under the mutex so a stalling request cannot check the flag, miss the change and then
    // sleep through the notification.
    st_->closing = true;
  }
  // Wakes the stalled handlers before Shutdown, so they can finish instead of using up its 200 ms.
  st_->cv.notify_all();
  if (srv_) srv_->Shutdown(std::chrono::milliseconds(200));
}

std::string FakePlatform::URL() const { return base::StrCat(tls_ ? "https://" : "http://", addr_); }

int FakePlatform::Port() const { return std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str()); }

void FakePlatform::AddInvite(std::string code) {
  std::lock_guard l(st_->mu);
  st_->invites.insert(std::move(code));
}
void FakePlatform::AddTrial(std::string trial_key) {
  std::lock_guard l(st_->mu);
  st_->trials.insert(std::move(trial_key));
}
void FakePlatform::AddAccount(Account a) {
  std::lock_guard l(st_->mu);
  st_->AddAccountLocked(std::move(a));
}
// Returns a copy, so the caller may keep it after the lock is gone, but later changes do not show
// in it.
std::optional<Account> FakePlatform::FindAccount(std::string_view name) const {
  std::lock_guard l(st_->mu);
  auto it = st_->accounts.find(name);
  if (it == st_->accounts.end()) return std::nullopt;
  return it->second;
}
bool FakePlatform::KeyActive(std::string_view key) const {
  std::lock_guard l(st_->mu);
  return st_->active_keys.contains(key);
}
void FakePlatform::SetMerge(bool on) {
  std::lock_guard l(st_->mu);
  st_->opts.merge = on;
}
// The text is not checked here; broken JSON would surface only in the client's parse of the models
// reply.
void FakePlatform::SetModels(std::string data_json) {
  std::lock_guard l(st_->mu);
  st_->models = std::move(data_json);
}
void FakePlatform::SetChat(ChatScript chat) {
  std::lock_guard l(st_->mu);
  st_->chat = std::move(chat);
}
void FakePlatform::SetJoin(JoinInfo join) {
  std::lock_guard l(st_->mu);
  st_->join = std::move(join);
}
// An empty string turns the certificate route off again, and its path then falls through to the
// files.
void FakePlatform::SetCA(std::string pem) {
  std::lock_guard l(st_->mu);
  st_->ca_pem = std::move(pem);
}
void FakePlatform::SetManifest(std::string bytes) {
  std::lock_guard l(st_->mu);
  st_->manifest = std::move(bytes);
}
void FakePlatform::SetRegistry(std::string bytes) {
  std::lock_guard l(st_->mu);
  st_->registry = std::move(bytes);
}
// Affects existing jobs too, because they hold only a poll count: a job polled once under two
// steps is finished if the new script has none.
void FakePlatform::SetVideo(VideoScript v) {
  std::lock_guard l(st_->mu);
  st_->video = std::move(v);
}
void FakePlatform::SetContributions(std::string json) {
  std::lock_guard l(st_->mu);
  st_->contributions = std::move(json);
}
// The path must equal the request path exactly, leading slash included; setting it again replaces
// the bytes.
void FakePlatform::SetFile(std::string path, std::string bytes) {
  std::lock_guard l(st_->mu);
  st_->files[std::move(path)] = std::move(bytes);
}
// Replaces an earlier fault for the same route whole, including what was left of its count.
void FakePlatform::SetFault(std::string route, Fault f) {
  std::lock_guard l(st_->mu);
  st_->faults[std::move(route)] = std::move(f);
}
void FakePlatform::ClearFaults() {
  std::lock_guard l(st_->mu);
  st_->faults.clear();
}
// Takes the lock once for the whole setup, so no request sees it half applied.
void FakePlatform::Apply(const Setup& s) {
  std::lock_guard l(st_->mu);
  st_->ApplyLocked(s);
}
std::vector<Seen> FakePlatform::Log() const {
  std::lock_guard l(st_->mu);
  return st_->log;
}
void FakePlatform::ClearLog() {
  std::lock_guard l(st_->mu);
  st_->log.clear();
}
size_t FakePlatform::Count() const {
  std::lock_guard l(st_->mu);
  return st_->log.size();
}
size_t FakePlatform::Count(std::string_view path) const {
  std::lock_guard l(st_->mu);
  size_t n = 0;
  // The comparison adds 1 or 0. Paths must be equal, so counting "/v1/videos" leaves out polls of
  // single jobs.
  for (const Seen& s : st_->log) n += s.path == path;
  return n;
}
void FakePlatform::EnableControl(bool on) {
  std::lock_guard l(st_->mu);
  st_->control = on;
}

}  // namespace fakeplatform
