// A stand-in for the operator's GPU attestation command: reads the GPU nonce from
// VELMOR_GPU_NONCE and prints NVIDIA evidence ({"overall": ..., "devices": [...]}) for
// it, its tokens signed with the P-384 key in the PEM file given by -key.
//
//   fake-gpu-evidence -key nvidia.pem [-devices 2] [-mode json]
//
// Modes: json (the evidence alone), progress (a progress line first), blank (blank
// lines around the evidence), sleep (sleeps for a minute first, so a time limit
// kills it), fail (a line on standard error, exit status 1), nonce (prints the nonce
// it saw and nothing else).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "testing/attest/forge.h"

int main(int argc, char** argv) {
  std::string key_path, mode = "json";
  int devices = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-key") {
      key_path = value;
    } else if (flag == "-mode") {
      mode = value;
    } else if (flag == "-devices") {
      devices = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  const char* nonce_env = std::getenv("VELMOR_GPU_NONCE");
  const std::string nonce = nonce_env ? nonce_env : "";
  if (mode == "fail") {
    std::fprintf(stderr, "  nvidia: no GPU in confidential-computing mode  \n");
    return 1;
  }
  if (mode == "nonce") {
    std::printf("\"%s\"\n", nonce.c_str());
    return 0;
  }
  if (mode == "sleep") std::this_thread::sleep_for(std::chrono::minutes(1));

  attestforge::KeyRef key;
  if (!key_path.empty()) {
    auto pem = base::ReadFile(key_path);
    if (pem) key = attestforge::ParsePrivatePEM(*pem);
    if (!key) {
      std::fprintf(stderr, "cannot read the key %s\n", key_path.c_str());
      return 2;
    }
  }
  attestforge::NVIDIASet set = attestforge::ValidNVIDIA(nonce, base::Time::Now(), devices);
  if (key) {
    set.overall.key = key;
    for (auto& d : set.devices) d.key = key;
  }
  const std::string blob = set.Blob();
  if (mode == "progress") std::printf("collecting evidence from %d GPU(s)...\n", devices);
  if (mode == "blank") std::printf("\n\n");
  std::printf("%s\n", blob.c_str());
  if (mode == "blank") std::printf("\n");
  return 0;
}
