/*
 * Derives what a node can claim from its probed backends. certifyRoles matches working,
 * benchmarked backends against a fixed table, while classOf merges their device lists with
 * nvidia-smi readings and classifies the first resulting fact. specRoles reads Facts and Roles
 * from the descriptor, so both must be filled in before it is called; otherwise it judges the node
 * as a CPU and repeats roles already claimed. Machine IDs take a separate path, hashing a label
 * and a host identity.
 */
#include "dravok/node/probe/roles.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/encoding.h"
#include "fit/smi.h"
#include "platform/system.h"

namespace node {
namespace {

// kind is compared with BackendStatus.Kind, which is empty for llama.cpp. tok_s and prompt_s
// choose which benchmark rates are copied; a rate not chosen keeps the RoleCert default.
struct Claim {
  std::string_view kind, role, state, runtime;
  bool tok_s, prompt_s;
};

// What each kind of backend shows it can serve.
constexpr Claim kClaims[] = {
    {"", "chat", "ok", "llama.cpp", true, true},
    {"", "embedding", "derived", "llama.cpp", false, true},
    {"sdcpp", "image", "ok", "sd.cpp", false, false},
    {"sdcpp", "video", "derived", "sd.cpp", false, false},
    {"comfyui", "image", "derived", "comfyui", false, false},
    {"comfyui", "video", "derived", "comfyui", false, false},
};

}  // namespace

std::vector<wire::RoleCert> certifyRoles(const std::vector<wire::BackendStatus>& backends, const base::Time& at) {
  std::vector<wire::RoleCert> out;
  // The views point at the string literals in kClaims, so they outlive the set.
  std::set<std::string_view> taken;
  for (const auto& b : backends) {
    if (b.Status != "ok" || !b.Bench) continue;
    for (const auto& c : kClaims) {
      // Roles are lost one by one: after an sdcpp backend has taken image and video, a later
      // comfyui backend adds nothing.
      if (c.kind != b.Kind || taken.contains(c.role)) continue;
      taken.insert(c.role);
      wire::RoleCert rc;
      rc.Role = c.role;
      rc.State = c.state;
      rc.Runtime = c.runtime;
      rc.Backend = b.Bench->Backend;
      if (c.tok_s) rc.TokS = b.Bench->GenerateTokS;
      if (c.prompt_s) rc.PromptS = b.Bench->PromptTokS;
      rc.At = at;
      out.push_back(std::move(rc));
    }
  }
  return out;
}

std::vector<fit::HWFacts> readNvidia(std::stop_token stop, base::Duration limit) {
  for (const auto& fields : fit::SMIFieldSets()) {
    const auto args = fit::SMIArgs(fields);
    auto out = run(stop, false, "nvidia-smi", {args[0], args[1]}, limit);
    if (!out) continue;
    // Output that parses to no card is treated like a failed run, so the next field list still
    // gets its chance.
    auto facts = fit::ParseNvidiaSMI(*out, fields);
    if (!facts.empty()) return facts;
  }
  return {};
}

const fit::Manifest& BuiltinManifest() {
  static const fit::Manifest manifest = [] {
    auto m = fit::ParseManifest(fit::DefaultManifest());
    if (!m) {
      std::fprintf(stderr, "built-in GPU class manifest: %s\n", m.error().message().c_str());
      std::abort();
    }
    return *std::move(m);
  }();
  return manifest;
}

std::pair<std::string, std::vector<fit::HWFacts>> classOf(const std::vector<wire::BackendStatus>& backends,
                                                          const NvidiaReader& nvidia) {
  bool has_nvidia = false;
  std::vector<fit::HWFacts> others;
  // Keyed by ID and name, so two backends listing the same Vulkan0 card give one fact. The same
  // card under two different IDs still gives two.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& b : backends) {
    if (b.Status != "ok" || !b.Kind.empty()) continue;
    for (const auto& d : b.Devices) {
      if (d.Backend == "CUDA") {
        has_nvidia = true;
        continue;
      }
      if (!seen.insert({d.ID, d.Name}).second) continue;
      fit::HWFacts f;
      f.Name = d.Name;
      // The device reports MB and the fact holds bytes: 24000 MB becomes 25165824000.
      f.TotalB = d.TotalMB * 1048576;
      if (d.Backend == "MTL") {
        f.Unified = true;
        f.Vendor = "apple";
      }
      others.push_back(std::move(f));
    }
  }
  std::vector<fit::HWFacts> facts;
  if (has_nvidia && nvidia) facts = nvidia();
  // Order matters here, because the front fact alone decides the class: a CUDA card that was read
  // outranks a Metal device even if the Metal backend came first.
  facts.insert(facts.end(), others.begin(), others.end());
  if (facts.empty()) return {"cpu", {}};
  return {BuiltinManifest().Classify(facts.front()).ID, std::move(facts)};
}

std::vector<wire::RoleCert> specRoles(const std::map<std::string, fit::EngineSpec>& specs,
                                      const fit::Manifest& manifest, const wire::Descriptor& d, const base::Time& at) {
  std::vector<wire::RoleCert> out;
  if (specs.empty()) return out;
  fit::HWFacts facts;
  if (!d.Facts.empty()) {
    facts = d.Facts.front();
  } else {
    // With no facts the node is classified as a CPU with no memory figure set, which still lets
    // the manifest decide what it allows.
    facts.Vendor = "cpu";
  }
  const fit::Class cls = manifest.Classify(facts);
  std::set<std::string> allowed;
  for (const auto& dec : manifest.RoleSet("public", cls, facts)) {
    if (dec.Allowed) allowed.insert(dec.Role);
  }
  std::set<std::string> taken;
  for (const auto& rc : d.Roles) taken.insert(rc.Role);
  for (const auto& [id, spec] : specs) {
    for (const auto& role : spec.Roles) {
      if (taken.contains(role) || !allowed.contains(role)) continue;
      taken.insert(role);
      wire::RoleCert rc;
      rc.Role = role;
      rc.State = "derived";
      rc.Runtime = id;
      rc.Backend = "described";
      rc.At = at;
      out.push_back(std::move(rc));
    }
  }
  return out;
}

std::string osMachineID() { return platform::MachineID(); }

std::string machineIDFrom(std::string_view source) {
  if (source.empty()) return "";
  // The view carries its length, so the label's trailing zero byte is copied and hashed as well.
  std::string message(kMachineIDLabel);
  message.append(source);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  // Eight of the 32 digest bytes are kept, giving 16 hex digits.
  return base::HexEncode(std::span<const uint8_t>(digest, 8));
}

std::string machineID() {
  std::string source = osMachineID();
  if (source.empty()) source = platform::HostName();
  return machineIDFrom(source);
}

}  // namespace node
