// The Anthropic-style Messages route (POST /v1/messages): the request is translated into
// an OpenAI-style chat request, rewritten by the presets, sent with platformDo (a local
// model or the platform gateway) and the answer translated back, as one message object
// or as a stream of Anthropic events.
//
//   slots.messages = [&router](auto& req, auto& w) { anthropicMessages(router, req, w); };
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/local/routing.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// The OpenAI-style chat request of a decoded Anthropic request, with the stream flag
// already resolved.
nlohmann::json anthropicToOpenAI(const nlohmann::json& req, bool stream);

// A string stands for itself; a list for the joined text of its text blocks; anything
// else is "".
std::string textOf(const nlohmann::json& v);

// "msg_" and the Unix time in nanoseconds.
std::string msgID();

// The upstream finish reason as an Anthropic stop reason.
std::string stopReason(std::string_view finish);

// POST /v1/messages.
void anthropicMessages(ModelRouter& router, const net::Request& req, net::ResponseWriter& w);

}  // namespace velmor
