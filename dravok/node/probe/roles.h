// Turning probe results into claims: the GPU class and hardware facts, the roles the node
// has shown it can serve, the roles described engines add, and the machine ID that lets the
// controller see several node processes on one machine.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "dravok/node/probe/run.h"
#include "dravok/wire/descriptor.h"
#include "fit/engine_spec.h"
#include "fit/manifest.h"

namespace node {

// Gives the facts of the NVIDIA cards (empty when there are none or they cannot be read).
using NvidiaReader = std::function<std::vector<fit::HWFacts>()>;

// Each role once, claimed by the first "ok" backend with a benchmark that claims it.
std::vector<wire::RoleCert> certifyRoles(const std::vector<wire::BackendStatus>& backends, const base::Time& at);

// Runs "nvidia-smi" (found on PATH) with each field list in turn until one yields a card.
std::vector<fit::HWFacts> readNvidia(std::stop_token stop = {}, base::Duration limit = kToolLimit);

// The class ID of the first fact and the facts: NVIDIA cards from the reader (when some
// llama.cpp backend sees a CUDA device and a reader is given), then the other devices of the
// working llama.cpp backends. "cpu" and no facts when there is none.
std::pair<std::string, std::vector<fit::HWFacts>> classOf(const std::vector<wire::BackendStatus>& backends,
                                                          const NvidiaReader& nvidia);

// "derived" claims of described engines, in ascending engine ID order, for roles the class
// allows at the public trust level and the descriptor does not claim yet.
std::vector<wire::RoleCert> specRoles(const std::map<std::string, fit::EngineSpec>& specs,
                                      const fit::Manifest& manifest, const wire::Descriptor& d, const base::Time& at);

// The built-in GPU class manifest, parsed once (a built-in manifest that does not parse
// ends the program).
const fit::Manifest& BuiltinManifest();

// The domain-separation label of machine IDs: 18 characters and a zero byte. Fixed for good:
// changing it changes every machine's ID.
inline constexpr std::string_view kMachineIDLabel{"dravok-machine-id:\0", 19};

// The operating system's machine identity (/etc/machine-id, else the host name).
std::string osMachineID();
// 16 lower-case hex digits from the source text; empty for an empty source.
std::string machineIDFrom(std::string_view source);
// machineIDFrom(osMachineID(), else the host name).
std::string machineID();

}  // namespace node
