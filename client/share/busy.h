// How busy the user's own programs keep the GPU and the processor, for the rule that
// shares only an idle computer. A reading that cannot be taken says so (known false); it
// never reads as zero.
//
// The GPU reading comes from per-process GPU engine counters, leaving out this client and
// the node processes it runs. This system has no such counters, so here the reading is
// always unknown; the parsing and the leaving-out are kept for the counters' line format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velmor {

using ProcID = uint32_t;

struct GPUUse {
  bool Known = false;       // the counters could be read
  bool Attributed = false;  // the figure was taken per process, own processes left out
  double Pct = 0;           // busy percentage of other programs, 0 to 100
  std::string Who;          // the busiest other program, "pid <n>" without a name, or ""
};

struct CPUUse {
  bool Known = false;
  double Pct = 0;  // busy percentage of the whole processor
};

// The processes the client owns besides itself: the main node's and every agent's. The
// GPU reading leaves them and their descendants out. Each call replaces or copies the
// whole list.
void setOwnedRoots(std::vector<ProcID> roots);
std::vector<ProcID> getOwnedRoots();

// The GPU busy reading; root is the main node's process ID, or 0 when none runs.
GPUUse readGPUUse(ProcID root);

// The processor busy reading over one second.
CPUUse readCPUUse(const std::filesystem::path& stat = "/proc/stat", base::Clock& clock = base::SystemClock());

// What the counter lines say: "C" (counters read), "E <pid> <value>" per engine sample and
// "P <pid> <parent> <name...>" per process.
struct WinGPU {
  std::map<ProcID, double> util;  // the highest utilisation of any of the process's engines
  std::map<ProcID, ProcID> parent;
  std::map<ProcID, std::string> names;
  bool counters = false;
};
WinGPU parseWinGPU(std::string_view output);

// Every process below root through the parent map (root itself not included).
std::set<ProcID> descendants(ProcID root, const std::map<ProcID, ProcID>& parent);

// The processes whose GPU use is the client's own: root and its descendants, every owned
// root and its descendants, and self alone (not self's other children).
std::set<ProcID> ourTree(ProcID root, ProcID self, const std::map<ProcID, ProcID>& parent);

// The reading over the processes not left out: the sum of their utilisations (at most
// 100) and the busiest of them.
GPUUse usageOf(const std::map<ProcID, double>& util, const std::set<ProcID>& left_out,
               const std::map<ProcID, std::string>& names, bool attributed);

// The processor's idle and total time so far, in clock ticks: from the first line of the
// stat file, idle is idle plus iowait and total the sum of the first eight figures.
struct CPUTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
  bool ok = false;
};
CPUTimes cpuTimes(const std::filesystem::path& stat = "/proc/stat");

// The busy reading between two samples: known only when both were taken, the total grew,
// idle did not shrink and grew no more than the total.
CPUUse cpuUseBetween(const CPUTimes& first, const CPUTimes& second);

}  // namespace velmor
