// Model download and sealed-weights throughput, each beside a reference measured in the
// same run on the same data:
//   - download: modelFetcher::download of a 256 MiB file from the fake hub over TLS on
//     loopback into a partial file, against curl (trusting the test CA) fetching it from
//     the same hub to disk;
//   - open: weights::open of a sealed 256 MiB file (the check of the sealed file against
//     its manifest, decryption to disk and the plaintext's SHA-256), against the same two
//     passes done raw: SHA-256 of the sealed file read with read(2), then OpenSSL
//     AES-256-GCM over the same chunks, written with write(2) and hashed with SHA-256 in
//     the same pass (hash_then_decrypt_vs_raw); the decryption alone is the open less
//     our check of the sealed file, against the raw decryption (decrypt_vs_aes256gcm).
// The two sides run alternately (downloads three times each, decryption five), and each
// keeps its best. The last lines
// give the ratios (ours over the reference; above 1 is faster).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "artifact/manifest.h"
#include "artifact/sealed.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "dravok/node/models/fetch.h"
#include "dravok/node/models/weights.h"
#include "testing/ca/testca.h"
#include "testing/hub/fakehub.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSize = size_t{256} << 20;
constexpr int kRounds = 3;
// Writes of 256 MiB to disk vary with the machine's writeback: the decryption gets more rounds.
constexpr int kOpenRounds = 5;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "node_models_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const std::function<void()>& fn) {
  auto t0 = SteadyClock::now();
  fn();
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

std::string RandomData(size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, n));
}

int RunCurl(const std::string& ca, const std::string& url, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-f", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Raw reference: read sealed chunks, AES-256-GCM-decrypt each (the same header as AAD and
// a tag per chunk), write(2) the plaintext and hash it in the same pass.
void RawDecrypt(const fs::path& sealed, const fs::path& out, const uint8_t* key) {
  int in = ::open(sealed.c_str(), O_RDONLY);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || fd < 0) Die("raw open");
  uint8_t header[artifact::kHeaderSize];
  if (::read(in, header, sizeof header) != static_cast<ssize_t>(sizeof header)) Die("raw header");
  std::vector<uint8_t> buf(artifact::kChunkSize + artifact::kTagSize), plain(artifact::kChunkSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  uint8_t nonce[12] = {0};
  for (;;) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(in, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got <= artifact::kTagSize) break;
    size_t n = got - artifact::kTagSize;
    nonce[10]++;
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &len, header, sizeof header);
    EVP_DecryptUpdate(ctx, plain.data(), &len, buf.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + n);
    EVP_DecryptFinal_ex(ctx, plain.data() + len, &len);  // the tag does not match: same work
    if (!base::WriteFull(fd, base::AsString(std::span<const uint8_t>(plain.data(), n)), "raw")) Die("raw write");
    EVP_DigestUpdate(md, plain.data(), n);
    if (got < buf.size()) break;
  }
  unsigned char digest[32];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md, digest, &dn);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(ctx);
  ::close(in);
  ::close(fd);
}

// Raw reference of the check: SHA-256 of the file in reads of 4 MiB.
void RawHash(const fs::path& file) {
  int in = ::open(file.c_str(), O_RDONLY);
  if (in < 0) Die("raw hash open");
  std::vector<uint8_t> buf(size_t{4} << 20);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  unsigned char digest[32];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md, digest, &dn);
  EVP_MD_CTX_free(md);
  ::close(in);
}

}  // namespace

int main() {
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});
  std::error_code ec;
  fs::path dir = fs::temp_directory_path() / ("node-models-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string data = RandomData(kSize);
  std::string sha = Sha256Hex(data);
  std::printf("file %zu MiB, folder %s\n", kSize >> 20, dir.c_str());

  // ---- download ----
  double ours_dl = 1e100, curl_dl = 1e100;
  {
    testca::TestCA ca;
    fs::path anchor = testca::WriteAnchorFile(ca);
    fakehub::FakeHub hub(ca, {"127.0.0.1"});
    hub.Put("/big.gguf", data);
    std::string url = hub.URL() + "/big.gguf";
    node::FetcherOptions o;
    o.dir = dir;
    o.client.ca_file = anchor.string();
    auto fetcher = node::newModelFetcher(o);
    fs::path partial = dir / "big.gguf.part";
    fs::path curl_out = dir / "curl.out";
    for (int i = 0; i < kRounds; ++i) {
      fs::remove(partial, ec);
      node::fetchState st;
      double t = Seconds([&] {
        auto r = fetcher->download({}, st, url, partial, static_cast<int64_t>(kSize));
        if (!r) Die("download: " + r.error().message());
      });
      if (fs::file_size(partial) != kSize) Die("download: short file");
      ours_dl = std::min(ours_dl, t);
      fs::remove(curl_out, ec);
      t = Seconds([&] {
        if (RunCurl(anchor.string(), url, curl_out.string()) != 0) Die("curl failed");
      });
      if (fs::file_size(curl_out) != kSize) Die("curl: short file");
      curl_dl = std::min(curl_dl, t);
    }
    fs::remove(partial, ec);
    fs::remove(curl_out, ec);
  }
  double mib = double(kSize) / double(1 << 20);
  std::printf("download          %8.1f MiB/s\n", mib / ours_dl);
  std::printf("curl              %8.1f MiB/s\n", mib / curl_dl);

  // ---- open (decrypt to disk) ----
  base::SecretBytes key(32);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  fs::path sealed = dir / "model.owe";
  {
    base::Bytes out;
    out.reserve(kSize + kSize / artifact::kChunkSize * 16 + 64);
    artifact::BytesWriter w(out);
    artifact::MemoryReader r(base::AsBytes(data));
    if (!artifact::Encrypt(w, r, key.span())) Die("seal");
    if (!base::WriteFileAtomic(sealed, base::AsString(out), 0600)) Die("write sealed");
  }
  auto sealed_sum = artifact::HashFile(sealed);
  if (!sealed_sum) Die("hash sealed");
  artifact::Manifest m{"bench", sealed_sum->sha256, sealed_sum->size, true, sha};
  wire::Assignment a;
  a.Model = "bench";
  a.File = sealed.string();
  double ours_open = 1e100, raw = 1e100, check = 1e100, raw_hash = 1e100;
  fs::path raw_out = dir / "raw.out";
  for (int i = 0; i < kOpenRounds; ++i) {
    node::weights w(a, m, [&](std::stop_token) { return base::Result<base::SecretBytes>(key.Clone()); });
    double t = Seconds([&] {
      auto o = w.open({});
      if (!o) Die("open: " + o.error().message());
    });
    ours_open = std::min(ours_open, t);
    w.close();
    check = std::min(check, Seconds([&] { (void)artifact::HashFile(sealed); }));
    raw_hash = std::min(raw_hash, Seconds([&] { RawHash(sealed); }));
    t = Seconds([&] { RawDecrypt(sealed, raw_out, key.data()); });
    raw = std::min(raw, t);
    fs::remove(raw_out, ec);
  }
  std::printf("open              %8.1f MiB/s\n", mib / ours_open);
  std::printf("sha256, then aes256gcm+sha256 %8.1f MiB/s\n", mib / (raw_hash + raw));
  std::printf("decryption alone  %8.1f MiB/s\n", mib / (ours_open - check));
  std::printf("aes256gcm+sha256  %8.1f MiB/s\n", mib / raw);
  std::printf("(open includes the sealed file's SHA-256 check before the key request: %.3f s of %.3f s; raw %.3f s)\n",
              check, ours_open, raw_hash);
  fs::remove_all(dir, ec);
  std::printf("ratio download_vs_curl %.2f\n", curl_dl / ours_dl);
  std::printf("ratio hash_then_decrypt_vs_raw %.2f\n", (raw_hash + raw) / ours_open);
  std::printf("ratio decrypt_vs_aes256gcm %.2f\n", raw / (ours_open - check));
  return 0;
}
