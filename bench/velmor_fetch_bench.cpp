// The downloader against curl: GetAny of a 256 MiB file from the fake file host over TLS
// on loopback (digest checked), and curl with the host's certificate writing the file to
// disk followed by sha256sum of it. The two run alternately three times each; each side
// keeps its best time. Prints the times and "ratio fetch_vs_curl X" (our throughput over
// the reference's: above 1 is faster than the reference).
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "client/app/fetch.h"
#include "net/client.h"
#include "testing/files/filehost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int Run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main() {
  constexpr size_t kSize = size_t{256} << 20;
  auto body = std::make_shared<std::string>(kSize, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(body->data() + i, &x, 8);
  }
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(body->data(), body->size(), md, &len, EVP_sha256(), nullptr);
  const std::string sha = base::HexEncode(std::span<const uint8_t>(md, len));

  testfiles::FileHost host({"hub.test"});
  host.PutShared("hub.test", "/big.bin", body);
  const std::string url = host.URL("hub.test", "/big.bin");
  const fs::path dir = fs::temp_directory_path() / ("velmor_fetch_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  velmor::Fetcher f;
  f.Client = std::make_shared<net::Client>(host.ClientOptions());
  f.MinRate = 32768;
  f.Window = std::chrono::seconds(20);

  const std::string curl = "curl -sS --fail --http1.1 --cacert " + host.CertFile().string() + " --resolve hub.test:" +
                           std::to_string(host.Port()) + ":127.0.0.1 -o " + (dir / "curl.bin").string() + " " + url +
                           " && sha256sum " + (dir / "curl.bin").string() + " > /dev/null";
  double best_ours = 1e9, best_curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir / "ours.bin");
    auto t0 = Clock::now();
    auto r = f.GetAny({}, dir / "ours.bin", url, sha, static_cast<int64_t>(kSize), {});
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "fetch: %s\n", r.error().message().c_str());
      return 1;
    }
    fs::remove(dir / "curl.bin");
    t0 = Clock::now();
    if (Run(curl) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("round %d: fetch %.3f s, curl+sha256sum %.3f s\n", round + 1, ours, theirs);
    best_ours = std::min(best_ours, ours);
    best_curl = std::min(best_curl, theirs);
  }
  fs::remove_all(dir);
  std::printf("fetch %.1f MiB/s, curl+sha256sum %.1f MiB/s\n", 256 / best_ours, 256 / best_curl);
  std::printf("ratio fetch_vs_curl %.2f\n", best_curl / best_ours);
  return 0;
}
