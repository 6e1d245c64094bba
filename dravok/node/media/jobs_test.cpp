// Filling ComfyUI workflows from image and video requests.
#include "dravok/node/media/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace media {
namespace {

using ::testing::HasSubstr;

// The note holds a placeholder in the middle of other text and must come out untouched. The
// members are deliberately not in key order, so the sorting shows too.
constexpr std::string_view kImageFlow =
    R"({"3":{"inputs":{"seed":"{{seed}}","steps":"{{steps}}","text":"{{prompt}}","note":"a {{seed}} inside"}},)"
    R"("5":{"inputs":{"width":"{{width}}","height":"{{height}}","batch_size":"{{n}}"}}})";

// Refusals are compared by their full message, since callers see that text. Accepted rows check
// only the seed's range, because a row without a seed draws a random one; exact workflows follow
// after the loop.
TEST(MediaFill, ImageRequests) {
  struct {
    std::string label;
    ImageRequest r;
    std::string err;  // empty: accepted
  } cases[] = {
      {"defaults", {.Prompt = "a red circle"}, ""},
      {"blank prompt", {.Prompt = "  \n"}, "prompt is required"},
      {"n 5", {.Prompt = "p", .N = 5}, "n must be 1 to 4"},
      {"n -1", {.Prompt = "p", .N = -1}, "n must be 1 to 4"},
      {"not multiple of 16", {.Prompt = "p", .Size = "100x100"}, "size must be WxH, 64 to 2048, multiples of 16"},
      {"too big", {.Prompt = "p", .Size = "2064x512"}, "size must be WxH, 64 to 2048, multiples of 16"},
      {"no x", {.Prompt = "p", .Size = "512"}, "size must be WxH, 64 to 2048, multiples of 16"},
      {"steps 51", {.Prompt = "p", .Steps = 51}, "steps must be 1 to 50"},
      {"all given", {.Prompt = "p", .N = 4, .Size = "512x768", .Seed = 42, .Steps = 50}, ""},
  };
  for (const auto& c : cases) {
    auto f = fill(c.r, kImageFlow);
    // An empty expected message marks a row that must be accepted, so the checks below the
    // continue run for those rows alone.
    if (!c.err.empty()) {
      ASSERT_FALSE(f.has_value()) << c.label;
      EXPECT_EQ(f.error().message(), c.err) << c.label;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.label << ": " << f.error().message();
    EXPECT_GE(f->seed, 0);
    EXPECT_LE(static_cast<uint64_t>(f->seed), kSeedMask);
  }
  // The quotes in the prompt check the escaping, and the fixed seed makes the whole output
  // predictable enough to compare exactly.
  auto f = fill(ImageRequest{.Prompt = "p \"q\"", .N = 4, .Size = "512x768", .Seed = 42, .Steps = 50}, kImageFlow);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->seed, 42);
  EXPECT_EQ(f->workflow,
            R"({"3":{"inputs":{"note":"a {{seed}} inside","seed":42,"steps":50,"text":"p \"q\""}},)"
            R"("5":{"inputs":{"batch_size":4,"height":768,"width":512}}})");
  // Only the seed is fixed, so the remaining numbers must be the defaults: one picture, 1024 by
  // 1024, 8 steps.
  auto d = fill(ImageRequest{.Prompt = "p", .Seed = 1}, kImageFlow);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(d->workflow, HasSubstr(R"("batch_size":1,"height":1024,"width":1024)"));
  EXPECT_THAT(d->workflow, HasSubstr(R"("steps":8)"));
}

// The "{{n}}" belongs to image requests only. A video fill has no value for it, so it must survive
// as a plain string.
constexpr std::string_view kVideoFlow =
    R"({"1":{"length":"{{length}}","fps":"{{fps}}","steps":"{{steps}}","half":"{{half}}",)"
    R"("w":"{{width}}","h":"{{height}}","n":"{{n}}"}})";

// The expected lengths follow from seconds times fps, rounded down to a multiple of 4, plus one: 5
// x 16 gives 81, and 1 x 24 gives 25. The "entry defaults" row shows that the rate, steps and size
// of the catalog entry replace the built-in ones, with a half of 3 from its 6 steps.
TEST(MediaFill, VideoRequests) {
  struct {
    std::string label;
    VideoRequest r;
    std::optional<wire::VideoDefaults> defaults;
    std::string err;
    std::string want;  // substring of the workflow
    double seconds = 0;
  } cases[] = {
      {"built-in defaults", {.Prompt = "p"}, std::nullopt, "",
       R"({"1":{"fps":16,"h":480,"half":2,"length":81,"n":"{{n}}","steps":4,"w":832}})", 5.0},
      {"2.3 s", {.Prompt = "p", .Seconds = 2.3}, std::nullopt, "", R"("length":37)", 2.25},
      {"entry defaults", {.Prompt = "p", .Seconds = 1}, wire::VideoDefaults{.FPS = 24, .Steps = 6, .Size = "512x512"}, "",
       R"({"1":{"fps":24,"h":512,"half":3,"length":25,"n":"{{n}}","steps":6,"w":512}})", 1.0},
      {"0.5 s", {.Prompt = "p", .Seconds = 0.5}, std::nullopt, "seconds must be 1 to 10", "", 0},
      {"11 s", {.Prompt = "p", .Seconds = 11}, std::nullopt, "seconds must be 1 to 10", "", 0},
      {"steps 1", {.Prompt = "p", .Steps = 1}, std::nullopt, "steps must be 2 to 50", "", 0},
      {"size", {.Prompt = "p", .Size = "250x480"}, std::nullopt, "size must be WxH, 256 to 1280, multiples of 32", "", 0},
      {"no prompt", {}, std::nullopt, "prompt is required", "", 0},
  };
  for (const auto& c : cases) {
    auto f = fill(c.r, c.defaults, kVideoFlow);
    // Refused rows leave want empty and stop here. An empty substring would match any workflow, so
    // it would check nothing.
    if (!c.err.empty()) {
      ASSERT_FALSE(f.has_value()) << c.label;
      EXPECT_EQ(f.error().message(), c.err) << c.label;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.label << ": " << f.error().message();
    EXPECT_THAT(f->workflow, HasSubstr(c.want)) << c.label;
    // Measured on the frames without the extra one, which is why the row with 37 frames expects
    // 2.25 and not 37 / 16.
    EXPECT_DOUBLE_EQ(f->seconds, c.seconds) << c.label;
  }
}

TEST(MediaSeed, LowBitsOrRandom) {
  // Bit 53 lies just above the mask and is dropped, leaving 5.
  EXPECT_EQ(randomSeed((int64_t{1} << 53) + 5), 5);
  EXPECT_EQ(randomSeed(7), 7);
  // A negative seed isn't refused: all 64 bits of -1 are set, so the low 53 give the largest seed
  // allowed.
  EXPECT_EQ(static_cast<uint64_t>(randomSeed(-1)), kSeedMask);
  // Random results can't be compared with a fixed value, so repeated draws check only that they
  // stay within the range.
  for (int i = 0; i < 20; ++i) {
    int64_t s = randomSeed(std::nullopt);
    EXPECT_GE(s, 0);
    EXPECT_LE(static_cast<uint64_t>(s), kSeedMask);
  }
}

// The large integer doesn't fit in 64 signed bits and 1e400 is beyond a double, so both come
// through only if a number's text is copied and never converted. The seed's value is 2^53 - 1, the
// largest one the mask lets through.
TEST(MediaSubstitute, ValuesNamesAndExactNumbers) {
  struct {
    std::string label, in, want;
  } cases[] = {
      {"placeholder to number", R"({"a":"{{seed}}"})", R"({"a":9007199254740991})"},
      {"key inside text stays", R"({"a":"x{{seed}}"})", R"({"a":"x{{seed}}"})"},
      {"member names kept", R"({"{{prompt}}":"{{prompt}}"})", R"({"{{prompt}}":"hi"})"},
      {"large integers exact", R"({"big":12345678901234567890,"f":1.5,"e":1e400})",
       R"({"big":12345678901234567890,"e":1e400,"f":1.5})"},
      {"arrays and literals", R"([true,null,"{{steps}}",["{{prompt}}"]])", R"([true,null,3,["hi"]])"},
      {"sorted keys", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  for (const auto& c : cases) {
    // The same three values serve each row. The integers are spelled as int64_t and the text as
    // std::string to match the two alternatives of placeholderValue exactly.
    auto out = substitute(c.in, {{"{{seed}}", int64_t{9007199254740991}}, {"{{prompt}}", std::string("hi")},
                                 {"{{steps}}", int64_t{3}}});
    ASSERT_TRUE(out.has_value()) << c.label;
    EXPECT_EQ(*out, c.want) << c.label;
  }
  // Parsing comes before any replacement, so broken JSON fails even with no values given. The
  // prefix tells the caller that the workflow is at fault and not the request.
  auto bad = substitute("{not json", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("workflow: "));
}

}  // namespace
}  // namespace media
