// The Ollama-style interface: model list, details, loaded models, chat, generation and
// embeddings under Ollama's paths and field names, answered from the local models and
// the platform through platformDo. The router is served on the page port (with the local
// token) and on the Ollama port (ollama_port.h).
//
//   auto mux = std::make_shared<net::Router>();
//   ollamaMux(*mux, modelRouter, "0.3.5");
//   mux->Serve(req, w);
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/local/routing.h"
#include "net/request.h"
#include "net/router.h"
#include "net/writer.h"

namespace velmor {

// Whether the URL path is exactly one of Ollama's seven paths.
bool ollamaPath(std::string_view path);

// The current UTC time per RFC 3339 to the nanosecond, trailing zeros of the fraction
// dropped, zone "Z".
std::string nowRFC();

// Ollama chat messages as OpenAI-style messages (entries that are not objects skipped).
nlohmann::json toOpenAIMessages(const nlohmann::json& list);

// The OpenAI-style chat request of an Ollama chat (generate false) or generate request.
nlohmann::json chatBody(const nlohmann::json& req, bool generate, bool stream);

// One tool call assembled from stream fragments.
struct toolAcc {
  std::string name;
  std::string args;
  // {"function": {"name", "arguments": args parsed, or {} when empty or not JSON}}.
  nlohmann::json call() const;
};

// The handlers.
void ollamaTags(ModelRouter& router, const net::Request& req, net::ResponseWriter& w);
void ollamaShow(ModelRouter& router, const net::Request& req, net::ResponseWriter& w);
void ollamaChat(ModelRouter& router, bool generate, const net::Request& req, net::ResponseWriter& w);
void ollamaEmbed(ModelRouter& router, const net::Request& req, net::ResponseWriter& w);

// Registers the Ollama paths and POST /v1/messages on r; router must outlive r's use.
void ollamaMux(net::Router& r, ModelRouter& router, std::string version);

// Binds POST /v1/messages and the Ollama paths of the page port into the slots.
void BindCompatRoutes(RouteSlots& slots, ModelRouter& router, std::string version);

}  // namespace velmor
