// The local runners as the client's start-up and shutdown see them: the llama.cpp runner
// and the speech runner, with the machine profile, the Ollama watcher and the probe
// left to the part given as rest.
#pragma once

#include <memory>

#include "client/app/slots.h"
#include "client/local/asr.h"
#include "client/local/runner.h"

namespace velmor {

class LocalEngines : public LocalInference {
 public:
  LocalEngines(std::shared_ptr<LocalRunner> runner, std::shared_ptr<LocalASR> asr,
               std::shared_ptr<LocalInference> rest);

  void StopLocal() override { runner_->Stop(); }
  void StopASR() override { asr_->Stop(); }
  std::string MachineProfileJSON() override { return rest_->MachineProfileJSON(); }
  void WatchOllama(std::stop_token stop) override { rest_->WatchOllama(stop); }
  std::string Probe() override { return rest_->Probe(); }

  const std::shared_ptr<LocalRunner>& runner() const { return runner_; }
  const std::shared_ptr<LocalASR>& asr() const { return asr_; }

 private:
  std::shared_ptr<LocalRunner> runner_;
  std::shared_ptr<LocalASR> asr_;
  std::shared_ptr<LocalInference> rest_;
};

}  // namespace velmor
