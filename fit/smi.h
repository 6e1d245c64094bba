// nvidia-smi reports: the CSV query of card facts, the interconnect matrix of
// "topo -m", islands of linked cards, and which reference chat models fit an island.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fit/manifest.h"
#include "fit/planner.h"

namespace fit {

// Field lists for the CSV query, tried in this order until one yields a card.
const std::vector<std::vector<std::string>>& SMIFieldSets();

// "--query-gpu=<fields joined by ,>" and "--format=csv,noheader,nounits".
std::array<std::string, 2> SMIArgs(const std::vector<std::string>& fields);

// One HWFacts (vendor "nvidia") per readable line with a name, in output order.
std::vector<HWFacts> ParseNvidiaSMI(std::string_view output, const std::vector<std::string>& fields);

// How two GPUs are connected; higher is better.
enum class Link : int { None = 0, SYS = 1, NODE = 2, PHB = 3, PXB = 4, PIX = 5, NVLink = 6 };

// "SYS", "NODE", "PHB", "PXB", "PIX", "NVLink"; "-" for anything else.
std::string String(Link l);

struct Island {
  std::vector<int> GPUs;  // ascending GPU indexes
  fit::Link Link = fit::Link::None;  // weakest link between two members; None for one GPU
};

struct Topology {
  int N = 0;                             // GPU rows
  // N x N, row and column in row order; after a failed parse, only the rows read
  // before the failing one.
  std::vector<std::vector<fit::Link>> Links;

  // Groups of GPUs joined, directly or through others, by links at or above min. Cells
  // missing from Links read as no link; N of 0 or less gives no islands.
  std::vector<Island> Islands(fit::Link min) const;
};

// Reads the matrix. On a short row the error comes with N and the rows read before it.
std::pair<Topology, base::Status> ParseTopo(std::string_view output);

// The reference chat models, smallest first.
const std::vector<Model>& ReferenceModels();

// The reference models that fit the devices (as one split group when split is set) and
// the largest of them; both empty when none fits or no pool can be formed.
std::pair<std::vector<std::string>, std::string> Capacity(const std::vector<Device>& devices,
                                                          int64_t ram_bytes, bool split);

}  // namespace fit
