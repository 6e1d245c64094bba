/*
 * Checks base::Sha256 through its hex form: first one message at a time against known digests,
 * then from eight threads at once, each comparing 2000 hashes with a known answer.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace {

// FIPS 180-2 examples, and a message longer than one block.
TEST(Digest, Sha256KnownAnswers) {
  struct Case {
    std::string message;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // On a mismatch the message's length is printed instead of its text, since one message is a
  // million bytes long.
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(base::Sha256(c.message)), c.hex) << c.message.size();
}

// Each thread keeps a context of its own: hashes made at once on many threads do not mix.
TEST(Digest, Sha256OnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One int per thread, sized before the first thread starts, so each thread writes only its own
  // element and needs no lock. The joins come before the counts are read.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string msg = t % 2 ? "abc" : "";
      const std::string want = t % 2 ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                                     : "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
      for (int i = 0; i < 2000; ++i)
        if (base::HexEncode(base::Sha256(msg)) != want) ++wrong[t];
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
