#include "dravok/wire/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace wire {
namespace {

struct MatchCase {
  std::string in;
  bool want;
};

void ExpectFullMatches(const re2::RE2& re, const std::vector<MatchCase>& cases) {
  ASSERT_TRUE(re.ok()) << re.error();
  for (const auto& c : cases) {
    EXPECT_EQ(re2::RE2::PartialMatch(c.in, re), c.want) << re.pattern() << " on \"" << c.in << "\"";
  }
}

TEST(Tables, NamePatterns) {
  InitTables();
  ExpectFullMatches(AccountNamePattern(), {{"alice", true},
                                           {"0", true},
                                           {"a.b_c-d", true},
                                           {std::string(63, 'a'), true},
                                           {std::string(64, 'a'), false},
                                           {"", false},
                                           {"-alice", false},
                                           {"Alice", false},
                                           {"al ice", false},
                                           {"alice\n", false}});
  ExpectFullMatches(CatalogNamePattern(), {{"Qwen2.5:7b", true},
                                           {"llama-3.1-8b_q4", true},
                                           {std::string(64, 'M'), true},
                                           {std::string(65, 'M'), false},
                                           {":latest", false},
                                           {"a/b", false}});
  ExpectFullMatches(DigestPattern(), {{std::string(64, 'a'), true},
                                      {std::string(63, 'a'), false},
                                      {std::string(64, 'A'), false},
                                      {std::string(64, '0') + "0", false}});
  ExpectFullMatches(DeviceUuidPattern(), {{"GPU-5f2b6c3e-1234-abcd-0000-1234567890ab", true},
                                          {"MIG-0b1c-2d", true},
                                          {"GPU-", false},
                                          {"CPU-1", false},
                                          {"GPU-1,GPU-2", false}});
}

TEST(Tables, MachineAndGpuListings) {
  std::string guid;
  EXPECT_TRUE(re2::RE2::PartialMatch(
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    4c4c4544-0042\r\n",
      MachineGuidPattern(), &guid));
  EXPECT_EQ(guid, "4c4c4544-0042");

  std::string index, name, uuid;
  EXPECT_TRUE(re2::RE2::PartialMatch("GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-5f2b6c3e-1234-abcd-0000-1234567890ab)",
                                     GpuLinePattern(), &index, &name, &uuid));
  EXPECT_EQ(index, "0");
  EXPECT_EQ(name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(uuid, "GPU-5f2b6c3e-1234-abcd-0000-1234567890ab");
  EXPECT_FALSE(re2::RE2::PartialMatch("  MIG 3g.40gb Device 0: (UUID: MIG-1)", GpuLinePattern()));

  std::string profile, dev, mig;
  EXPECT_TRUE(re2::RE2::PartialMatch("  MIG 3g.40gb     Device  1: (UUID: MIG-9a8b7c6d-0000-1111-2222-333344445555)  ",
                                     MigLinePattern(), &profile, &dev, &mig));
  EXPECT_EQ(profile, "3g.40gb");
  EXPECT_EQ(dev, "1");
  EXPECT_EQ(mig, "MIG-9a8b7c6d-0000-1111-2222-333344445555");
  std::string gb;
  EXPECT_TRUE(re2::RE2::PartialMatch(profile, MigMemoryPattern(), &gb));
  EXPECT_EQ(gb, "40");

  std::string backend, num, desc, total, free_mib;
  EXPECT_TRUE(re2::RE2::PartialMatch("  CUDA0: NVIDIA GeForce RTX 4090 (24080 MiB, 23000 MiB free)", DeviceListPattern(),
                                     &backend, &num, &desc, &total, &free_mib));
  EXPECT_EQ(backend, "CUDA");
  EXPECT_EQ(num, "0");
  EXPECT_EQ(desc, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(total, "24080");
  EXPECT_EQ(free_mib, "23000");
  EXPECT_FALSE(re2::RE2::PartialMatch("Available devices:", DeviceListPattern()));
}

TEST(Tables, SearchPatterns) {
  const auto& p = SearchPatterns();
  for (const re2::RE2* re : {&p.bing_block, &p.bing_link, &p.bing_snippet, &p.ddg_block, &p.ddg_link, &p.ddg_snippet,
                             &p.tag, &p.block_page}) {
    ASSERT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }

  const std::string bing =
      "<ol><li class=\"b_algo\" data-id=\"1\"><h2 class=\"t\">\n <a target=\"_blank\" href=\"https://a.example/x\" "
      "h=\"ID=1\">First <strong>hit</strong></a></h2><div class=\"b_caption\"><div>x</div><p class=\"b_line\">Snip "
      "one</p></div></li><li class=\"b_algo\"><h2><a href=\"https://b.example/\">Second</a></h2></li></ol>";
  re2::StringPiece input(bing);
  std::string block;
  std::vector<std::string> blocks;
  while (re2::RE2::FindAndConsume(&input, "(" + p.bing_block.pattern() + ")", &block)) blocks.push_back(block);
  ASSERT_EQ(blocks.size(), 2u);  // lazy: each block ends at its own </li>
  std::string href, title, snippet;
  EXPECT_TRUE(re2::RE2::PartialMatch(blocks[0], p.bing_link, &href, &title));
  EXPECT_EQ(href, "https://a.example/x");
  EXPECT_EQ(title, "First <strong>hit</strong>");
  EXPECT_TRUE(re2::RE2::PartialMatch(blocks[0], p.bing_snippet, &snippet));
  EXPECT_EQ(snippet, "Snip one");
  re2::RE2::GlobalReplace(&title, p.tag, "");
  EXPECT_EQ(title, "First hit");

  const std::string ddg =
      "<div class=\"result results_links web-result\"><div class=\"links_main result__body\">\n"
      "<a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fc.example\">C "
      "<b>site</b></a>\n<a class=\"result__snippet\" href=\"x\">About\n<b>c</b></a>\n</div>\n  </div>"
      "<div class=\"other\">tail</div>";
  std::string ddg_block;
  ASSERT_TRUE(re2::RE2::PartialMatch(ddg, "(" + p.ddg_block.pattern() + ")", &ddg_block));
  EXPECT_TRUE(ddg_block.ends_with("</div>\n  </div>")) << ddg_block;
  EXPECT_TRUE(re2::RE2::PartialMatch(ddg_block, p.ddg_link, &href, &title));
  EXPECT_EQ(href, "//duckduckgo.com/l/?uddg=https%3A%2F%2Fc.example");
  EXPECT_EQ(title, "C <b>site</b>");
  EXPECT_TRUE(re2::RE2::PartialMatch(ddg_block, p.ddg_snippet, &snippet));
  EXPECT_EQ(snippet, "About\n<b>c</b>");
  // A block cut off at the end of the page still counts.
  ASSERT_TRUE(re2::RE2::PartialMatch("<div class=\"result__body\"><a>cut", "(" + p.ddg_block.pattern() + ")", &ddg_block));
  EXPECT_EQ(ddg_block, "<div class=\"result__body\"><a>cut");

  ExpectFullMatches(p.block_page, {{"Please solve this CAPTCHA", true},
                                   {"Our systems have detected Unusual Traffic", true},
                                   {"Are you a robot?", true},
                                   {"请完成安全验证", true},
                                   {"检测到异常流量", true},
                                   {"Verify you are human", true},
                                   {"<li class=\"b_algo\">results about traffic</li>", false}});
  EXPECT_EQ(SearchRateLimitError().message(), "search rate limit");
}

TEST(Tables, Constants) {
  const std::string& prompt = BenchPrompt();
  EXPECT_EQ(prompt.size(), 2250u);
  EXPECT_TRUE(prompt.starts_with("The quick brown fox jumps over the lazy dog. The quick"));
  EXPECT_TRUE(prompt.ends_with("lazy dog. "));

  const std::map<std::string, std::string, std::less<>> want_aux = {
      {"vae", "--vae"},       {"llm", "--llm"},     {"clip_l", "--clip_l"},
      {"clip_g", "--clip_g"}, {"t5xxl", "--t5xxl"}, {"audio_vae", "--audio-vae"}};
  EXPECT_EQ(AuxRoleFlags(), want_aux);
  EXPECT_EQ(E2EInnerPaths(),
            (std::set<std::string, std::less<>>{"/v1/chat/completions", "/v1/completions", "/v1/embeddings"}));
  EXPECT_EQ(InterruptSignals(), std::vector<int>{SIGINT});
  EXPECT_EQ(HardStopSignals(), std::vector<int>{SIGTERM});
}

TEST(Tables, RoleGateState) {
  RoleGateState gate;
  EXPECT_EQ(gate.Mode(), "shadow");
  gate.SetMode("enforce");
  EXPECT_EQ(gate.Mode(), "enforce");
  EXPECT_TRUE(gate.FirstWarning("node-1", "chat"));
  EXPECT_FALSE(gate.FirstWarning("node-1", "chat"));
  EXPECT_TRUE(gate.FirstWarning("node-1", "embed"));
  EXPECT_TRUE(gate.FirstWarning("node-2", "chat"));

  // Many threads race for the same warning; exactly one wins.
  std::atomic<int> first{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (gate.FirstWarning("node-9", "vision")) ++first;
      });
    }
  }
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(RoleGate().Mode(), "shadow");
}

}  // namespace
}  // namespace wire
