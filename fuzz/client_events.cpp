// The upstream event-stream reader of the compatible interfaces: however the body is cut
// into pieces, the same chunks come out in the same order, every chunk is a JSON object,
// and nothing comes out once the reading has ended.
#include <string>
#include <vector>

#include "client/local/events.h"
#include "fuzz/fuzz.h"

namespace {

std::vector<std::string> readAll(std::string_view text, size_t piece, size_t max_line) {
  std::vector<std::string> got;
  bool ended = false;
  velmor::UpstreamEvents ev(
      [&](const nlohmann::json& chunk) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(chunk.is_object());
        got.push_back(chunk.dump());
      },
      max_line);
  while (!text.empty()) {
    std::string_view p = text.substr(0, piece);
    text.remove_prefix(p.size());
    if (!ev.Feed(p)) {
      ended = true;
      FUZZ_CHECK(ev.Done());
      FUZZ_CHECK(!ev.Feed("data: {}\n"));
      break;
    }
  }
  ev.End();
  ended = true;
  ev.Feed("data: {}\n");
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t max_line = in.Byte() % 96 + 1;
  size_t piece = in.Byte() % 16 + 1;
  std::string_view text = in.RestText();
  auto whole = readAll(text, text.size() + 1, max_line);
  auto cut = readAll(text, piece, max_line);
  FUZZ_CHECK(whole == cut);
  return 0;
}
