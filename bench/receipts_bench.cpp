// Throughput of the receipt and sealed-model hot paths, each beside a reference measured
// in the same run on the same data:
//   - sealing and opening ".owe" files vs raw AES-256-GCM over the same 4 MiB chunks;
//   - spool sets, and sets each followed by its delete, vs plain write(2) of the same lines
//     to a file (for information: the spool keeps its values in memory and appends lines);
//   - receipts signed (canonical bytes + Ed25519) vs raw Ed25519 signing.
// Sealed files go from memory into memory (the writer lends its space, as a mapped
// or preallocated output does). Each figure is the best of several rounds. The last lines give the ratios of the goals.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "artifact/sealed.h"
#include "base/files.h"
#include "base/strings.h"
#include "receipt/receipt.h"
#include "receipt/spool/spool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double BestSeconds(int rounds, const std::function<void()>& fn) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "receipts_bench: %s\n", what.c_str());
  std::exit(1);
}

// Raw AES-256-GCM over the same chunking: one nonce, the 15-byte AAD and a tag per chunk.
void RawGCM(bool encrypt, const uint8_t* key, const uint8_t* in, size_t n, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (encrypt) EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  else EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  uint8_t nonce[12] = {0}, aad[15] = {0}, tag[16] = {0};
  int len = 0;
  for (size_t off = 0; off < n; off += artifact::kChunkSize) {
    int c = static_cast<int>(std::min<size_t>(artifact::kChunkSize, n - off));
    nonce[10]++;
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, nullptr, &len, aad, 15);
      EVP_EncryptUpdate(ctx, out + off, &len, in + off, c);
      EVP_EncryptFinal_ex(ctx, tag, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(ctx, nullptr, &len, aad, 15);
      EVP_DecryptUpdate(ctx, out + off, &len, in + off, c);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      EVP_DecryptFinal_ex(ctx, tag, &len);  // fails (wrong tag); the work is the same
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

receipt::Attestation SampleAttestation(const base::Bytes& key, int i) {
  receipt::Receipt r = receipt::Observe(base::StrCat("req-", i, "-3f2a9c"), base::Time::FromUnix(1700000000 + i),
                                        "llama-3.1-8b-instruct-q4", "llama.cpp", "internal",
                                        "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                                        "{\"messages\":[]}", "{\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":380}}");
  r.tenant = "acme-corp";
  auto a = receipt::Attest(key, r);
  if (!a) Die(a.error().message());
  return *a;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / base::StrCat("receipts_bench_", ::getpid());
  fs::create_directories(dir);

  // ---- sealed model files ----
  const size_t kPlain = size_t{256} << 20;
  base::Bytes plain(kPlain), key(32);
  RAND_bytes(plain.data(), static_cast<int>(plain.size()));
  RAND_bytes(key.data(), 32);
  const size_t chunks = (kPlain + artifact::kChunkSize - 1) / artifact::kChunkSize;
  base::Bytes sealed(artifact::kHeaderSize + kPlain + chunks * 16), raw_out(kPlain), opened(kPlain);
  const int rounds = 5;

  double t_seal = BestSeconds(rounds, [&] {
    artifact::MemoryReader r(plain);
    artifact::SpanWriter w(sealed);
    if (auto st = artifact::Encrypt(w, r, key); !st) Die(st.error().message());
  });
  double t_raw_seal = BestSeconds(rounds, [&] { RawGCM(true, key.data(), plain.data(), kPlain, raw_out.data()); });
  double t_open = BestSeconds(rounds, [&] {
    artifact::MemoryReader r(sealed);
    artifact::SpanWriter w(opened);
    if (auto st = artifact::Decrypt(w, r, key); !st) Die(st.error().message());
  });
  double t_raw_open = BestSeconds(rounds, [&] { RawGCM(false, key.data(), raw_out.data(), kPlain, opened.data()); });
  if (opened != plain) Die("opened output differs");
  const double mib = static_cast<double>(kPlain) / (1 << 20);
  std::printf("owe seal            %9.1f MiB/s   raw aes-256-gcm %9.1f MiB/s\n", mib / t_seal, mib / t_raw_seal);
  std::printf("owe open            %9.1f MiB/s   raw aes-256-gcm %9.1f MiB/s\n", mib / t_open, mib / t_raw_open);

  // ---- spool appends ----
  base::Bytes node_key(64);
  RAND_bytes(node_key.data(), 32);
  {
    // Derive the public half so the attestations are genuine.
    EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, node_key.data(), 32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pk, node_key.data() + 32, &n);
    EVP_PKEY_free(pk);
  }
  // Each change spools an attestation that was just made (hot in cache, as in the
  // submitter): a small pool of distinct attestations, unique request IDs as keys. The
  // reference writes exactly the lines the spool writes.
  const int kAppends = 100000;
  std::vector<receipt::Attestation> atts;
  for (int i = 0; i < 64; ++i) atts.push_back(SampleAttestation(node_key, i));
  std::vector<std::string> keys, lines;
  keys.reserve(kAppends);
  lines.reserve(kAppends);
  for (int i = 0; i < kAppends; ++i) {
    keys.push_back(base::StrCat("req-", i, "-3f2a9c"));
    spool::Line<receipt::Attestation> l{"set", keys.back(), atts[i % 64]};
    lines.push_back(*base::json::Encode(l) + "\n");
  }

  std::vector<std::string> del_lines;
  del_lines.reserve(kAppends);
  for (int i = 0; i < kAppends; ++i)
    del_lines.push_back(*base::json::Encode(spool::Line<receipt::Attestation>{"del", keys[i], std::nullopt}) + "\n");

  // Best time of plain write(2) of the given lines, one call each.
  auto time_writes = [&](const std::vector<const std::string*>& ls) {
    double best = 1e100;
    for (int round = 0; round < 5; ++round) {
      fs::remove(dir / "w.lines");
      int fd = ::open((dir / "w.lines").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) Die("open");
      auto t0 = Clock::now();
      for (const std::string* l : ls)
        if (::write(fd, l->data(), l->size()) != static_cast<ssize_t>(l->size())) Die("write");
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
      ::close(fd);
    }
    return best;
  };
  // Best time of the spool making the changes; with_delete deletes each key after its set.
  auto time_spool = [&](bool with_delete) {
    double best = 1e100;
    for (int round = 0; round < 5; ++round) {
      fs::remove(dir / "a.spool");
      auto o = spool::Spool<receipt::Attestation>::Open(dir / "a.spool");
      if (!o) Die(o.error().message());
      auto t0 = Clock::now();
      for (int i = 0; i < kAppends; ++i) {
        if (auto st = o->spool->Set(keys[i], atts[i % 64]); !st) Die(st.error().message());
        if (with_delete)
          if (auto st = o->spool->Delete(keys[i]); !st) Die(st.error().message());
      }
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
      if (o->spool->Len() != (with_delete ? 0u : static_cast<size_t>(kAppends))) Die("spool lost entries");
      if (round == 0 && !with_delete) {
        auto written = base::ReadFile(dir / "a.spool", size_t{1} << 30);
        std::string want;
        for (const auto& l : lines) want += l;
        if (!written || *written != want) Die("spool lines differ from the reference lines");
      }
    }
    return best;
  };
  std::vector<const std::string*> set_refs, set_del_refs;
  for (int i = 0; i < kAppends; ++i) {
    set_refs.push_back(&lines[i]);
    set_del_refs.push_back(&lines[i]);
    set_del_refs.push_back(&del_lines[i]);
  }
  const double t_set = time_spool(false), t_set_write = time_writes(set_refs);
  const double t_set_del = time_spool(true), t_set_del_write = time_writes(set_del_refs);
  std::printf("spool set           %9.0f /s       plain write(2)  %9.0f lines/s  (%zu-byte lines)\n",
              kAppends / t_set, kAppends / t_set_write, lines[0].size());
  std::printf("spool set+delete    %9.0f pairs/s  plain write(2)  %9.0f pairs/s  (compactions included)\n",
              kAppends / t_set_del, kAppends / t_set_del_write);

  // ---- receipt signing ----
  const int kSigns = 20000;
  receipt::Receipt r = atts[0].receipt;
  std::string msg = *r.Canonical();
  double t_attest = BestSeconds(3, [&] {
    for (int i = 0; i < kSigns; ++i)
      if (!receipt::Attest(node_key, r)) Die("attest");
  });
  double t_ed = BestSeconds(3, [&] {
    EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, node_key.data(), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint8_t sig[64];
    for (int i = 0; i < kSigns; ++i) {
      size_t n = sizeof sig;
      EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pk);
      EVP_DigestSign(md, sig, &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pk);
  });
  std::printf("receipts signed     %9.0f /s       raw ed25519     %9.0f /s\n", kSigns / t_attest, kSigns / t_ed);

  fs::remove_all(dir);
  std::printf("owe open vs raw aes-256-gcm %.2f, receipts signed vs raw ed25519 %.2f\n", t_raw_open / t_open,
              t_ed / t_attest);
  std::printf("ratio owe_seal_vs_aes256gcm %.2f\n", t_raw_seal / t_seal);
  return 0;
}
