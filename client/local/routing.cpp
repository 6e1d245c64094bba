#include "client/local/routing.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <set>

#include "base/json_dynamic.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/app/pageapi.h"
#include "client/local/held_reply.h"
#include "net/loop_client.h"
#include "net/url.h"
#include "net/worker_pool.h"

namespace velmor {

namespace {

using nlohmann::json;

// The largest chat body taken (the routing rule and presets read it whole).
constexpr size_t kMaxChatBody = size_t{32} << 20;
constexpr size_t kMaxErrorBody = 64 * 1024;
// The largest chat body parsed on the event loop; a larger one (long histories, images)
// is parsed on a worker, so that it holds up no other connection.
constexpr size_t kLoopChatBody = 256 * 1024;

std::optional<json> parseJSON(std::string_view text) {
  auto v = base::json::Decode<json>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A model list reply's data: the array, an empty one when absent or null; none when the
// body is not an object or data is something else.
std::optional<json> modelData(std::string_view body) {
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto d = v->find("data");
  if (d == v->end() || d->is_null()) return json::array();
  if (!d->is_array()) return std::nullopt;
  return *d;
}

// The names a chat request's body gives its model, from one parse: routed, the "model"
// member matched as the codec matches names (without regard to case, the last of
// several), for the routing rule; preset, the last member named exactly "model", for
// the preset lookup (which goes by the dynamic JSON view of the body). Empty (none) when
// the body is not an object or the member is not text.
struct bodyModel {
  std::string routed;
  std::optional<std::string> preset;
  bool bad_messages = false;  // "messages" is there but not a list
  bool rename_limit = false;  // "max_completion_tokens" without "max_tokens"
  bool tools = false;         // "tools" is there
  // Whether the local engine needs the body written anew (localChatBody).
  bool rewrite() const { return rename_limit || tools; }
};

bodyModel modelOf(std::string_view body) {
  bodyModel out;
  auto v = base::json::Parse(body);
  if (!v || v->kind() != base::json::Value::Kind::kObject) return out;
  if (const auto* m = v->Find("model"); m && m->kind() == base::json::Value::Kind::kString) out.routed = m->str();
  if (const auto* m = v->Find("messages"); m && m->kind() != base::json::Value::Kind::kArray) out.bad_messages = true;
  out.rename_limit = v->Find("max_completion_tokens") && !v->Find("max_tokens");
  out.tools = v->Find("tools") != nullptr;
  const base::json::Value* exact = nullptr;
  for (const base::json::Value& e : v->items())
    if (e.key() == "model") exact = &e;
  if (exact && exact->kind() == base::json::Value::Kind::kString) out.preset = exact->str();
  return out;
}

// A chat body as the local engine reads it: llama-server knows the token limit only by its
// older name "max_tokens" (OpenAI's "max_completion_tokens" is the current one), and it
// refuses tools without a "description", which OpenAI and Anthropic leave optional.
std::string localChatBody(std::string body) {
  if (body.find("max_completion_tokens") == std::string::npos && body.find("\"tools\"") == std::string::npos)
    return body;
  auto v = base::json::Decode<json>(body);
  if (!v || !v->is_object()) return body;
  bool changed = false;
  if (auto it = v->find("max_completion_tokens"); it != v->end() && !v->contains("max_tokens")) {
    (*v)["max_tokens"] = *it;
    v->erase("max_completion_tokens");
    changed = true;
  }
  if (auto t = v->find("tools"); t != v->end() && t->is_array())
    for (json& tool : *t)
      if (auto fn = tool.find("function"); tool.is_object() && fn != tool.end() && fn->is_object() &&
                                           (!fn->contains("description") || (*fn)["description"].is_null())) {
        (*fn)["description"] = "";
        changed = true;
      }
  if (!changed) return body;
  auto text = base::json::Encode(*v);
  return text ? std::move(*text) : body;
}

bool gather(std::string& into, std::string_view piece, size_t max) {
  size_t room = max - std::min(max, into.size());
  into.append(piece.substr(0, room));
  return piece.size() <= room;
}

}  // namespace

std::string platformError(std::string_view body) {
  body = body.substr(0, kMaxErrorBody);
  if (auto v = parseJSON(body); v && v->is_object()) {
    if (auto e = v->find("error"); e != v->end()) {
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
      } else if (e->is_string()) {
        return e->get<std::string>();
      }
    }
  }
  return std::string(base::TrimSpace(body.substr(0, 200)));
}

std::string displayName(const LocalModel& m, const Catalog& cat) {
  if (cat) {
    if (auto it = cat->find(m.Name); it != cat->end() && (it->second.empty() || it->second != m.SHA256))
      return "local/" + m.Name;
  }
  return m.Name;
}

ModelRouter::ModelRouter(Store& store, std::shared_ptr<PlatformTarget> platform, std::shared_ptr<LocalRunner> runner,
                         std::shared_ptr<PresetStore> presets, base::Clock& clock)
    : store(store), platform(std::move(platform)), runner(std::move(runner)), presets(std::move(presets)),
      clock_(clock) {}

std::optional<LocalModel> ModelRouter::localModel(std::string_view method, std::string_view path,
                                                  std::string_view body) {
  if (method != "POST" || (path != "/v1/chat/completions" && path != "/v1/embeddings") || !runner) return std::nullopt;
  return localNamed(modelOf(body).routed);
}

std::optional<LocalModel> ModelRouter::localNamed(std::string_view name) {
  if (name.empty() || !runner) return std::nullopt;
  auto m = runner->Lookup(name);
  if (!m) return std::nullopt;
  if (name.starts_with("local/")) return m;
  // The plain name is the local model's only while the platform does not list that name
  // for other content.
  if (displayName(*m, catalog()) == name) return m;
  return std::nullopt;
}

Catalog ModelRouter::catalog() {
  if (store.Key().empty()) return nullptr;
  Catalog prev;
  {
    std::lock_guard l(cat.mu);
    prev = cat.m;
    const base::Time now = clock_.Now();
    if (!cat.at.IsZero() && now - cat.at < kCatalogTTL) return prev;
    // Set before asking, so a failing platform is asked at most about once a minute.
    cat.at = now;
  }
  auto resp = platformRead({}, "GET", "/v1/models", "", kMaxModelList, kCatalogTimeout);
  if (!resp || resp->status != 200) return prev;
  auto data = modelData(resp->body);
  if (!data) return prev;
  noteCatalog(*data);
  std::lock_guard l(cat.mu);
  return cat.m;
}

void ModelRouter::noteCatalog(const json& data) {
  auto m = std::make_shared<std::map<std::string, std::string>>();
  if (data.is_array()) {
    for (const json& e : data) {
      if (!e.is_object()) continue;
      auto id = e.find("id");
      if (id == e.end() || !id->is_string()) continue;
      auto sha = e.find("sha256");
      (*m)[id->get<std::string>()] = sha != e.end() && sha->is_string() ? base::ToLower(sha->get<std::string>()) : "";
    }
  }
  std::lock_guard l(cat.mu);
  cat.m = std::move(m);
  cat.at = clock_.Now();
}

std::vector<std::string> ModelRouter::localNames(const Catalog& c) {
  std::vector<std::string> out;
  if (!runner) return out;
  for (const LocalModel& m : runner->Models()) out.push_back(displayName(m, c));
  return out;
}

json ModelRouter::localEntries(const Catalog& c) {
  json out = json::array();
  if (!runner) return out;
  for (const LocalModel& m : runner->Models()) {
    json e = {{"id", displayName(m, c)}, {"object", "model"}, {"owned_by", "local"}, {"local", true},
              {"size", m.Size},          {"source", m.Source}};
    if (!m.SHA256.empty()) e["sha256"] = m.SHA256;
    if (double tps = runner->Speed(m.Name); tps > 0) {
      e["tps"] = tps;
      e["slow"] = tps < 8;
    }
    out.push_back(std::move(e));
  }
  return out;
}

json ModelRouter::localLoaded() {
  json out = json::array();
  if (!runner) return out;
  const std::string loaded = runner->Loaded();
  if (loaded.empty()) return out;
  // A model that vanished from the list since it was loaded keeps its name; its size
  // and digest are then unknown.
  std::string name = loaded, digest;
  int64_t size = 0;
  if (auto m = runner->Lookup(loaded)) {
    Catalog c;
    {
      std::lock_guard l(cat.mu);
      c = cat.m;
    }
    name = store.Key().empty() ? m->Name : displayName(*m, c);
    digest = m->SHA256;
    size = m->Size;
  }
  out.push_back({{"name", name},
                 {"model", name},
                 {"size", size},
                 {"digest", digest},
                 {"details",
                  {{"parent_model", ""},
                   {"format", "gguf"},
                   {"family", ""},
                   {"families", nullptr},
                   {"parameter_size", ""},
                   {"quantization_level", ""}}},
                 {"expires_at", base::FormatRFC3339((clock_.Now() + std::chrono::minutes(5)).UTC())},
                 {"size_vram", 0}});
  return out;
}

base::Result<net::ClientResponse> ModelRouter::platformDo(std::stop_token stop, std::string_view method,
                                                          std::string_view path, std::string body,
                                                          const net::HeadCallback& on_head,
                                                          const net::BodyCallback& on_body,
                                                          std::chrono::milliseconds limit) {
  auto local = localModel(method, path, body);
  return forward(std::move(stop), method, path, std::move(body), local, on_head, on_body, limit);
}

base::Result<net::ClientResponse> ModelRouter::forward(std::stop_token stop, std::string_view method,
                                                       std::string_view path, std::string body,
                                                       const std::optional<LocalModel>& local,
                                                       const net::HeadCallback& on_head,
                                                       const net::BodyCallback& on_body,
                                                       std::chrono::milliseconds limit) {
  const net::HeadCallback head = on_head ? on_head : [](const net::ClientResponse&) { return true; };
  const net::BodyCallback piece = on_body ? on_body : [](std::string_view) { return true; };
  if (local) {
    if (path == "/v1/chat/completions") body = localChatBody(std::move(body));
    return runner->Do(std::move(stop), path, std::move(body), *local, head, piece);
  }
  const std::string key = store.Key();
  if (key.empty()) return base::KindErr(std::string(kSignedOut), "sign in to Velmor first");
  if (!platform) return base::Err("no platform client");
  net::ClientRequest r;
  r.method = std::string(method);
  r.url = platform->Base() + std::string(path);
  // The key never crosses the network in clear text.
  if (net::PlainToRemote(r.url)) return base::Err("the gateway address must look like https://host");
  r.headers.Set("Authorization", "Bearer " + key);
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  r.stop = std::move(stop);
  if (limit.count() > 0) r.timeout = limit;
  auto tr = platform->Transport();
  if (!tr) return base::Err("no platform client");
  return tr->Stream(r, head, piece);
}

base::Result<net::ClientResponse> ModelRouter::platformRead(std::stop_token stop, std::string_view method,
                                                            std::string_view path, std::string body, size_t max,
                                                            std::chrono::milliseconds limit) {
  std::optional<net::ClientResponse> head;
  std::string got;
  bool full = false;
  auto resp = platformDo(
      std::move(stop), method, path, std::move(body),
      [&](const net::ClientResponse& h) {
        head = h;
        return true;
      },
      [&](std::string_view p) {
        if (gather(got, p, max)) return true;
        full = true;
        return false;
      },
      limit);
  if (!resp) {
    // Stopping at the size cap is not a failure: what was read is the answer.
    if (!full || !head) return resp;
    resp = std::move(*head);
  }
  resp->body = std::move(got);
  return resp;
}

ModelRouter::ModelNames ModelRouter::platformModels(std::stop_token stop) {
  ModelNames out;
  auto resp = platformRead(std::move(stop), "GET", "/v1/models", "", kMaxModelList);
  if (!resp) {
    Catalog c;
    {
      std::lock_guard l(cat.mu);
      c = store.Key().empty() ? nullptr : cat.m;
    }
    out.names = localNames(c);
    if (out.names.empty()) {
      out.status = 502;
      out.message = resp.error().message();
    }
    return out;
  }
  if (resp->status == 200) {
    auto data = modelData(resp->body);
    if (!data) return {{}, 502, "unreadable model list"};
    noteCatalog(*data);
    Catalog c;
    {
      std::lock_guard l(cat.mu);
      c = cat.m;
    }
    out.names = localNames(c);
    std::set<std::string> have(out.names.begin(), out.names.end());
    std::vector<std::string> extra;
    for (const auto& [id, sha] : *c)
      if (!have.contains(id)) extra.push_back(id);  // the map keeps byte order
    out.names.insert(out.names.end(), extra.begin(), extra.end());
    return out;
  }
  Catalog c;
  {
    std::lock_guard l(cat.mu);
    c = cat.m;
  }
  out.names = localNames(c);
  if (out.names.empty()) {
    out.status = resp->status;
    out.message = platformError(*resp);
  }
  return out;
}

void ModelRouter::withPresets(json& list) const {
  if (presets) velmor::withPresets(*presets, list);
}

json ModelRouter::offlineList(const json& entries) const {
  json data = entries;
  withPresets(data);
  return {{"object", "list"}, {"data", std::move(data)}, {"offline", true}};
}

void ModelRouter::v1Models(const net::Request& req, net::ResponseWriter& w) {
  json entries = localEntries(catalog());
  const bool have_local = !entries.empty();
  if (store.Key().empty()) {
    if (have_local) return writeJSON(w, 200, offlineList(entries));
    return writeError(w, 401, "sign in first");
  }
  auto resp = platformRead(req.stop, "GET", "/v1/models", "", kMaxModelList);
  if (!resp) {
    if (have_local) return writeJSON(w, 200, offlineList(entries));
    return writeError(w, 502, "cannot reach the platform: " + resp.error().message());
  }
  std::optional<json> body;
  if (resp->status == 200) {
    body = parseJSON(resp->body);
    if (body && !body->is_object()) body.reset();
  }
  if (!body) {
    if (have_local && resp->status >= 500) return writeJSON(w, 200, offlineList(entries));
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(resp->status);
    w.Write(resp->body);
    return;
  }
  json pdata = json::array();
  if (auto d = body->find("data"); d != body->end() && d->is_array()) pdata = std::move(*d);
  noteCatalog(pdata);
  Catalog c;
  {
    std::lock_guard l(cat.mu);
    c = cat.m;
  }
  json data = localEntries(c);
  std::set<std::string> ids;
  for (const json& e : data) ids.insert(e["id"].get<std::string>());
  for (json& e : pdata) {
    if (e.is_object()) {
      auto id = e.find("id");
      std::string text;
      if (id != e.end()) text = id->is_string() ? id->get<std::string>() : base::json::Encode(*id).value_or("");
      if (ids.contains(text)) continue;
    }
    data.push_back(std::move(e));
  }
  withPresets(data);
  (*body)["data"] = std::move(data);
  writeJSON(w, 200, *body);
}

namespace {

// The head of a chat reply passed on to the caller; returns the body length it declares.
std::optional<uint64_t> relayChatHead(const net::ClientResponse& head, net::ResponseWriter& w) {
  for (std::string_view h : {"Content-Type", "Cache-Control", "Retry-After"})
    if (head.headers.Has(h)) w.header().Set(h, head.headers.Get(h));
  std::optional<uint64_t> length;
  const std::string declared = head.headers.Get("Content-Length");
  uint64_t n = 0;
  if (auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
      !declared.empty() && ec == std::errc() && end == declared.data() + declared.size())
    length = n;
  w.WriteHeader(head.status);
  return length;
}

// One piece of a chat reply passed on. Each piece goes out at once (in writes of at most
// 8 KiB, one flush after what arrived together) so events reach the caller as they are
// made; a caller that went away is noticed through the request's stop token, not the
// writes. The piece that completes a body of declared length waits for the reply's end,
// which sends it together with the end of the body.
void relayChatPiece(std::string_view piece, net::ResponseWriter& w, const std::optional<uint64_t>& length,
                    uint64_t& got) {
  got += piece.size();
  while (!piece.empty()) {
    std::string_view part = piece.substr(0, kChatPiece);
    piece.remove_prefix(part.size());
    w.Write(part);
  }
  if (!length || got < *length) w.Flush();
}

// A chat reply passed on to its caller, its head held until the body begins (heldReply).
class chatRelay {
 public:
  explicit chatRelay(net::ResponseWriter& w)
      : held_(w, [this](const net::ClientResponse& head, net::ResponseWriter& out) {
          length_ = relayChatHead(head, out);
        }) {}
  chatRelay(const chatRelay&) = delete;
  chatRelay& operator=(const chatRelay&) = delete;
  void Head(const net::ClientResponse& head) { held_.Head(head); }
  void Piece(std::string_view piece) { relayChatPiece(piece, held_.Body(), length_, got_); }
  void End(const base::Result<net::ClientResponse>& r, int status, std::string_view what) {
    held_.End(r, status, what);
  }

 private:
  heldReply held_;
  std::optional<uint64_t> length_;  // the upstream body's length when it declared one
  uint64_t got_ = 0;                // how much of it came
};

// A parked reply written from a worker as a handler's own writer is: Flush waits until
// what was written has gone out, so a slow caller holds up the upstream reply instead of
// piling it up in memory.
class parkedWriter : public net::ResponseWriter {
 public:
  explicit parkedWriter(net::Deferred& d) : d_(d) {}
  net::Headers& header() override { return d_.header(); }
  void WriteHeader(int status) override {
    touched_ = true;
    d_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    touched_ = true;
    return d_.Write(data);
  }
  bool Flush() override {
    touched_ = true;
    if (!d_.Flush()) return false;
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> f = sent->get_future();
    // A callback dropped unrun (the reply ended) breaks the promise, which ends the wait too.
    d_.WhenSent([sent] { sent->set_value(); });
    f.wait();
    return !d_.Done();
  }
  net::Headers& trailers() override { return d_.trailers(); }
  void Abort() override { d_.Abort(); }
  std::shared_ptr<net::Deferred> Park() override { return nullptr; }
  // Whether anything of the reply was given to the connection.
  bool touched() const { return touched_; }

 private:
  net::Deferred& d_;
  bool touched_ = false;
};

// The chats an event loop handed on because they may block (a platform call, a model
// scan, an engine start, a preset). Never destroyed: a task may outlive its router's
// owner's scope only while the router waits for it.
net::WorkerPool& chatWorkers() {
  static net::WorkerPool* pool = new net::WorkerPool(1, 1024, /*watch=*/true, /*reserved=*/2);
  return *pool;
}
// Chats waiting for a worker beyond which the next is refused with 503.
constexpr size_t kMaxHandedWaiting = 256;

}  // namespace

ModelRouter::~ModelRouter() {
  std::unique_lock l(handed_.mu);
  handed_.cv.wait(l, [&] { return handed_.n == 0; });
}

bool ModelRouter::chatRunsInline(const net::Request&) { return runner && runner->EngineUp(); }

std::optional<Catalog> ModelRouter::catalogHeld() {
  if (store.Key().empty()) return Catalog(nullptr);
  std::lock_guard l(cat.mu);
  if (!cat.at.IsZero() && clock_.Now() - cat.at < kCatalogTTL) return cat.m;
  return std::nullopt;
}

std::optional<std::optional<LocalModel>> ModelRouter::localNamedHeld(std::string_view name) {
  const std::optional<LocalModel> none;
  if (name.empty() || !runner) return none;
  auto m = runner->LookupHeld(name);
  if (!m) return std::nullopt;
  if (!*m || name.starts_with("local/")) return *m;
  auto c = catalogHeld();
  if (!c) return std::nullopt;
  if (displayName(**m, *c) == name) return *m;
  return none;
}

void ModelRouter::v1Chat(const net::Request& req, net::ResponseWriter& w) {
  if (net::ThisLoop()) {
    // On the server's event loop (chatRunsInline): nothing here may block.
    if (auto keep = req.self.lock()) {
      if (auto parked = w.Park()) return v1ChatOnLoop(std::move(keep), std::move(parked));
    }
  }
  chat(req, w);
}

struct ModelRouter::loopChat {
  std::shared_ptr<const net::Request> req;  // its body is sent from where it lies
  std::shared_ptr<net::Deferred> w;
};

void ModelRouter::v1ChatOnLoop(std::shared_ptr<const net::Request> req, std::shared_ptr<net::Deferred> w) {
  // A request for the model of the running engine goes on here; a large body, a preset
  // (which rewrites the body), a lookup that would read the disk or ask the platform, the
  // platform itself and an engine start go to a worker.
  std::optional<LocalModel> local;
  if (!req->too_large && req->body.size() <= kLoopChatBody) {
    const bodyModel names = modelOf(req->body);
    const std::optional<bool> preset =
        presets && names.preset ? presets->HasHeld(*names.preset) : std::optional<bool>(false);
    if (preset == false && !names.rewrite() && !names.bad_messages) {
      if (auto held = localNamedHeld(names.routed); held && *held) local = std::move(**held);
    }
  }
  if (local) {
    auto call = std::make_shared<loopChat>(loopChat{.req = req, .w = w});
    auto out = std::make_shared<chatRelay>(*w);
    net::LoopCallbacks cb;
    cb.on_head = [out](const net::ClientResponse& head) {
      out->Head(head);
      return true;
    };
    cb.on_body = [out](std::string_view piece, const net::ClientResponse&) {
      out->Piece(piece);
      return true;
    };
    // What the caller has not taken yet holds up the engine's reply rather than piling up.
    cb.ready = [call](std::function<void()> go) { call->w->WhenSent(std::move(go)); };
    cb.on_done = [call, out](base::Result<net::ClientResponse> resp) {
      out->End(resp, 503, "local model: ");
      call->w->Finish();
    };
    if (runner->StartOnLoop(req->stop, "/v1/chat/completions", req->body, req, *local, std::move(cb))) return;
  }
  auto scope = std::make_shared<handedScope>(*this);
  auto task = [this, req, w, scope] {
    parkedWriter out(*w);
    try {
      chat(*req, out);
    } catch (const std::exception& e) {
      base::log::Warn("chat failed", {{"err", e.what()}});
      if (out.touched()) w->Abort();
      else net::WriteError(*w, 500, "internal error");
    }
    w->Finish();
  };
  if (chatWorkers().Submit(std::move(task), kMaxHandedWaiting)) return;
  // Every worker is busy and the waiting room full: refused at once, not queued.
  net::WriteError(*w, 503, "server busy");
  w->Finish();
}

ModelRouter::handedScope::handedScope(ModelRouter& r) : r_(r) {
  std::lock_guard l(r_.handed_.mu);
  ++r_.handed_.n;
}

ModelRouter::handedScope::~handedScope() {
  std::lock_guard l(r_.handed_.mu);
  if (--r_.handed_.n == 0) r_.handed_.cv.notify_all();
}

void ModelRouter::chat(const net::Request& req, net::ResponseWriter& w) {
  if (req.too_large || req.body.size() > kMaxChatBody) return writeError(w, 400, "unreadable request");
  std::string body = req.body;
  // One parse of the body names the model; only a request naming a preset is taken apart
  // and written again (and looked at anew for its model).
  const bodyModel names = modelOf(body);
  std::optional<LocalModel> local;
  if (presets && names.preset && presets->Has(*names.preset)) {
    if (auto v = parseJSON(body); v && v->is_object() && presets->Apply(*v)) {
      if (auto text = base::json::Encode(*v)) body = std::move(*text);
    }
    local = localModel("POST", "/v1/chat/completions", body);
  } else {
    local = localNamed(names.routed);
  }
  if (!local && store.Key().empty()) return writeError(w, 401, "sign in first");
  if (local && names.bad_messages) return writeError(w, 400, "messages must be a list");
  relay(req.stop, "/v1/chat/completions", std::move(body), local, w);
}

void ModelRouter::v1Embeddings(const net::Request& req, net::ResponseWriter& w) {
  if (req.too_large || req.body.size() > kMaxChatBody) return writeError(w, 400, "unreadable request");
  const auto local = localNamed(modelOf(req.body).routed);
  if (!local && store.Key().empty()) return writeError(w, 401, "sign in first");
  relay(req.stop, "/v1/embeddings", req.body, local, w);
}

bool ModelRouter::v1Model(const net::Request& req, net::ResponseWriter& w) {
  const std::string id = req.PathValue("id");
  const auto m = localNamed(id);
  if (!m) return false;
  // The entry the list shows for it, under the name asked for.
  const Catalog c = catalog();
  for (json& e : localEntries(c))
    if (e["id"] == displayName(*m, c)) {
      e["id"] = id;
      writeJSON(w, 200, e);
      return true;
    }
  return false;
}

void ModelRouter::relay(std::stop_token stop, std::string_view path, std::string body,
                        const std::optional<LocalModel>& local, net::ResponseWriter& w) {
  chatRelay out(w);
  auto resp = forward(
      std::move(stop), "POST", path, std::move(body), local,
      [&](const net::ClientResponse& head) {
        out.Head(head);
        return true;
      },
      [&](std::string_view piece) {
        out.Piece(piece);
        return true;
      },
      std::chrono::milliseconds(0));
  if (local) return out.End(resp, 503, "local model: ");
  out.End(resp, 502, "cannot reach the platform: ");
}

void BindModelRoutes(RouteSlots& slots, ModelRouter& router) {
  slots.models = [&router](const net::Request& req, net::ResponseWriter& w) { router.v1Models(req, w); };
  slots.chat_completions = [&router](const net::Request& req, net::ResponseWriter& w) { router.v1Chat(req, w); };
  slots.chat_inline = [&router](const net::Request& head) { return router.chatRunsInline(head); };
  slots.embeddings = [&router](const net::Request& req, net::ResponseWriter& w) { router.v1Embeddings(req, w); };
  slots.model_local = [&router](const net::Request& req, net::ResponseWriter& w) { return router.v1Model(req, w); };
  if (router.presets) {
    PresetStore* p = router.presets.get();
    slots.presets = [p](const net::Request& req, net::ResponseWriter& w) { presetsAPI(*p, req, w); };
    slots.preset_delete = [p](const net::Request& req, net::ResponseWriter& w) { presetDelete(*p, req, w); };
  }
}

}  // namespace velmor
