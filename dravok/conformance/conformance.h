// The engine conformance suite (dravok conformance): starts one described engine exactly as a node would, under the
// node's supervisor, sends the requests its roles imply, kills it once to see it come
// back, and reports one row per check.
//
//   auto rows = conformance::runConformance(stop, "/opt/engines/whisper/1.2", spec, {.Port = 9123});
//   for (auto& r : rows) std::cout << r.Status << " " << r.Name << "\n";
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/node/engine/supervisor.h"
#include "dravok/wire/catalog.h"
#include "fit/engine_spec.h"

namespace conformance {

// One result row.
struct ConformCheck {
  std::string Name;
  std::string Status;  // "pass", "fail" or "skip"
  std::string Detail;
  int64_t Took = 0;  // nanoseconds; 0 on rows made without running anything

  BASE_JSON_FIELDS(Field("name", &ConformCheck::Name), Field("status", &ConformCheck::Status),
                   Field("detail", &ConformCheck::Detail, base::json::OmitEmpty),
                   Field("took_ns", &ConformCheck::Took));
};

struct ConformOptions {
  int Port = 0;
  std::string Model;
  std::string ModelName;  // empty: "default"
  std::string ChatPath;   // empty: "/v1/chat/completions"
  base::Duration LoadTimeout{0};  // 0: 10 minutes
  // Limit of one request; 0: 2 minutes. The command never sets it.
  base::Duration Step{0};
  wire::Assignment Assignment;
  std::string Audio;
  std::vector<std::string> Expect;

  // The rest is never set by the command; tests shorten or replace it.
  // Pause between health polls while waiting for the engine; 0: 500 ms.
  base::Duration Poll{0};
  // The machine's address tried by "loopback only"; empty: the first IPv4 address that
  // is neither loopback nor link-local, nullopt when there is none.
  std::function<std::optional<std::string>()> Address;
  // Wraps the supervisor's start function (tests inject start faults).
  std::function<node::supervisor::startFunc(node::supervisor::startFunc)> WrapStart;
};

// Runs the suite on the engine installed in dir; always kills the engine it started.
std::vector<ConformCheck> runConformance(std::stop_token stop, const std::string& dir, const fit::EngineSpec& spec,
                                         ConformOptions opts);

// The test tone: seconds of a 440 Hz sine at 16 kHz, mono 16-bit PCM, as a WAV file.
std::string toneWAV(int seconds);

// The machine's first IPv4 address that is neither loopback nor link-local.
std::optional<std::string> firstExternalIPv4();

// The rows in the plain form, with the closing "not checked here" line.
std::string formatConformRows(const std::vector<ConformCheck>& rows);

}  // namespace conformance
