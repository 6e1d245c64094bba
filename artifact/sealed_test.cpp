/*
 * Seals and opens weight files held in memory, checking round trips, sizes and damaged input. Seal
 * and Open both go through Run, which picks the reader and writer so that the same bytes can take
 * each of the three data paths. Damage to the sealed bytes must give the one message kCorrupt,
 * while a bad key length or a failing reader or writer must keep its own message. Small chunk
 * sizes reach the multi-chunk cases without megabytes of data.
 */
#include "artifact/sealed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace artifact {
namespace {

base::Bytes Key(uint8_t fill) { return base::Bytes(32, fill); }

// Byte i is (i * 131 + 7) mod 256, so the data starts 7, 138, 13. A shorter Plain is a prefix of a
// longer one, which the lent-space test relies on.
base::Bytes Plain(size_t n) {
  base::Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
  return p;
}

// A reader without a memory view that hands out at most 1000 bytes per call, as a pipe
// or socket would.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::span<const uint8_t> data) : inner_(data) {}
  // View is not overridden and returns nullopt, so chunks must be gathered through Read; 4 MiB
  // takes at least 4195 calls.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return inner_.Read(buf.first(std::min<size_t>(buf.size(), 1000)));
  }

 private:
  MemoryReader inner_;
};

// The three ways data reaches the cipher: a memory view into a copying writer, a
// trickling reader into a copying writer, a memory view into lent space.
enum class IO { kViewCopy, kTrickleCopy, kViewLend };
constexpr IO kIOs[] = {IO::kViewCopy, IO::kTrickleCopy, IO::kViewLend};

base::Result<base::Bytes> Run(bool seal, const base::Bytes& in, const base::Bytes& key, IO io,
                              uint32_t chunk = kChunkSize) {
  MemoryReader mem(in);
  TrickleReader trickle(in);
  Reader& r = io == IO::kTrickleCopy ? static_cast<Reader&>(trickle) : mem;
  base::Bytes out;
  if (io == IO::kViewLend) {
    // SpanWriter cannot grow, so the space must hold the header and every tag. Sealing 8 MiB in 4
    // MiB chunks adds 15 + 2 * 16 = 47 bytes, which fits; 1000 bytes in 1-byte chunks would add
    // 16015 and fail.
    out.resize(in.size() + 64 + in.size() / 32);
    SpanWriter w(out);
    auto st = seal ? detail::EncryptChunked(w, r, key, chunk) : Decrypt(w, r, key);
    out.resize(w.size());
    if (!st) return base::Err(st.error());
    return out;
  }
  BytesWriter w(out);
  BASE_TRY(seal ? detail::EncryptChunked(w, r, key, chunk) : Decrypt(w, r, key));
  return out;
}

base::Bytes Seal(const base::Bytes& plain, const base::Bytes& key, uint32_t chunk = kChunkSize,
                 IO io = IO::kViewCopy) {
  auto r = Run(true, plain, key, io, chunk);
  // ASSERT cannot be used in a function that returns a value, so a failed seal is recorded and
  // yields an empty buffer.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(base::Bytes{});
}

base::Result<base::Bytes> Open(const base::Bytes& sealed, const base::Bytes& key, IO io = IO::kViewCopy) {
  return Run(false, sealed, key, io);
}

TEST(SealedTest, SizesAndRoundTrip) {
  // The sealed size is the header plus the plaintext plus 16 per chunk. Empty input still makes
  // one chunk, a bare tag: 15 + 0 + 16 = 31. Exactly two chunks of plaintext must not produce an
  // empty third.
  struct Case {
    size_t plain;
    size_t sealed;
  } cases[] = {
      {0, 31},
      {1, kHeaderSize + 1 + 16},
      {kChunkSize, kHeaderSize + kChunkSize + 16},
      {kChunkSize + 1, kHeaderSize + kChunkSize + 16 + 1 + 16},
      {2 * kChunkSize, kHeaderSize + 2 * (kChunkSize + 16)},
  };
  base::Bytes key = Key(1);
  for (const auto& c : cases) {
    for (IO seal_io : kIOs) {
      for (IO open_io : kIOs) {
        SCOPED_TRACE(testing::Message() << c.plain << " bytes, io " << int(seal_io) << "/" << int(open_io));
        base::Bytes plain = Plain(c.plain);
        base::Bytes sealed = Seal(plain, key, kChunkSize, seal_io);
        ASSERT_EQ(sealed.size(), c.sealed);
        EXPECT_EQ(0, std::memcmp(sealed.data(), "OWE1\x00\x40\x00\x00", 8));
        auto back = Open(sealed, key, open_io);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, plain);
      }
    }
  }
}

TEST(SealedTest, ChunkMarkedLast) {
  // A plaintext of exactly one chunk is one chunk whose nonce carries the last flag:
  // opening it as a non-last chunk must fail, so a reader that appended a second
  // chunk's worth of data would be caught.
  base::Bytes key = Key(2);
  base::Bytes sealed = Seal(Plain(kChunkSize), key);
  base::Bytes two = Seal(Plain(kChunkSize + 1), key);
  // Cutting the two-chunk file after its first chunk leaves a chunk sealed as not last.
  two.resize(kHeaderSize + kChunkSize + 16);
  // The cut file is as long as a genuine one-chunk file, so its length gives nothing away; only
  // the flag byte in the nonce makes the tag fail.
  auto r = Open(two, key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kCorrupt);
  EXPECT_TRUE(Open(sealed, key).has_value());
}

TEST(SealedTest, OtherChunkSizesRead) {
  base::Bytes key = Key(3);
  base::Bytes plain = Plain(1000);
  // Open learns the size from the header alone. For 1000 bytes, 7 gives 142 full chunks and a last
  // one of 6 bytes, 999 leaves one byte over, 1000 fits exactly and larger sizes give one short
  // chunk.
  for (uint32_t chunk : {1u, 7u, 999u, 1000u, 1001u, kMaxChunkSize}) {
    SCOPED_TRACE(chunk);
    auto back = Open(Seal(plain, key, chunk), key);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SealedTest, TamperingIsCorrupt) {
  base::Bytes key = Key(4);
  // Small chunks so the table can reach every region cheaply: 3 chunks of 64, 64, 10 bytes.
  const uint32_t chunk = 64;
  base::Bytes good = Seal(Plain(138), key, chunk);
  // The chunks start at 15, 95 and 175, and the file ends at 175 + 26 = 201.
  const size_t c0 = kHeaderSize, c1 = c0 + chunk + 16, c2 = c1 + chunk + 16;
  ASSERT_EQ(good.size(), c2 + 10 + 16);

  // Flipping the low bit of b[7] turns chunk size 64 into 65, which is still in range, so a range
  // check alone would not catch it. Cutting at c2 leaves two intact chunks, neither of them sealed
  // as last.
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> edit;
  } cases[] = {
      {"magic", [](base::Bytes& b) { b[0] ^= 1; }},
      {"chunk size field", [](base::Bytes& b) { b[7] ^= 1; }},
      {"nonce prefix", [](base::Bytes& b) { b[10] ^= 0x80; }},
      {"first chunk body", [&](base::Bytes& b) { b[c0 + 3] ^= 1; }},
      {"first chunk tag", [&](base::Bytes& b) { b[c1 - 1] ^= 1; }},
      {"middle chunk", [&](base::Bytes& b) { b[c1 + 10] ^= 1; }},
      {"last chunk", [&](base::Bytes& b) { b[c2] ^= 1; }},
      {"last tag", [](base::Bytes& b) { b.back() ^= 1; }},
      {"cut at chunk boundary", [&](base::Bytes& b) { b.resize(c2); }},
      {"cut inside chunk", [&](base::Bytes& b) { b.resize(c1 + 5); }},
      {"cut inside header", [](base::Bytes& b) { b.resize(10); }},
      {"header only", [](base::Bytes& b) { b.resize(kHeaderSize); }},
      {"empty", [](base::Bytes& b) { b.clear(); }},
      {"trailing byte", [](base::Bytes& b) { b.push_back(0); }},
      {"trailing chunk", [&](base::Bytes& b) { b.insert(b.end(), good.begin() + c1, good.begin() + c2); }},
      {"chunks swapped",
       [&](base::Bytes& b) {
         // Both ranges are 80 bytes, so the chunks stay whole and fail only because their nonces
         // hold another index.
         std::swap_ranges(b.begin() + c0, b.begin() + c1, b.begin() + c1);
       }},
      {"chunk size 0", [](base::Bytes& b) { b[4] = b[5] = b[6] = b[7] = 0; }},
      {"chunk size 64 MiB + 1", [](base::Bytes& b) { b[4] = 0x04, b[5] = 0, b[6] = 0, b[7] = 1; }},
  };
  for (const auto& c : cases) {
    for (IO io : kIOs) {
      SCOPED_TRACE(testing::Message() << c.name << ", io " << int(io));
      base::Bytes bad = good;
      c.edit(bad);
      auto r = Open(bad, key, io);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), kCorrupt);
    }
  }
  // A wrong key cannot be told from damage, since either way the tag does not match.
  auto wrong = Open(good, Key(5));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), kCorrupt);
}

// Decrypting into lent memory leaves nothing of a chunk that did not authenticate.
TEST(SealedTest, LentSpaceHoldsOnlyAuthenticatedPlaintext) {
  base::Bytes key = Key(7);
  const uint32_t chunk = 64;
  base::Bytes sealed = Seal(Plain(100), key, chunk);
  sealed.back() ^= 1;  // second chunk fails
  // The 0xAA fill tells cleared space from space never touched: the 36 zeros expected after the
  // first chunk must have been written by Decrypt.
  base::Bytes out(200, 0xAA);
  MemoryReader r(sealed);
  SpanWriter w(out);
  auto st = Decrypt(w, r, key);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(w.size(), 64u);
  EXPECT_EQ(base::Bytes(out.begin(), out.begin() + 64), base::Bytes(Plain(64)));
  EXPECT_EQ(base::Bytes(out.begin() + 64, out.begin() + 100), base::Bytes(36, 0));
}

TEST(SealedTest, FreshNoncePrefixPerFile) {
  base::Bytes key = Key(6);
  base::Bytes a = Seal(Plain(10), key), b = Seal(Plain(10), key);
  // Bytes 8 to 14 are the nonce prefix. Repeating it under one key would repeat GCM nonces, which
  // breaks the cipher's guarantees.
  EXPECT_NE(base::Bytes(a.begin() + 8, a.begin() + 15), base::Bytes(b.begin() + 8, b.begin() + 15));
  EXPECT_NE(a, b);
}

TEST(SealedTest, KeyLengthAndErrorsPassThrough) {
  base::Bytes plain = Plain(10), out;
  MemoryReader r(plain);
  BytesWriter w(out);
  auto e = Encrypt(w, r, base::Bytes(31, 1));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "key must be 32 bytes");
  auto d = Decrypt(w, r, base::Bytes(33, 1));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "key must be 32 bytes");

  struct FailingWriter : Writer {
    base::Status Write(std::span<const uint8_t>) override { return base::Err("disk full"); }
  } fw;
  MemoryReader r2(plain);
  // The writer's own error must come through unchanged, so a full disk is not reported as
  // corruption.
  auto we = Encrypt(fw, r2, Key(1));
  ASSERT_FALSE(we.has_value());
  EXPECT_EQ(we.error().message(), "disk full");

  struct FailingReader : Reader {
    base::Result<size_t> Read(std::span<uint8_t>) override { return base::Err("io error"); }
  } fr;
  auto re = Encrypt(w, fr, Key(1));
  ASSERT_FALSE(re.has_value());
  EXPECT_EQ(re.error().message(), "io error");
}

TEST(SealedTest, ChunkNonceLayout) {
  const uint8_t prefix[7] = {1, 2, 3, 4, 5, 6, 7};
  uint8_t n[12];
  // Four different index bytes make a wrong byte order visible; the final 1 is the last-chunk
  // flag.
  detail::ChunkNonce(prefix, 0x01020304, true, n);
  const uint8_t want[12] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 1};
  EXPECT_EQ(0, std::memcmp(n, want, 12));
}

}  // namespace
}  // namespace artifact
