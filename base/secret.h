// Secret material: a wiping byte buffer and the literal / @file / env:NAME resolver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Overwrites memory in a way the compiler may not drop (OPENSSL_cleanse).
void SecureWipe(void* data, size_t size);
// Wipes a string's characters (its whole capacity) and clears it.
void WipeString(std::string& s);

// A fixed-size byte buffer for keys. Move-only; the bytes are wiped when the
// buffer is destroyed, assigned over or Wipe()d. There is no way to print it.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);  // zero-filled
  explicit SecretBytes(std::span<const uint8_t> data);
  static SecretBytes FromString(std::string_view data);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // An explicit copy, for the rare place that needs two.
  SecretBytes Clone() const;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }

  // Wipes and releases the bytes; the buffer becomes empty.
  void Wipe();

  // Constant-time comparison of contents.
  bool Equals(std::span<const uint8_t> other) const;

  friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Resolves a secret value given on a command line:
//   "@path"    the file's content, with surrounding white space trimmed;
//   "env:NAME" the variable's value, trimmed ("environment variable NAME is not set"
//              when it is absent);
//   otherwise  the value itself.
Result<std::string> ResolveSecret(std::string_view value);

}  // namespace base
