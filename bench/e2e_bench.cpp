// End-to-end encryption benchmark: response-frame sealing against raw AES-128-GCM,
// OpenRequest per KEM, and ML-KEM-768 against one X25519 derivation, all in one run.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/mlkem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds per call of `fn`, repeated for about 0.1 s.
double Once(const std::function<void()>& fn) {
  long n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    // The clock is read once per 16 calls, which keeps its cost small beside a short fn. At least
    // one batch runs, so n is not zero in the division.
    for (int i = 0; i < 16; ++i) fn();
    n += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.1);
  return elapsed / static_cast<double>(n);
}

// Best of seven runs. A figure and its reference are measured in alternating runs, so
// that other load on the machine affects both alike.
double Measure(const std::function<void()>& fn) {
  double best = 1e30;
  // Other load can only add time, so the smallest run is the closest to the true cost. Seven runs
  // take at least 0.7 s.
  for (int run = 0; run < 7; ++run) best = std::min(best, Once(fn));
  return best;
}
// Each minimum is kept on its own, so the two results may come from different rounds.
std::pair<double, double> MeasurePair(const std::function<void()>& a, const std::function<void()>& b) {
  double best_a = 1e30, best_b = 1e30;
  for (int run = 0; run < 7; ++run) {
    best_a = std::min(best_a, Once(a));
    best_b = std::min(best_b, Once(b));
  }
  return {best_a, best_b};
}

// With bytes at 0 the throughput column is left out. 16384 bytes in 4 us print as 4096.0 MB/s.
void Line(const char* name, double sec, double bytes = 0) {
  if (bytes > 0) {
    std::printf("%-34s %10.2f us  %8.1f MB/s\n", name, sec * 1e6, bytes / sec / 1e6);
  } else {
    std::printf("%-34s %10.2f us\n", name, sec * 1e6);
  }
}

}  // namespace

int main() {
  constexpr size_t kFrame = 16 * 1024;
  std::vector<uint8_t> chunk(kFrame, 0x5a);

  // Raw AES-128-GCM through OpenSSL: key set once, IV, one AAD byte, tag per frame.
  uint8_t key[16], iv[12];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(raw, EVP_aes_128_gcm(), key, nullptr, nullptr);
  // Leaves 5 bytes before the ciphertext and 16 after it for the tag.
  std::vector<uint8_t> out(kFrame + 21);
  uint64_t counter = 0;
  auto raw_seal = [&] {
    iv[11] = static_cast<uint8_t>(++counter);
    int len = 0;
    uint8_t flag = 0;
    // With cipher and key null, the context keeps those set above and takes only the new IV, so
    // key setup stays out of the timing.
    EVP_EncryptInit_ex(raw, nullptr, nullptr, nullptr, iv);
    // A null output buffer makes OpenSSL treat the input as additional authenticated data.
    EVP_EncryptUpdate(raw, nullptr, &len, &flag, 1);
    EVP_EncryptUpdate(raw, out.data() + 5, &len, chunk.data(), static_cast<int>(chunk.size()));
    // GCM writes no bytes here, but the tag can be read only after this call; the next line stores
    // it at that place.
    EVP_EncryptFinal_ex(raw, out.data() + 5 + kFrame, &len);
    EVP_CIPHER_CTX_ctrl(raw, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 5 + kFrame);
  };

  // Our sealer on a real request's keys.
  auto kp = e2e::GenerateKey(e2e::kKemX25519);
  auto xkp = e2e::GenerateKey(e2e::kKemXWing);
  if (!kp || !xkp) return 1;
  std::vector<uint8_t> body(512, 'r');
  auto req = e2e::SealRequest(kp->public_key, "ref", "model", "/v1/chat/completions", body);
  auto xreq = e2e::SealRequest(xkp->public_key, "ref", "model", "/v1/chat/completions", body);
  if (!req || !xreq) return 1;
  auto opened = kp->private_key.OpenRequest("model", "/v1/chat/completions", req->envelope);
  if (!opened) return 1;
  // Adds up output sizes and decides the exit status, so the results of the timed calls are used.
  size_t sink = 0;
  auto [raw_sec, seal_sec] = MeasurePair(raw_seal, [&] {
    auto frame = opened->sealer.Seal(chunk, false);
    sink += frame->size();
  });
  // raw_seal uses this context and must not be called after this.
  EVP_CIPHER_CTX_free(raw);

  double open_x = Measure([&] {
    auto o = kp->private_key.OpenRequest("model", "/v1/chat/completions", req->envelope);
    sink += o->plaintext.size();
  });
  double open_xw = Measure([&] {
    auto o = xkp->private_key.OpenRequest("model", "/v1/chat/completions", xreq->envelope);
    sink += o->plaintext.size();
  });

  // ML-KEM-768 against one X25519 derivation.
  uint8_t d[32], z[32], m[32];
  RAND_bytes(d, 32);
  RAND_bytes(z, 32);
  RAND_bytes(m, 32);
  std::vector<uint8_t> ek(e2e::mlkem::kEncapsKeySize), ct(e2e::mlkem::kCiphertextSize), ss(32);
  // The figure covers both generating the key and writing out its encapsulation key.
  double keygen = Measure([&] {
    auto k = e2e::mlkem::DecapsKey::Generate(d, z);
    k.EncapsKey(std::span<uint8_t, e2e::mlkem::kEncapsKeySize>(ek.data(), ek.size()));
  });
  // The key in the timed lambda was local to it, so one is made here for the decapsulation runs,
  // with its matching ek.
  auto dk = e2e::mlkem::DecapsKey::Generate(d, z);
  dk.EncapsKey(std::span<uint8_t, e2e::mlkem::kEncapsKeySize>(ek.data(), ek.size()));
  // Must run before the decapsulation measurement, which reads the ciphertext that the last call
  // leaves in ct.
  double encaps = Measure([&] {
    e2e::mlkem::Encaps(ek, m, std::span<uint8_t, e2e::mlkem::kCiphertextSize>(ct.data(), ct.size()),
                       std::span<uint8_t, 32>(ss.data(), 32));
  });

  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  // Measured as a pair because their ratio is printed. The X25519 side includes creating the
  // context and setting the peer key.
  auto [decaps, x25519] = MeasurePair([&] { dk.Decaps(ct, std::span<uint8_t, 32>(ss.data(), 32)); }, [&] {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
    // Set again for each call, because derive reads it as the buffer size and overwrites it with
    // the length written.
    size_t len = 32;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, b);
    EVP_PKEY_derive(c, ss.data(), &len);
    EVP_PKEY_CTX_free(c);
  });
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);

  Line("aes128gcm_raw_16KiB", raw_sec, kFrame);
  Line("frame_seal_16KiB", seal_sec, kFrame);
  Line("open_request_x25519", open_x);
  Line("open_request_xwing", open_xw);
  Line("mlkem768_keygen", keygen);
  Line("mlkem768_encaps", encaps);
  Line("mlkem768_decaps", decaps);
  Line("x25519_derive", x25519);
  // Raw time over sealing time, so higher is better: 4 us against 5 us gives 0.800. The next ratio
  // has the reference below the line, so there lower is better.
  std::printf("ratio frame_seal_vs_aes128gcm %.3f\n", raw_sec / seal_sec);
  std::printf("ratio mlkem768_decaps_vs_x25519 %.3f\n", decaps / x25519);
  return sink == 0 ? 1 : 0;
}
