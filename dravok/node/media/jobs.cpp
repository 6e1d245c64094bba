/*
 * Turns an image or video request into a ComfyUI workflow ready to submit. Each fill checks the
 * prompt, puts defaults in place of zero or empty fields, checks the ranges and only then builds a
 * map from placeholder to value. That map goes to substitute, which parses the workflow and lets
 * writeValue write the tree out again with the values in place. The first failed check ends the
 * call with its message, and no state is kept between calls.
 */
#include "dravok/node/media/jobs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/strings.h"

namespace media {

namespace {

using base::json::Value;

// Both parts of "WxH" as decimal integers (no sign).
bool splitSize(std::string_view s, int64_t& w, int64_t& h) {
  // The split is at the first x, and each part must be used up to its end: "512x768x2" fails
  // because the second part stops at its own x. Empty parts and numbers too large for 64 bits fail
  // as well. On failure w may already be overwritten, so callers must not use it.
  size_t x = s.find('x');
  if (x == std::string_view::npos) return false;
  auto num = [](std::string_view t, int64_t& out) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  return num(s.substr(0, x), w) && num(s.substr(x + 1), h);
}

// Appends v to out, calling itself for arrays and objects. An inserted value is not searched
// again, so a prompt that reads "{{seed}}" stays that text.
void writeValue(std::string& out, const Value& v, const std::map<std::string, placeholderValue>& values) {
  switch (v.kind()) {
    case Value::Kind::kString: {
      if (auto it = values.find(v.str()); it != values.end()) {
        // Text is quoted and escaped, so quotes in a prompt can't break the JSON. An integer is
        // written without quotes, which turns the placeholder string into a JSON number.
        if (const auto* s = std::get_if<std::string>(&it->second))
          base::json::AppendQuoted(out, *s);
        else
          out += std::to_string(std::get<int64_t>(it->second));
        return;
      }
      base::json::AppendQuoted(out, v.str());
      return;
    }
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e, values);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      // Ascending names; of repeated names the last one counts.
      std::map<std::string, const Value*> members;
      // The map holds pointers into the parsed tree, which stays alive and unchanged until the
      // writing is done. {"a":1,"a":2} comes out as {"a":2}.
      for (const Value& m : v.items()) members[m.key()] = &m;
      out += '{';
      bool first = true;
      for (const auto& [name, m] : members) {
        if (!first) out += ',';
        first = false;
        base::json::AppendQuoted(out, name);
        out += ':';
        writeValue(out, *m, values);
      }
      out += '}';
      return;
    }
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Value::Kind::kNumber: out += v.number(); return;
  }
}

}  // namespace

int64_t randomSeed(std::optional<int64_t> seed) {
  // Going through unsigned makes the mask well defined for negative seeds: -1 becomes all ones and
  // ends up as 2^53 - 1.
  if (seed) return static_cast<int64_t>(static_cast<uint64_t>(*seed) & kSeedMask);
  uint8_t b[8] = {};
  RAND_bytes(b, sizeof b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<int64_t>(v & kSeedMask);
}

base::Result<std::string> substitute(std::string_view workflow, const std::map<std::string, placeholderValue>& values) {
  auto tree = base::json::Parse(workflow);
  if (!tree) return base::Err("workflow: " + tree.error().message());
  std::string out;
  writeValue(out, *tree, values);
  return out;
}

// A zero n or steps and an empty size mean "not given" and take the defaults; anything else must
// lie in range. The prompt is trimmed only for the check and filled in as it was sent.
base::Result<filledImage> fill(const ImageRequest& r, std::string_view workflow) {
  if (base::TrimSpace(r.Prompt).empty()) return base::Err("prompt is required");
  int64_t n = r.N == 0 ? 1 : r.N;
  if (n < 1 || n > 4) return base::Err("n must be 1 to 4");
  int64_t w = 1024, h = 1024;
  if (!r.Size.empty()) {
    // Both limits are included. 100 fails because it leaves 4 when divided by 16; 2064 is a
    // multiple of 16 but too large.
    auto ok = [](int64_t v) { return v >= 64 && v <= 2048 && v % 16 == 0; };
    if (!splitSize(r.Size, w, h) || !ok(w) || !ok(h)) return base::Err("size must be WxH, 64 to 2048, multiples of 16");
  }
  int64_t steps = r.Steps == 0 ? 8 : r.Steps;
  if (steps < 1 || steps > 50) return base::Err("steps must be 1 to 50");
  // Kept in a variable because the same seed goes into the workflow and back to the caller, who
  // may not have given one.
  int64_t seed = randomSeed(r.Seed);
  std::string filled = BASE_TRY(substitute(workflow, {{"{{prompt}}", r.Prompt},
                                                     {"{{width}}", w},
                                                     {"{{height}}", h},
                                                     {"{{n}}", n},
                                                     {"{{seed}}", seed},
                                                     {"{{steps}}", steps}}));
  return filledImage{std::move(filled), seed};
}

base::Result<filledVideo> fill(const VideoRequest& r, const std::optional<wire::VideoDefaults>& defaults,
                               std::string_view workflow) {
  // Each default is chosen separately, so an entry that sets only FPS still gets 4 steps and
  // 832x480. Default steps and size pass through the same checks below as requested ones.
  int64_t fps = defaults && defaults->FPS > 0 ? defaults->FPS : 16;
  int64_t def_steps = defaults && defaults->Steps > 0 ? defaults->Steps : 4;
  std::string def_size = defaults && !defaults->Size.empty() ? defaults->Size : "832x480";
  if (base::TrimSpace(r.Prompt).empty()) return base::Err("prompt is required");
  double seconds = r.Seconds == 0 ? 5 : r.Seconds;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(seconds >= 1 && seconds <= 10)) return base::Err("seconds must be 1 to 10");
  int64_t w = 0, h = 0;
  auto ok = [](int64_t v) { return v >= 256 && v <= 1280 && v % 32 == 0; };
  if (!splitSize(r.Size.empty() ? def_size : r.Size, w, h) || !ok(w) || !ok(h))
    return base::Err("size must be WxH, 256 to 1280, multiples of 32");
  int64_t steps = r.Steps == 0 ? def_steps : r.Steps;
  if (steps < 2 || steps > 50) return base::Err("steps must be 2 to 50");
  // The fraction is dropped, then the count is rounded down to a multiple of 4, and the workflow
  // gets one frame more. The default 5 s at 16 fps gives 80, so 81; 2.3 s gives 36.8, then 36, so
  // 37.
  int64_t length = static_cast<int64_t>(seconds * static_cast<double>(fps));
  length = (length / 4) * 4;
  // Placeholders the workflow doesn't contain are simply unused. The half is rounded down, 2 for 5
  // steps, and the minimum of 2 steps keeps it at 1 or more.
  std::string filled = BASE_TRY(substitute(workflow, {{"{{prompt}}", r.Prompt},
                                                     {"{{width}}", w},
                                                     {"{{height}}", h},
                                                     {"{{length}}", length + 1},
                                                     {"{{fps}}", fps},
                                                     {"{{seed}}", randomSeed(r.Seed)},
                                                     {"{{steps}}", steps},
                                                     {"{{half}}", steps / 2}}));
  // The extra frame is left out of the reported length: 36 / 16 = 2.25 s for a request of 2.3 s.
  return filledVideo{std::move(filled), static_cast<double>(length) / static_cast<double>(fps)};
}

}  // namespace media
