// The speed of the assigned model, measured once per assignment on the running engine:
// prompt reading (prefill), token writing (decode) and the engine's parallel slots.
//
//   node::modelBencher bencher;                       // one per started assignment
//   auto bench = bencher.get(stop, "http://127.0.0.1:19101", a.Model, a.Embed);
//   if (bench) inst.Bench = *bench;                   // none until measured
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/time.h"
#include "dravok/wire/envelope.h"
#include "net/transport.h"

namespace node {

struct SpeedOptions {
  net::Transport* client = nullptr;  // null: a client of the measurer's own, without a time limit
  base::Clock* clock = nullptr;      // deadlines and the embedding timing; null: the system clock
};

struct Measured {
  int slots = 0;
  double prefill = 0;
  double decode = 0;
};

// One measurement of a text model through "/completion", under 5 minutes.
base::Result<Measured> measureModel(std::stop_token stop, const std::string& base, const SpeedOptions& opts = {});
// One measurement of an embedding model through "/v1/embeddings" (twice, the second counts), under 2 minutes.
base::Result<Measured> measureEmbed(std::stop_token stop, const std::string& base, const SpeedOptions& opts = {});
// The engine's "total_slots" from "/props"; 0 when it cannot be read. deadline bounds it.
int slots(std::stop_token stop, const std::string& base, const SpeedOptions& opts = {},
          std::optional<base::Time> deadline = std::nullopt);

class modelBencher {
 public:
  explicit modelBencher(SpeedOptions opts = {});
  // Cancels a measurement still running and waits for it.
  ~modelBencher();
  modelBencher(const modelBencher&) = delete;
  modelBencher& operator=(const modelBencher&) = delete;

  // The first call starts the measurement; every call returns the result so far (none
  // while it runs, and for ever when it failed).
  std::optional<wire::ModelBench> get(std::stop_token stop, const std::string& base, const std::string& model,
                                      bool embed);

 private:
  SpeedOptions opts_;
  std::unique_ptr<net::Transport> own_client_;
  std::atomic<bool> started_{false};
  std::atomic<std::shared_ptr<const wire::ModelBench>> result_;
  std::jthread task_;
};

}  // namespace node
