// The flag set over command lines made of the input's lines, and Go's integer and
// boolean syntax: what parses prints back to the same value, and a line that parses holds
// no stray word.
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/time.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }

  base::FlagSet fs("fuzz", base::ErrorHandling::kContinueOnError);
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("name", "", "a name");
  fs.Int("n", 0, "a number");
  fs.Int64("big", 0, "a 64-bit number");
  fs.Uint("u", 0, "an unsigned number");
  fs.Float64("f", 0, "a float");
  fs.Bool("v", false, "a switch");
  fs.Duration("every", base::Duration{}, "a duration");
  std::vector<std::string> seen;
  fs.Func("tag", "repeatable", [&](std::string_view v) -> base::Status {
    seen.emplace_back(v);
    return {};
  });
  auto st = fs.Parse(args);
  if (st) {
    FUZZ_CHECK(fs.Parsed());
    // The set takes no words: a line that parses left none over.
    FUZZ_CHECK(fs.Args().empty());
  }

  for (const auto& a : args) {
    if (auto v = base::ParseGoInt(a)) {
      auto back = base::ParseGoInt(std::to_string(*v));
      FUZZ_CHECK(back && *back == *v);
    }
    if (auto v = base::ParseGoUint(a)) {
      auto back = base::ParseGoUint(std::to_string(*v));
      FUZZ_CHECK(back && *back == *v);
    }
    (void)base::ParseGoBool(a);
  }
  return 0;
}
