// The IDs, catalog and node descriptors the controller benchmarks fill a controller with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"

namespace benchfixture {

// 32 hex digits that look like a key's hash, as node IDs do; a different one for each i.
inline std::string HashID(uint64_t i) {
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(mix(2 * i + 1)),
                static_cast<unsigned long long>(mix(2 * i + 2)));
  return buf;
}

// models entries of 4 GiB each, every one asking for replicas replicas.
inline std::vector<wire::CatalogModel> Catalog(int models, int replicas) {
  std::vector<wire::CatalogModel> out;
  for (int i = 0; i < models; ++i) {
    wire::CatalogModel m{.Name = "model-" + std::to_string(i), .File = "model-" + std::to_string(i) + ".gguf",
                         .URL = "https://models.example/model-" + std::to_string(i) + ".gguf", .VRAMGiB = 4,
                         .Replicas = replicas};
    m.SHA256 = std::string(64, "0123456789abcdef"[i % 16]);
    m.Size = 4'000'000'000LL + i;
    out.push_back(std::move(m));
  }
  return out;
}

// A Linux node with one 24 GiB CUDA device that passed its benchmark.
inline wire::Descriptor GPUNode(const std::string& name) {
  wire::Descriptor d;
  d.Node = name;
  d.OS = "linux";
  d.Arch = "amd64";
  d.Machine = "machine-" + name;
  wire::BackendStatus b{.Engine = "llama.cpp-cuda", .Status = "ok",
                        .Bench = wire::BenchResult{.Backend = "CUDA", .PromptTokS = 2000, .GenerateTokS = 80}};
  b.Devices.push_back(wire::Device{.ID = "CUDA0", .Backend = "CUDA", .Name = "GPU", .TotalMB = 24576,
                                   .FreeMB = 24000, .TotalGB = 24});
  d.Backends.push_back(b);
  return d;
}

}  // namespace benchfixture
