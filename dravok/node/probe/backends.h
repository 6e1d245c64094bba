// Probes of the engines that are not llama.cpp builds: a running ComfyUI reached over its
// HTTP API, and a stable-diffusion.cpp folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dravok/wire/descriptor.h"
#include "net/client.h"

namespace node {

// The most of a reply getJSON reads.
inline constexpr size_t kJSONReplyCap = 16 << 20;
// Time limit of each probe call to ComfyUI.
inline constexpr std::chrono::seconds kComfyProbeTimeout{10};

// GETs url through client and returns the body of a 200 reply (at most kJSONReplyCap);
// another status fails with "<url>: <code> <reason>", a transport failure is returned as is.
base::Result<std::string> getJSONBody(std::stop_token stop, net::Client& client, const std::string& url);

// GETs url and decodes its JSON reply into target.
template <class T>
base::Status getJSON(std::stop_token stop, net::Client& client, const std::string& url, T& target) {
  std::string body = BASE_TRY(getJSONBody(std::move(stop), client, url));
  return base::json::DecodeInto(body, target);
}

// The backend of a ComfyUI at base: its GPU devices, its model files (folder/name, sorted
// in byte order) and its version; "fail" with a reason when it cannot be asked or reports
// no GPU.
wire::BackendStatus probeComfy(std::stop_token stop, std::string_view engine, const std::string& base);

// The backend of a stable-diffusion.cpp folder: "ok" when it holds sd-server, "ok" but not
// installed yet when the folder does not exist, else "fail".
wire::BackendStatus probeSD(std::string_view engine, const std::filesystem::path& folder);

// Escapes text as one URL path segment.
std::string PathSegmentEscape(std::string_view text);

}  // namespace node
