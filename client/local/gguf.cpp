/*
 * Finds one integer in the metadata at the head of a GGUF file without reading the whole file.
 * ggufInteger checks the magic and version, then walks the key/value pairs in file order, because
 * a value must be read or skipped to reach the next key. The reader remembers a failure and works
 * within a 64 MiB budget, so a damaged or truncated header ends the walk.
 */
#include "client/local/gguf.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace velmor {

namespace {

// The value types of GGUF metadata.
enum : uint32_t {
  kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64,
};

constexpr uint64_t kMaxHeader = uint64_t{64} << 20;

class reader {
 public:
  explicit reader(const std::filesystem::path& p) : in_(p, std::ios::binary) {}
  bool ok() const { return ok_ && in_.good(); }
  template <typename T>
  T get() {
    std::array<char, sizeof(T)> b{};
    read(b.data(), b.size());
    T v{};
    std::memcpy(&v, b.data(), sizeof v);  // GGUF is little-endian, as is every host we run on
    return v;
  }
  std::string str() {
    const uint64_t n = get<uint64_t>();
    // Checked before the string is allocated, so a damaged length cannot ask for more than 1 MiB.
    if (n > (1u << 20)) return fail(), std::string();
    std::string s(n, '\0');
    read(s.data(), n);
    return s;
  }
  void skip(uint64_t n) {
    // Tested before the addition, so a huge length cannot wrap used_ around and slip under the
    // limit.
    if (n > kMaxHeader) return fail();
    used_ += n;
    if (used_ > kMaxHeader) return fail();
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
  }
  // Skips one value of type t; arrays of arrays are refused (GGUF has none).
  void skipValue(uint32_t t, bool nested = false) {
    switch (t) {
      case kU8: case kI8: case kBool: return skip(1);
      case kU16: case kI16: return skip(2);
      case kU32: case kI32: case kF32: return skip(4);
      case kU64: case kI64: case kF64: return skip(8);
      case kString: return skip(get<uint64_t>());
      case kArray: {
        if (nested) return fail();
        const uint32_t et = get<uint32_t>();
        const uint64_t n = get<uint64_t>();
        if (n > kMaxHeader) return fail();
        // Elements go one at a time since strings vary in length; 1000 kU32 values take 1000 skips
        // of 4 bytes.
        for (uint64_t i = 0; i < n && ok(); ++i) skipValue(et, true);
        return;
      }
      default: return fail();
    }
  }

 private:
  void read(char* to, uint64_t n) {
    used_ += n;
    if (used_ > kMaxHeader) return fail();
    in_.read(to, static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in_.gcount()) != n) fail();
  }
  void fail() { ok_ = false; }

  std::ifstream in_;
  bool ok_ = true;
  uint64_t used_ = 0;
};

}  // namespace

std::optional<int64_t> ggufInteger(const std::filesystem::path& path, std::string_view suffix) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  reader r(path);
  // The file's bytes 47 47 55 46, read as a little-endian number, give 0x46554747.
  if (r.get<uint32_t>() != 0x46554747) return std::nullopt;  // "GGUF"
  const uint32_t version = r.get<uint32_t>();
  if (version != 2 && version != 3) return std::nullopt;
  (void)r.get<uint64_t>();  // tensors
  const uint64_t kvs = r.get<uint64_t>();
  for (uint64_t i = 0; i < kvs && r.ok(); ++i) {
    const std::string key = r.str();
    const uint32_t t = r.get<uint32_t>();
    if (!r.ok()) break;
    // The first matching key in file order decides: ".context_length" matches
    // "llama.context_length". If its value is not an integer, the search ends with none.
    if (key.size() >= suffix.size() && key.ends_with(suffix)) {
      int64_t v = 0;
      switch (t) {
        case kU8: v = r.get<uint8_t>(); break;
        case kI8: v = r.get<int8_t>(); break;
        case kU16: v = r.get<uint16_t>(); break;
        case kI16: v = r.get<int16_t>(); break;
        case kU32: v = r.get<uint32_t>(); break;
        case kI32: v = r.get<int32_t>(); break;
        case kI64: v = r.get<int64_t>(); break;
        case kU64: v = static_cast<int64_t>(r.get<uint64_t>()); break;
        default: return std::nullopt;
      }
      if (!r.ok()) return std::nullopt;
      return v;
    }
    r.skipValue(t);
  }
  return std::nullopt;
}

}  // namespace velmor
