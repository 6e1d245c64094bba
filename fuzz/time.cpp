// RFC 3339 times, calendar days and Go-style durations: whatever parses prints as text
// that parses to the same value.
#include "base/time.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  if (auto t = base::ParseRFC3339(text)) {
    auto back = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->Unix() == t->Unix());
    FUZZ_CHECK(back->Nanosecond() == t->Nanosecond());
    FUZZ_CHECK(back->OffsetSeconds() == t->OffsetSeconds());
  }
  if (auto day = base::ParseDate(text)) {
    auto back = base::ParseDate(base::FormatDate(*day));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->Unix() == day->Unix());
  }
  if (auto d = base::ParseDuration(text)) {
    std::string printed = base::FormatDuration(*d);
    auto back = base::ParseDuration(printed);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *d);
  }
  return 0;
}
