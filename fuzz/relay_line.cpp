// The relay's line reader over a stream that hands out the input in pieces: each line is
// the bytes before the next line feed, never longer than the limit, and the lines read
// with their line feeds are the start of the stream.
#include <algorithm>

#include "relay/conn.h"
#include "fuzz/fuzz.h"

namespace {

class Stream : public relay::Conn {
 public:
  Stream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Status Write(std::string_view) override { return {}; }
  void SetDeadline(std::optional<base::Time>) override {}
  void SetReadDeadline(std::optional<base::Time>) override {}
  bool HasDeadline() const override { return false; }
  void Close() override {}
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t limit = in.Byte() % 64 + 1;
  size_t piece = in.Byte() % 8 + 1;
  std::string_view text = in.RestText();
  Stream s(text, piece);
  std::string consumed;
  for (;;) {
    auto line = relay::readLine(s, limit);
    if (!line) break;
    FUZZ_CHECK(line->size() <= limit);
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    consumed += *line;
    consumed += '\n';
    FUZZ_CHECK(text.substr(0, consumed.size()) == consumed);
  }
  return 0;
}
