// Fixtures of the placement tests: descriptor builders, a log capture and a controller
// on a fake clock whose nodes are all live.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/sched/place.h"
#include "dravok/wire/tables.h"
#include "testing/kit/logcapture.h"

namespace controller::testing {

// An "ok", benchmarked GPU backend with one device per free-memory figure; each
// device's total equals its free memory unless totals are given.
inline wire::BackendStatus GPU(std::string engine, double tg, std::vector<int64_t> free_mib,
                               std::vector<int64_t> total_mib = {}) {
  wire::BackendStatus b{.Engine = std::move(engine), .Status = "ok",
                        .Bench = wire::BenchResult{.GenerateTokS = tg}};
  for (size_t i = 0; i < free_mib.size(); ++i) {
    const int64_t total = i < total_mib.size() ? total_mib[i] : free_mib[i];
    b.Devices.push_back(wire::Device{.ID = "CUDA" + std::to_string(i), .TotalMB = total, .FreeMB = free_mib[i]});
  }
  return b;
}

// An "ok", benchmarked backend without devices.
inline wire::BackendStatus CPU(std::string engine, double tg) {
  return wire::BackendStatus{.Engine = std::move(engine), .Status = "ok",
                             .Bench = wire::BenchResult{.GenerateTokS = tg}};
}

inline wire::Descriptor Box(std::vector<wire::BackendStatus> backends, std::string country = "") {
  wire::Descriptor d;
  d.Backends = std::move(backends);
  d.Country = std::move(country);
  return d;
}

using testkit::LogCapture;

// A controller without a state path on a fake clock; the role gate starts in its
// program-start state.
class PlacementTest : public ::testing::Test {
 protected:
  PlacementTest() : clock_(T0()), c_(NewTestController(clock_)) { wire::RoleGate().ResetForTest(); }
  ~PlacementTest() override { wire::RoleGate().ResetForTest(); }

  // A registered node heard from just now, with a trust level unless empty.
  void AddNode(const std::string& id, wire::Descriptor d, const std::string& trust = "") {
    Lock held(c_->mu);
    c_->idents.nodes[id] = std::move(d);
    c_->placement.seen[id] = clock_.Now();
    if (!trust.empty()) c_->idents.trust[id] = trust;
  }
  wire::Assignment At(const std::string& id) {
    Lock held(c_->mu);
    auto it = c_->placement.assigned.find(id);
    return it == c_->placement.assigned.end() ? wire::Assignment{} : it->second;
  }
  // The nodes holding an assignment of the model.
  std::vector<std::string> Holders(const std::string& model) {
    Lock held(c_->mu);
    std::vector<std::string> out;
    for (const auto& [id, a] : c_->placement.assigned) {
      if (a.Model == model) out.push_back(id);
    }
    return out;
  }

  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
};

}  // namespace controller::testing
