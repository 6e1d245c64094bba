// Local-or-platform routing and the OpenAI-style routes of the page port. Every model
// call of the compatible interfaces goes through platformDo: a local model answers when
// the request names one (and the platform's catalog does not claim that name for a model
// with other content), else the request goes to the platform gateway with the saved key.
//
//   ModelRouter router(store, platformTarget, runner, presets);
//   srv.routes.models = [&](auto& req, auto& w) { router.v1Models(req, w); };
//   auto resp = router.platformDo(req.stop, "POST", "/v1/chat/completions", body, onHead, onPiece);
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "client/local/presets.h"
#include "client/local/runner.h"
#include "net/client.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// Platform model id -> its SHA-256 in lower-case hex ("" when the platform gave none).
// Published maps are never changed, so readers use them without a lock. Null: no catalog.
using Catalog = std::shared_ptr<const std::map<std::string, std::string>>;

// The cached platform catalog.
struct catalogCache {
  std::mutex mu;  // over at and m
  base::Time at;  // last refresh or refresh attempt; zero at start
  Catalog m;      // null until the first refresh
};

// How long a catalog is reused between refresh attempts, and the limit of one refresh.
inline constexpr base::Duration kCatalogTTL = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kCatalogTimeout = std::chrono::seconds(3);
// The most of a model-list reply read, and the size of the pieces a chat reply is
// copied in.
inline constexpr size_t kMaxModelList = size_t{1} << 20;
inline constexpr size_t kChatPiece = 8192;
// The kind of platformDo's error when no key is saved (signed out).
inline constexpr std::string_view kSignedOut = "signed out";

// The readable message of a platform error reply's body: error.message when error is an
// object holding text there, error when it is text, else the first 200 bytes (of at most
// 64 KiB looked at) with surrounding white space removed.
std::string platformError(std::string_view body);
inline std::string platformError(const net::ClientResponse& resp) { return platformError(resp.body); }

// The name a local model goes by under a catalog: "local/" + name when the catalog lists
// the name with no digest or another one (an unknown local digest counts as another);
// else its name.
std::string displayName(const LocalModel& m, const Catalog& cat);

class ModelRouter {
 public:
  // runner may be null (no local models: everything goes to the platform).
  ModelRouter(Store& store, std::shared_ptr<PlatformTarget> platform, std::shared_ptr<LocalRunner> runner,
              std::shared_ptr<PresetStore> presets, base::Clock& clock = base::SystemClock());
  // Waits for the chats handed from an event loop to a worker.
  ~ModelRouter();
  ModelRouter(const ModelRouter&) = delete;
  ModelRouter& operator=(const ModelRouter&) = delete;

  // Sends one model call: to the local runner when localModel says so (always as a POST),
  // else method to the platform's base address + path with the saved key as bearer and,
  // when body is not empty, Content-Type "application/json". The reply's head goes to
  // on_head, its body piece by piece to on_body; returns when the reply has ended, with
  // its status and headers (body empty). Any status is a result; only failures to send
  // (or a reply cut off) are errors. Without a saved key a platform call fails with
  // "sign in to Velmor first". Only stop (and limit when above 0) bound the call.
  base::Result<net::ClientResponse> platformDo(std::stop_token stop, std::string_view method, std::string_view path,
                                               std::string body, const net::HeadCallback& on_head,
                                               const net::BodyCallback& on_body,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // platformDo with the body gathered into the result, at most max bytes of it (the rest
  // is not read; the call then ends early without an error).
  base::Result<net::ClientResponse> platformRead(std::stop_token stop, std::string_view method, std::string_view path,
                                                 std::string body, size_t max,
                                                 std::chrono::milliseconds limit = std::chrono::milliseconds(0));

  // The routing rule: the local model a call goes to, or none for the platform.
  std::optional<LocalModel> localModel(std::string_view method, std::string_view path, std::string_view body);

  // The catalog, refreshed when due (at most once a minute, 3 s at most); null without a
  // saved key.
  Catalog catalog();
  // Replaces the catalog with the objects of a platform model list's data array.
  void noteCatalog(const nlohmann::json& data);

  // The local models' display names, in list order.
  std::vector<std::string> localNames(const Catalog& cat);
  // The local entries of the OpenAI-style model list.
  nlohmann::json localEntries(const Catalog& cat);
  // The loaded-model entry of the running engine in a list, or an empty list.
  nlohmann::json localLoaded();

  // Model names for the Ollama-style listings: status 0 means success.
  struct ModelNames {
    std::vector<std::string> names;
    int status = 0;
    std::string message;
  };
  ModelNames platformModels(std::stop_token stop);

  // The list with one entry per preset appended.
  void withPresets(nlohmann::json& list) const;

  // GET /v1/models and POST /v1/chat/completions. v1Chat may be called on the server's
  // event loop (chatRunsInline): a request for the running engine's model goes on there,
  // anything else on a worker of its own.
  void v1Models(const net::Request& req, net::ResponseWriter& w);
  void v1Chat(const net::Request& req, net::ResponseWriter& w);
  // Whether a chat request with this head may start on the event loop: while a local
  // engine runs.
  bool chatRunsInline(const net::Request& head);
  // POST /v1/embeddings: to the local engine or the platform, as a chat goes.
  void v1Embeddings(const net::Request& req, net::ResponseWriter& w);
  // GET /v1/models/{id} for a local model: its list entry; false (nothing written) when
  // the name is not a local model's.
  bool v1Model(const net::Request& req, net::ResponseWriter& w);

  Store& store;
  std::shared_ptr<PlatformTarget> platform;
  std::shared_ptr<LocalRunner> runner;
  std::shared_ptr<PresetStore> presets;
  catalogCache cat;

 private:
  base::Result<net::ClientResponse> forward(std::stop_token stop, std::string_view method, std::string_view path,
                                            std::string body, const std::optional<LocalModel>& local,
                                            const net::HeadCallback& on_head, const net::BodyCallback& on_body,
                                            std::chrono::milliseconds limit);
  // The routing rule for a model name (empty: none).
  std::optional<LocalModel> localNamed(std::string_view name);
  // The same from what is in memory alone: nothing when the answer needs the disk or the
  // platform.
  std::optional<std::optional<LocalModel>> localNamedHeld(std::string_view name);
  // The catalog when it is known without asking the platform.
  std::optional<Catalog> catalogHeld();
  struct loopChat;
  // Counts a chat handed to a worker for as long as it lives.
  class handedScope {
   public:
    explicit handedScope(ModelRouter& r);
    ~handedScope();

   private:
    ModelRouter& r_;
  };
  void v1ChatOnLoop(std::shared_ptr<const net::Request> req, std::shared_ptr<net::Deferred> w);
  // POST /v1/chat/completions on a thread that may block.
  void chat(const net::Request& req, net::ResponseWriter& w);
  // Sends the call (local or platform) and passes its reply on as it comes.
  void relay(std::stop_token stop, std::string_view path, std::string body, const std::optional<LocalModel>& local,
             net::ResponseWriter& w);
  nlohmann::json offlineList(const nlohmann::json& entries) const;

  base::Clock& clock_;
  struct {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  } handed_;  // chats handed to a worker and not yet done
};

// Binds the model list, chat and preset routes into the server's slots; router must
// outlive the serving.
void BindModelRoutes(RouteSlots& slots, ModelRouter& router);

}  // namespace velmor
