// The hardware probe "velmor -probe" prints: the detected GPUs, the engine build sharing
// would use and how much of the GPU other programs use.
#pragma once

#include <string>
#include <vector>

#include "client/share/busy.h"
#include "client/share/gpus.h"

namespace velmor {

// "gpus: [...]\nengine: \"cuda\"\ngpu use by other programs: 12% (known: true, per program:
// true, busiest: \"game\")\n". Each GPU is printed as {name:... vendor:... ...} with every
// member named.
std::string probeText(const std::vector<GPU>& gpus, const std::string& engine, const GPUUse& use);

// Detects, chooses and measures now (the client's own process counts as its own).
std::string probeHardware();

}  // namespace velmor
