/*
 * Drives HashingReader with a source that returns short reads and can fail part-way, then compares
 * the bytes passed on, their count and their SHA-256 with known values.
 */
#include "artifact/hashing.h"

#include <gtest/gtest.h>

#include <string>

namespace artifact {
namespace {

// Hands out at most `step` bytes per call, then fails once `fail_after` bytes are gone.
class StepReader : public Reader {
 public:
  // The default limit of SIZE_MAX means the reader does not fail in practice.
  StepReader(std::span<const uint8_t> data, size_t step, size_t fail_after = SIZE_MAX)
      : inner_(data), step_(step), fail_after_(fail_after) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The limit is tested before reading, so one call may overshoot it by up to step - 1 bytes.
    // With step 3 and limit 3, the first call gives 3 bytes and the second fails.
    if (given_ >= fail_after_) return base::Err("read: input/output error");
    size_t n = BASE_TRY(inner_.Read(buf.first(std::min(buf.size(), step_))));
    given_ += n;
    return n;
  }

 private:
  MemoryReader inner_;
  size_t step_, fail_after_, given_ = 0;
};

TEST(SealHashingReader, DigestsExactlyTheBytesHandedOut) {
  struct Case {
    std::string data;
    size_t step;
    std::string want;
  };
  const std::string million(1000000, 'a');
  // A step of 4093 is no multiple of SHA-256's 64-byte block, so updates straddle blocks: a
  // million bytes arrive as 244 full reads and one of 1308.
  const Case cases[] = {
      {"", 7, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, 4093, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    StepReader inner(base::AsBytes(c.data), c.step);
    HashingReader r(inner);
    std::string out;
    uint8_t buf[10000];
    for (;;) {
      auto n = r.Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      // Zero bytes is the end of input, not an error.
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(out, c.data);
    auto sum = r.Sum();
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->sha256, c.want);
    EXPECT_EQ(sum->size, static_cast<int64_t>(c.data.size()));
    // Asking again gives the same answer.
    EXPECT_EQ(r.Sum()->sha256, c.want);
  }
}

TEST(SealHashingReader, PassesReadErrorsOnAndCountsOnlyWhatArrived) {
  const std::string data = "abcdef";
  StepReader inner(base::AsBytes(data), 3, 3);
  HashingReader r(inner);
  uint8_t buf[16];
  ASSERT_EQ(r.Read(buf).value_or(0), 3u);
  auto second = r.Read(buf);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "read: input/output error");
  auto sum = r.Sum();
  ASSERT_TRUE(sum.has_value());
  // The failed second read added nothing: the digest is that of "abc" alone.
  EXPECT_EQ(sum->size, 3);
  EXPECT_EQ(sum->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace artifact
