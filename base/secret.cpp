/*
 * Keeps key bytes in one owned heap block that is cleansed before it is freed, and turns
 * command-line secret values into strings. Destruction and move assignment both go through Wipe,
 * which relies on data_ and size_ agreeing: an empty buffer has a null pointer and size 0.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace base {

void SecureWipe(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void WipeString(std::string& s) {
  // Wipe the whole buffer, including bytes past size() left by earlier contents.
  size_t n = s.capacity();
  // Growing to the present capacity needs no reallocation and makes each byte of the buffer part
  // of the string, so the wipe may write them all.
  s.resize(n);
  SecureWipe(s.data(), n);
  s.clear();
}

SecretBytes::SecretBytes(size_t size) : data_(size ? new uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const uint8_t> data) : SecretBytes(data.size()) {
  // An empty buffer has no allocation, so memcpy is not called with a null pointer.
  if (size_) std::memcpy(data_.get(), data.data(), size_);
}

SecretBytes SecretBytes::FromString(std::string_view data) {
  return SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

SecretBytes::~SecretBytes() { Wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the pointer leaves it null but does not touch the size, which would still claim bytes.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes must be wiped first, since assigning data_ frees them as they are. The
    // self-check above keeps a self-move from wiping its own contents.
    Wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes SecretBytes::Clone() const { return SecretBytes(span()); }

void SecretBytes::Wipe() {
  SecureWipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool SecretBytes::Equals(std::span<const uint8_t> other) const {
  // Differing lengths return at once; the constant-time compare needs two ranges of one length.
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(data_.get(), other.data(), size_) == 0;
}

Result<std::string> ResolveSecret(std::string_view value) {
  if (HasPrefix(value, "@")) {
    std::string path(value.substr(1));
    if (path.empty()) return Err("secret file name is empty");
    auto content = ReadFile(path, 1 << 20);
    if (!content) return Err(content.error());
    std::string out(TrimSpace(*content));
    // TrimSpace only gives a view into content, so the wipe has to wait until out holds its own
    // copy.
    WipeString(*content);
    return out;
  }
  if (HasPrefix(value, "env:")) {
    std::string name(value.substr(4));
    if (name.empty()) return Err("environment variable name is empty");
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return Err(StrCat("environment variable ", name, " is not set"));
    return std::string(TrimSpace(v));
  }
  return std::string(value);
}

}  // namespace base
