/*
 * Checks wrapping against its own inverse, the exact error text of each refusal, and the
 * rebuilding of a master key from shares. The keys are fixed fill bytes except for one generated
 * data key, so failures can be reproduced by hand.
 */
#include "artifact/dek.h"

#include <gtest/gtest.h>

#include "artifact/sealed.h"

namespace artifact {
namespace {

TEST(DEKTest, WrapAndUnwrap) {
  base::Bytes master(32, 9);
  auto dek = NewDEK();
  ASSERT_TRUE(dek.has_value());
  ASSERT_EQ(dek->size(), 32u);
  auto wrapped = WrapDEK(master, dek->span(), "llama-8b");
  ASSERT_TRUE(wrapped.has_value());
  // 12 bytes of nonce, 32 of ciphertext and 16 of tag.
  EXPECT_EQ(wrapped->size(), 60u);
  auto back = UnwrapDEK(master, *wrapped, "llama-8b");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Equals(dek->span()));

  // Nonces are fresh: the same key wraps differently each time.
  auto again = WrapDEK(master, dek->span(), "llama-8b");
  // Fails if the nonce were constant, since GCM output is otherwise fully determined by its
  // inputs.
  EXPECT_NE(*again, *wrapped);
}

TEST(DEKTest, UnwrapRefusals) {
  base::Bytes master(32, 9);
  base::Bytes dek(32, 1);
  base::Bytes wrapped = *WrapDEK(master, dek, "a<b");
  base::Bytes flipped = wrapped;
  // Byte 20 lies inside the ciphertext (12 to 43), so the length checks pass and only the tag
  // comparison can notice the change.
  flipped[20] ^= 1;
  // Eleven bytes is one short of a nonce and gets the general corruption text instead of the model
  // message. The name "a<b" must appear in the message with its "<" unescaped.
  struct Case {
    const char* name;
    base::Bytes master, wrapped;
    std::string model, want;
  } cases[] = {
      {"other model", master, wrapped, "other", "wrapped key does not open for model \"other\""},
      {"other master", base::Bytes(32, 8), wrapped, "a<b", "wrapped key does not open for model \"a<b\""},
      {"tampered", master, flipped, "a<b", "wrapped key does not open for model \"a<b\""},
      {"11 bytes", master, base::Bytes(wrapped.begin(), wrapped.begin() + 11), "a<b", std::string(kCorrupt)},
      {"31-byte master", base::Bytes(31, 9), wrapped, "a<b", "key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnwrapDEK(c.master, c.wrapped, c.model);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Either key of any other length than 32 bytes is refused when wrapping.
  struct WrapCase {
    const char* name;
    base::Bytes master, dek;
  } wraps[] = {
      {"31-byte master", base::Bytes(31, 9), dek},
      {"33-byte master", base::Bytes(33, 9), dek},
      {"empty data key", master, {}},
      {"16-byte data key", master, base::Bytes(16, 1)},
      {"31-byte data key", master, base::Bytes(31, 1)},
      {"33-byte data key", master, base::Bytes(33, 1)},
      {"64-byte data key", master, base::Bytes(64, 1)},
  };
  for (const auto& c : wraps) {
    SCOPED_TRACE(c.name);
    auto w = WrapDEK(c.master, c.dek, "m");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "key must be 32 bytes");
  }
}

TEST(DEKTest, MasterKeySharesRebuild) {
  base::Bytes master(32);
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i);
  auto shares = Split(master, 5, 3);
  ASSERT_TRUE(shares.has_value());
  // Three of the five shares, out of order, are enough at threshold 3.
  auto back = Combine({(*shares)[4], (*shares)[0], (*shares)[2]});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Equals(master));
  Wipe(master);
  // Wiping changes the contents only; the length stays 32.
  EXPECT_EQ(master, base::Bytes(32, 0));
}

}  // namespace
}  // namespace artifact
