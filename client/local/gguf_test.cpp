/*
 * Checks ggufInteger against GGUF headers assembled in memory, written one after another to the
 * same scratch file and read back. Good headers must give the value of the key that ends in the
 * suffix; damaged, foreign or too old ones must give nothing rather than a wrong number. A missing
 * file and a folder are tried last.
 */
#include "client/local/gguf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "testing/kit/scratch.h"

namespace velmor {
namespace {

// A little-endian GGUF header built by hand.
struct Header {
  std::string bytes;
  // Copies v as it lies in memory, so the template argument fixes the width of the field, and the
  // bytes are little-endian only on a little-endian host.
  template <typename T>
  Header& put(T v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  // A GGUF string is a 64-bit length and then the bytes, with no terminator.
  Header& str(const std::string& s) {
    put<uint64_t>(s.size());
    bytes += s;
    return *this;
  }
};

Header start(uint32_t version, uint64_t kvs) {
  Header h;
  h.bytes = "GGUF";
  h.put<uint32_t>(version).put<uint64_t>(3).put<uint64_t>(kvs);
  return h;
}

TEST(GGUF, FindsAnIntegerPastOtherValues) {
  ::testkit::Scratch tmp;
  // Before the key: a string, a float, a string array (like the tokenizer's) and a
  // number array.
  Header full = start(3, 5);
  full.str("general.architecture").put<uint32_t>(8).str("bert");
  full.str("general.x").put<uint32_t>(6).put<float>(1.5f);
  // An array is its element type, its count and then the bare elements: here type 8 (strings), two
  // of them, each with its own length.
  full.str("tokenizer.ggml.tokens").put<uint32_t>(9).put<uint32_t>(8).put<uint64_t>(2).str("a").str("bc");
  full.str("tokenizer.scores").put<uint32_t>(9).put<uint32_t>(6).put<uint64_t>(2).put<float>(0).put<float>(1);
  full.str("bert.pooling_type").put<uint32_t>(4).put<uint32_t>(2);
  Header v2 = start(2, 1);
  v2.str("llama.pooling_type").put<uint32_t>(5).put<int32_t>(-1);
  Header none = start(3, 1);
  none.str("general.name").put<uint32_t>(8).str("tiny");
  Header wrong_type = start(3, 1);
  wrong_type.str("x.pooling_type").put<uint32_t>(8).str("mean");
  Header cut = start(3, 2);
  // The length promises 1000 bytes and only 5 follow.
  cut.str("general.name").put<uint32_t>(8).put<uint64_t>(1000).bytes += "short";
  Header huge_key = start(3, 1);
  huge_key.put<uint64_t>(uint64_t{1} << 40);
  Header bad_type = start(3, 2);
  // Type 99 has no known size, so the good key behind it cannot be reached.
  bad_type.str("a").put<uint32_t>(99).str("x.pooling_type").put<uint32_t>(4).put<uint32_t>(1);
  Header old = start(1, 1);
  old.str("x.pooling_type").put<uint32_t>(4).put<uint32_t>(1);
  const struct {
    std::string what, bytes;
    std::optional<int64_t> want;
  } cases[] = {
      {"after other values", full.bytes, 2},
      {"version 2, signed", v2.bytes, -1},
      {"no such key", none.bytes, std::nullopt},
      {"not an integer", wrong_type.bytes, std::nullopt},
      {"cut short", cut.bytes, std::nullopt},
      {"a key too long", huge_key.bytes, std::nullopt},
      {"an unknown type", bad_type.bytes, std::nullopt},
      {"version 1", old.bytes, std::nullopt},
      {"not GGUF", "GGML and then some", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = tmp / "m.gguf";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(ggufInteger(p, ".pooling_type"), c.want) << c.what;
  }
  EXPECT_EQ(ggufInteger(tmp / "missing.gguf", ".pooling_type"), std::nullopt);
  EXPECT_EQ(ggufInteger(tmp.path(), ".pooling_type"), std::nullopt) << "a folder";
}

}  // namespace
}  // namespace velmor
