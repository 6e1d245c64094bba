// Engine specs: extra inference engines that speak OpenAI-style HTTP on a loopback
// port, described in one JSON document, and the rules every description must pass.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace fit {

struct EngineSpec {
  std::string ID;
  std::string Version;             // pinned; names the install folder with the ID
  std::vector<std::string> Roles;  // each one of the five roles
  std::string Exe;                 // bare program name inside the install folder
  std::vector<std::string> Args;   // with {host} {port} {model} {ctx} {parallel}
  std::vector<std::string> Env;    // "NAME=value", with placeholders
  std::string HealthPath;          // empty: "/health"
  int MaxParallel = 0;
  bool ResumeFast = false;
  std::string Determinism;  // "exact", "seeded", "none" or empty
  bool Egress = false;      // reaches out to the network by itself: refused
  std::string License;

  BASE_JSON_FIELDS(Field("id", &EngineSpec::ID), Field("version", &EngineSpec::Version),
                   Field("roles", &EngineSpec::Roles), Field("exe", &EngineSpec::Exe),
                   Field("args", &EngineSpec::Args), Field("env", &EngineSpec::Env, OmitEmpty),
                   Field("health_path", &EngineSpec::HealthPath, OmitEmpty),
                   Field("max_parallel", &EngineSpec::MaxParallel, OmitEmpty),
                   Field("resume_fast", &EngineSpec::ResumeFast, OmitEmpty),
                   Field("determinism", &EngineSpec::Determinism, OmitEmpty),
                   Field("egress", &EngineSpec::Egress, OmitEmpty),
                   Field("license", &EngineSpec::License, OmitEmpty));
};

// The first rule the spec breaks; Ok when it is acceptable.
base::Status Check(const EngineSpec& spec);

// Decodes {"engines": [...]} and checks every spec; the specs by ID.
base::Result<std::map<std::string, EngineSpec>> ParseEngineSpecs(std::string_view data);
base::Result<std::map<std::string, EngineSpec>> ParseEngineSpecs(std::span<const uint8_t> data);

}  // namespace fit
