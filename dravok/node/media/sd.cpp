/*
 * Holds the pure rules and command lines behind the stable-diffusion.cpp front end, without state
 * or processes of its own. The size, alignment and frame helpers turn a request into numbers the
 * argument builders then print, with shortestDecimal for fractions. Both sd builders share
 * appendAux, so auxiliary files get the same flags for images and for video. The PNG scrubber and
 * the error reply work on the way back to the client.
 */
#include "dravok/node/media/sd.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "dravok/wire/tables.h"

namespace media {

bool parseSize(std::string_view text, int64_t& width, int64_t& height) {
  size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  auto num = [](std::string_view t, int64_t& out) {
    // std::from_chars takes a minus but not a plus, so "+7" is parsed as "7".
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The end test rejects leftovers: in "8a2" parsing stops at "a" and the part fails.
    return ec == std::errc() && p == t.data() + t.size();
  };
  // When the height is bad, width may already be overwritten, so callers use the two values after
  // a true result.
  return num(text.substr(0, x), width) && num(text.substr(x + 1), height);
}

base::Result<std::string> scrubPNG(std::string_view png) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 8 || !png.starts_with(kSig)) return base::Err("not a PNG");
  std::string out(kSig);
  uint64_t at = 8;
  for (;;) {
    // Length, type and CRC take 12 bytes even in an empty chunk. The end test below keeps at
    // within the input, so this unsigned subtraction cannot wrap.
    if (png.size() - at < 12) return base::Err("PNG has no IEND");
    uint64_t n = uint64_t(uint8_t(png[at])) << 24 | uint64_t(uint8_t(png[at + 1])) << 16 |
                 uint64_t(uint8_t(png[at + 2])) << 8 | uint64_t(uint8_t(png[at + 3]));
    // In 64 bits: a length near 2^32 cannot wrap past the end test.
    uint64_t end = at + 12 + n;
    if (end > png.size()) return base::Err("truncated PNG chunk");
    std::string_view type = png.substr(at + 4, 4);
    if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND")
      out.append(png.substr(at, end - at));
    // IEND is copied before this return, so a successful result ends with it.
    if (type == "IEND") return out;
    at = end;
  }
}

std::string shortestDecimal(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  std::string s(buf, ec == std::errc() ? p : buf);
  // to_chars' general form may choose an exponent; write plain decimals instead.
  if (s.find('e') != std::string::npos) {
    // For 1e21 the general form has an exponent; the fixed form writes a 1 and 21 zeros.
    auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    s.assign(buf, ec2 == std::errc() ? q : buf);
  }
  return s;
}

// For v of 0 or more and a positive to: 130 and 32 give 161 / 32 = 5, so 160, while 128 stays 128.
int64_t alignUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

namespace {
void appendAux(std::vector<std::string>& args, const wire::Assignment& a) {
  const auto& flags = wire::AuxRoleFlags();
  for (const auto& x : a.Aux) {
    auto it = flags.find(x.Role);
    // A role without a flag in the table is left out of the command line without an error.
    if (it == flags.end()) continue;
    args.push_back(it->second);
    args.push_back(x.File);
  }
}
}  // namespace

std::vector<std::string> sdArgs(int port, const wire::Assignment& a) {
  std::vector<std::string> args = {"--diffusion-model", a.File};
  appendAux(args, a);
  // A missing, zero or negative setting falls back to a scale of 1, and below to 8 steps.
  double cfg = a.SD && a.SD->CFG > 0 ? a.SD->CFG : 1;
  int steps = a.SD && a.SD->Steps > 0 ? a.SD->Steps : 8;
  args.insert(args.end(), {"--cfg-scale", shortestDecimal(cfg), "--steps", std::to_string(steps), "-l", "127.0.0.1",
                           "--listen-port", std::to_string(port)});
  return args;
}

int64_t sdFramesFor(double seconds, std::string_view frames_rule) {
  // The small subtraction keeps a product that rounding left just above a whole number from
  // costing an extra frame.
  int64_t n = static_cast<int64_t>(std::ceil(24 * seconds - 1e-9));
  int64_t m = std::max<int64_t>(n, 5);
  // Rounds up to 4k+1: 2 seconds are 48 frames, (48 + 2) / 4 = 12, so 49. A count that already
  // fits, such as 49, stays.
  if (frames_rule == "wan") return ((m + 2) / 4) * 4 + 1;
  // Rounds up to 17k+5: 48 frames give 59 / 17 = 3, so 56. The minimum of 5 gives k = 0 and stays
  // 5.
  return ((m + 11) / 17) * 17 + 5;
}

std::vector<std::string> sdVideoArgs(const std::string& prompt_file, const std::string& out, int64_t width,
                                     int64_t height, int64_t frames, int64_t seed, int64_t steps,
                                     const wire::Assignment& a) {
  std::vector<std::string> args = {"-M", "vid_gen", "--diffusion-model", a.File};
  appendAux(args, a);
  const wire::SDParams sd = a.SD.value_or(wire::SDParams{});
  args.insert(args.end(), {"--prompt-file", prompt_file, "--cfg-scale", shortestDecimal(sd.CFG > 0 ? sd.CFG : 1), "-W",
                           std::to_string(width), "-H", std::to_string(height), "--video-frames",
                           std::to_string(frames), "--fps", "24", "--seed", std::to_string(seed), "--rng", "cpu",
                           "-o", out});
  if (!sd.KeepOnGPU) args.push_back("--offload-to-cpu");
  if (sd.FlowShift > 0) args.insert(args.end(), {"--flow-shift", shortestDecimal(sd.FlowShift)});
  if (!sd.Negative.empty()) args.insert(args.end(), {"-n", sd.Negative});
  // The step count comes from the parameter, not from sd.Steps; at 0 or less the flag is left out
  // and sd-cli uses its own default.
  if (steps > 0) args.insert(args.end(), {"--steps", std::to_string(steps)});
  return args;
}

std::vector<std::string> ffmpegArgs(const std::string& in, const std::string& out, int64_t width, int64_t height) {
  // A fifth of a bit per pixel at 24 frames a second: 864x480 gives 1990656 bits per second. The
  // clamp lifts 128x128, at about 78643, to 1000000.
  auto rate = static_cast<int64_t>(static_cast<double>(width) * static_cast<double>(height) * 24 * 0.2);
  rate = std::clamp<int64_t>(rate, 1000000, 8000000);
  return {"-hide_banner", "-y",      "-loglevel", "error",       "-i",         in,       "-map_metadata",
          "-1",           "-c:v",    "libopenh264", "-pix_fmt",  "yuv420p",    "-b:v",   std::to_string(rate),
          "-c:a",         "aac",     "-b:a",        "128k",      "-movflags",  "+faststart", "-fflags",
          "+bitexact",    "-f",      "mp4",         out};
}

void openAIErr(net::ResponseWriter& w, int status, std::string_view message) {
  std::string body = R"({"error":{"message":)";
  // The message can carry request text, such as a model name, so it is quoted as JSON and not
  // pasted in.
  base::json::AppendQuoted(body, message);
  body += R"(,"type":"invalid_request_error"}})";
  body += "\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace media
