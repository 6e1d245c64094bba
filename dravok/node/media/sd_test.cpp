// stable-diffusion.cpp command lines, size and frame rules, and the PNG scrubber.
#include "dravok/node/media/sd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace media {
namespace {

using ::testing::ElementsAreArray;

// Builds a chunk as scrubPNG reads it: big-endian length, type, data, four checksum bytes.
// "pixels" gets the length bytes 0, 0, 0, 6. The fixed "CRC!" will do because the scrubber does
// not check checksums.
std::string chunk(std::string_view type, std::string_view data) {
  std::string c;
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((n >> s) & 0xFF));
  c += type;
  c += data;
  c += "CRC!";
  return c;
}
const std::string kSig("\x89PNG\r\n\x1a\n", 8);

TEST(MediaScrubPNG, KeepsPictureChunksOnly) {
  std::string ihdr = chunk("IHDR", std::string(13, '\1'));
  std::string idat = chunk("IDAT", "pixels");
  std::string iend = chunk("IEND", "");
  std::string with_text = kSig + ihdr + chunk("tEXt", "parameters\0seed 5") + chunk("tIME", "1234567") + idat + iend;
  // Covers both kinds of loss at once: metadata chunks between the picture chunks and bytes after
  // IEND.
  auto out = scrubPNG(with_text + "trailing");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, kSig + ihdr + idat + iend);

  // The length is 2^32 - 8. Adding the 12 bytes of framing in 32 bits would wrap to 4 and look
  // like a chunk that fits. The eight filler bytes get the input past the 12-byte test, so the end
  // test has to catch it.
  std::string huge_len = kSig + ihdr;
  huge_len += std::string("\xFF\xFF\xFF\xF8", 4) + "tEXt" + std::string(8, 'x');
  // The two late failures differ in what remains: the cut IDAT still has 16 of its 18 bytes,
  // enough for the header test but not for its length, while without IEND nothing remains after
  // the last whole chunk.
  struct {
    std::string label, in, err;
  } bad[] = {
      {"JPEG", "\xFF\xD8\xFF\xE0 jpeg bytes", "not a PNG"},
      {"short", kSig.substr(0, 5), "not a PNG"},
      {"last chunk cut", kSig + ihdr + idat.substr(0, idat.size() - 2), "truncated PNG chunk"},
      {"no IEND", kSig + ihdr + idat, "PNG has no IEND"},
      {"length near 2^32", huge_len, "truncated PNG chunk"},
  };
  for (const auto& c : bad) {
    auto r = scrubPNG(c.in);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().message(), c.err) << c.label;
  }
}

TEST(MediaSize, ParseAndFit) {
  int64_t w = 0, h = 0;
  EXPECT_TRUE(parseSize("832x480", w, h));
  EXPECT_EQ(w, 832);
  EXPECT_EQ(h, 480);
  // Signs pass the parser; ranges are left to the callers, which test their own minimum.
  EXPECT_TRUE(parseSize("-5x+7", w, h));
  EXPECT_EQ(w, -5);
  EXPECT_FALSE(parseSize("832", w, h));
  EXPECT_FALSE(parseSize("8a2x4", w, h));
  EXPECT_FALSE(parseSize("x4", w, h));
  EXPECT_EQ(alignUp(130, 32), 160);
  // The same rounding and cap as generateVideo: 1000 rounds up to 1024, but the largest multiple
  // of 32 within 1000 is 992.
  EXPECT_EQ(std::min(alignUp(1000, 32), 1000 / 32 * int64_t{32}), 992);
}

TEST(MediaFrames, WanAndSdRules) {
  // Two seconds are 48 frames, a quarter second is 6, and 1/24 second is a single frame that the
  // minimum lifts to 5.
  struct {
    double seconds;
    std::string rule;
    int64_t want;
  } cases[] = {{2, "wan", 49}, {2, "", 56}, {0.25, "wan", 9}, {0.25, "", 22}, {4, "wan", 97}, {1.0 / 24, "", 5}};
  for (const auto& c : cases) EXPECT_EQ(sdFramesFor(c.seconds, c.rule), c.want) << c.seconds << " " << c.rule;
}

TEST(MediaArgs, SdServerCliAndFfmpeg) {
  wire::Assignment a;
  a.File = "/models/m.gguf";
  // "unet" has no flag, so neither it nor "/x" may show up in the expected arguments.
  a.Aux = {{.Role = "t5xxl", .File = "/models/t5.gguf"}, {.Role = "unet", .File = "/x"}, {.Role = "vae", .File = "/models/vae.gguf"}};
  EXPECT_THAT(sdArgs(9000, a),
              ElementsAreArray({"--diffusion-model", "/models/m.gguf", "--t5xxl", "/models/t5.gguf", "--vae",
                                "/models/vae.gguf", "--cfg-scale", "1", "--steps", "8", "-l", "127.0.0.1",
                                "--listen-port", "9000"}));
  a.SD = wire::SDParams{.CFG = 4.5, .Steps = 20};
  auto args = sdArgs(1, a);
  // With two auxiliary files written, the scale's value is at index 7 and the step count at 9.
  EXPECT_EQ(args[7], "4.5");
  EXPECT_EQ(args[9], "20");

  // A scale of 0 must print as 1, and the 30 steps come from the call, as Steps is not set here.
  a.SD = wire::SDParams{.CFG = 0, .FlowShift = 3.0, .Negative = "blurry"};
  EXPECT_THAT(sdVideoArgs("/t/prompt.txt", "/t/clip", 832, 480, 49, 7, 30, a),
              ElementsAreArray({"-M", "vid_gen", "--diffusion-model", "/models/m.gguf", "--t5xxl", "/models/t5.gguf",
                                "--vae", "/models/vae.gguf", "--prompt-file", "/t/prompt.txt", "--cfg-scale", "1", "-W",
                                "832", "-H", "480", "--video-frames", "49", "--fps", "24", "--seed", "7", "--rng", "cpu",
                                "-o", "/t/clip", "--offload-to-cpu", "--flow-shift", "3", "-n", "blurry", "--steps",
                                "30"}));
  a.SD = wire::SDParams{.KeepOnGPU = true};
  // Zero steps must leave the flag out altogether, not print a 0.
  auto kept = sdVideoArgs("p", "o", 128, 128, 22, 1, 0, a);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "--offload-to-cpu"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "--steps"), 0);

  auto f = ffmpegArgs("in.webm", "out.mp4", 864, 480);
  ASSERT_EQ(f.size(), 25u);
  // Index 13 is the value after "-b:v"; this size lies between the two limits, the next two hit
  // the lower and the upper one.
  EXPECT_EQ(f[13], std::to_string(static_cast<int64_t>(864.0 * 480 * 24 * 0.2)));
  EXPECT_EQ(ffmpegArgs("a", "b", 128, 128)[13], "1000000");
  EXPECT_EQ(ffmpegArgs("a", "b", 4096, 4096)[13], "8000000");
  EXPECT_EQ(f[5], "in.webm");
  EXPECT_EQ(f[24], "out.mp4");
}

TEST(MediaDecimal, Shortest) {
  EXPECT_EQ(shortestDecimal(1), "1");
  EXPECT_EQ(shortestDecimal(4.5), "4.5");
  EXPECT_EQ(shortestDecimal(0.1), "0.1");
  // The general form would print an exponent here, so this takes the fixed branch.
  EXPECT_EQ(shortestDecimal(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace media
