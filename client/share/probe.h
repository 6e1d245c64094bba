// The hardware probe "velmor -probe" prints: the detected GPUs, the engine build sharing
// would use and how much of the GPU other programs use.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "client/app/slots.h"

#include "client/share/busy.h"
#include "client/share/gpus.h"
#include "client/share/machine.h"

namespace velmor {

// "gpus: [...]\nengine: \"cuda\"\ngpu use by other programs: 12% (known: true, per program:
// true, busiest: \"game\")\n". Each GPU is printed as {name:... vendor:... ...} with every
// member named.
std::string probeText(const std::vector<GPU>& gpus, const std::string& engine, const GPUUse& use);

// Detects, chooses and measures now (the client's own process counts as its own).
std::string probeHardware();

// Local inference with the hardware facts filled in: the machine profile from a 30-second
// cache and the probe text; the runners and the Ollama watcher are the inner object's.
class HardwareLocal : public LocalInference {
 public:
  explicit HardwareLocal(std::shared_ptr<LocalInference> inner, base::Clock& clock = base::SystemClock(),
                         std::function<MachineProfile()> collect = [] { return CollectMachine(); })
      : inner_(std::move(inner)), machine_(clock, std::move(collect)) {}
  void StopLocal() override { inner_->StopLocal(); }
  void StopASR() override { inner_->StopASR(); }
  std::string MachineProfileJSON() override;
  void WatchOllama(std::stop_token stop) override { inner_->WatchOllama(std::move(stop)); }
  std::string Probe() override { return probeHardware(); }

 private:
  std::shared_ptr<LocalInference> inner_;
  machineCache machine_;
};

}  // namespace velmor
