// Test helpers for the hardware readings: a PATH that holds only a test's stand-in tools,
// and fixtures of the drm card folder and the memory file.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmor::testing {

// Sets PATH for the guard's life, so tools are found only where the test put them.
class PathGuard {
 public:
  explicit PathGuard(const std::filesystem::path& dir) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathGuard() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One entry of a drm folder as the kernel lays it out: <entry>/device/{uevent,vendor,...}.
struct DrmCard {
  std::string entry;       // "card0"
  std::string slot;        // PCI slot; empty: the device is not on the PCI bus
  std::string driver;      // written to the uevent
  std::string vendor;      // "0x10de"
  std::string device;      // "0x2684"
  std::optional<int64_t> vram;  // mem_info_vram_total
};

inline void WriteDrmCard(const std::filesystem::path& drm, const DrmCard& c) {
  const std::filesystem::path dev = drm / c.entry / "device";
  std::string uevent = "DRIVER=" + c.driver + "\n";
  if (!c.slot.empty()) uevent += "PCI_CLASS=30000\nPCI_SLOT_NAME=" + c.slot + "\n";
  WriteText(dev / "uevent", uevent);
  WriteText(dev / "vendor", c.vendor + "\n");
  WriteText(dev / "device", c.device + "\n");
  if (c.vram) WriteText(dev / "mem_info_vram_total", std::to_string(*c.vram) + "\n");
}

// A meminfo file with the figures in KiB; an absent figure is left out.
inline void WriteMeminfo(const std::filesystem::path& p, std::optional<int64_t> total_kib,
                         std::optional<int64_t> free_kib, std::optional<int64_t> available_kib) {
  std::string s;
  if (total_kib) s += "MemTotal:       " + std::to_string(*total_kib) + " kB\n";
  if (free_kib) s += "MemFree:        " + std::to_string(*free_kib) + " kB\n";
  if (available_kib) s += "MemAvailable:   " + std::to_string(*available_kib) + " kB\n";
  s += "Buffers:          123456 kB\n";
  WriteText(p, s);
}

}  // namespace velmor::testing
