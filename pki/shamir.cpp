/*
 * Shares a secret byte by byte over GF(2^8), where addition is XOR. In Split each byte becomes the
 * constant term of its own random polynomial of degree k-1, and share j collects the polynomials'
 * values at x = j. Combine parses the shares and interpolates every byte back at x = 0. Both rest
 * on gmul.
 */
#include "pki/shamir.h"

#include <openssl/rand.h>

#include <charconv>

#include "base/encoding.h"
#include "base/strings.h"
#include "net/ossl.h"

namespace pki {

using base::Err;

void Wipe(std::span<uint8_t> buffer) { base::SecureWipe(buffer.data(), buffer.size()); }

namespace {

// Shift-and-add product, folding each bit that leaves the top back in as 0x1b. gmul(0x80, 2): the
// shift empties a and the fold makes it 0x1b, which the next round adds to p.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    bool hi = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

// a^254 = a^-1 for a != 0.
uint8_t ginv(uint8_t a) {
  uint8_t result = 1, base = a;
  for (int e = 254; e; e >>= 1) {
    if (e & 1) result = gmul(result, base);
    base = gmul(base, base);
  }
  return result;
}

}  // namespace

base::Result<std::vector<std::string>> Split(std::span<const uint8_t> secret, int n, int k) {
  if (!(2 <= k && k <= n && n <= 255)) return Err("need 2 <= threshold <= shares <= 255");
  std::vector<base::Bytes> ys(static_cast<size_t>(n), base::Bytes(secret.size()));
  base::SecretBytes coeffs(static_cast<size_t>(k));  // wiped on every way out
  for (size_t pos = 0; pos < secret.size(); pos++) {
    coeffs[0] = secret[pos];
    // Fresh coefficients for each byte position; only the k-1 above the constant term are random.
    if (RAND_priv_bytes(coeffs.data() + 1, k - 1) != 1)
      return Err("random source: " + ossl::LastError());
    for (int j = 1; j <= n; j++) {
      uint8_t y = 0;
      // Horner's rule, highest coefficient first: for k = 3, ((c2*j)^c1)*j^c0. j starts at 1
      // because x = 0 would yield the secret byte itself.
      for (int c = k - 1; c >= 0; c--) y = gmul(y, static_cast<uint8_t>(j)) ^ coeffs[static_cast<size_t>(c)];
      ys[static_cast<size_t>(j - 1)][pos] = y;
    }
  }
  std::vector<std::string> out;
  out.reserve(ys.size());
  for (int j = 1; j <= n; j++) {
    auto& y = ys[static_cast<size_t>(j - 1)];
    out.push_back(base::StrCat(j, "-", base::HexEncode(y)));
    Wipe(y);
  }
  return out;
}

base::Result<base::SecretBytes> Combine(const std::vector<std::string>& shares) {
  if (shares.size() < 2) return Err("need at least 2 shares");
  std::vector<uint8_t> xs;
  std::vector<base::SecretBytes> ys;
  for (size_t p = 0; p < shares.size(); p++) {
    auto malformed = [&] { return Err(base::StrCat("share ", p + 1, " is malformed")); };
    std::string_view text = base::TrimSpace(shares[p]);
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) return malformed();
    std::string_view idx = text.substr(0, dash);
    int x = 0;
    auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), x);
    // The range check must precede the narrowing to uint8_t, where 256 would become 0.
    if (idx.empty() || ec != std::errc() || ptr != idx.data() + idx.size() || x < 1 || x > 255)
      return malformed();
    auto bytes = base::HexDecode(text.substr(dash + 1));
    if (!bytes) return malformed();
    base::SecretBytes y(*bytes);
    Wipe(*bytes);
    if (!ys.empty() && y.size() != ys[0].size()) return malformed();
    // Equal indexes would make den zero below, which has no inverse.
    for (uint8_t seen : xs)
      if (seen == x) return Err("duplicate share");
    xs.push_back(static_cast<uint8_t>(x));
    ys.push_back(std::move(y));
  }
  base::SecretBytes secret(ys[0].size());
  // Lagrange weights at x = 0. For indexes 1 and 2 they are 2/3 = 0xf7 and 1/3 = 0xf6.
  for (size_t j = 0; j < xs.size(); j++) {
    uint8_t num = 1, den = 1;
    for (size_t m = 0; m < xs.size(); m++) {
      if (m == j) continue;
      num = gmul(num, xs[m]);
      den = gmul(den, xs[m] ^ xs[j]);
    }
    uint8_t weight = gmul(num, ginv(den));
    for (size_t pos = 0; pos < secret.size(); pos++) secret[pos] ^= gmul(weight, ys[j][pos]);
  }
  return secret;
}

}  // namespace pki
