// "WxH" sizes (`node_media`): an accepted text is two decimal numbers around the first
// "x" that read back to what was parsed; the fill rules never accept a size outside
// their bounds.
#include <charconv>
#include <string>

#include "dravok/node/media/jobs.h"
#include "dravok/node/media/sd.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  int64_t w = 0, h = 0;
  if (media::parseSize(in, w, h)) {
    size_t x = in.find('x');
    FUZZ_CHECK(x != std::string_view::npos);
    auto same = [](std::string_view t, int64_t v) {
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      int64_t back = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), back);
      return ec == std::errc() && p == t.data() + t.size() && back == v;
    };
    FUZZ_CHECK(same(in.substr(0, x), w) && same(in.substr(x + 1), h));
  }
  media::ImageRequest img{.Prompt = "p", .Size = std::string(in), .Seed = 1};
  auto filled = media::fill(img, R"({"w":"{{width}}","h":"{{height}}"})");
  if (filled) {
    auto v = base::json::Parse(filled->workflow);
    FUZZ_CHECK(v.has_value());
    for (const char* k : {"w", "h"}) {
      int64_t n = std::stoll(std::string(v->Find(k)->number()));
      FUZZ_CHECK(n >= 64 && n <= 2048 && n % 16 == 0);
    }
  }
  return 0;
}
