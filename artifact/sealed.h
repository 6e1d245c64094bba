// Sealed model files (".owe"): a 15-byte header ("OWE1", the plaintext chunk size as
// big-endian uint32, a 7-byte random nonce prefix) followed by AES-256-GCM chunks, each
// one chunk of plaintext plus its 16-byte tag. Chunk i uses the nonce prefix, i as
// big-endian uint32 and a last-chunk flag byte; every chunk authenticates the header.
// Both directions stream through two chunk buffers, whatever the file size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace artifact {

inline constexpr size_t kHeaderSize = 15;
inline constexpr uint32_t kChunkSize = 4u << 20;      // what the writer always uses
inline constexpr uint32_t kMaxChunkSize = 64u << 20;  // the largest a reader accepts
inline constexpr size_t kTagSize = 16;
inline constexpr std::string_view kCorrupt = "encrypted weights corrupt, truncated or tampered with";

// A byte source: Read fills up to buf.size() bytes and returns how many; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // A reader over memory hands out its next bytes without a copy: max bytes, fewer only
  // when the input ends, consumed by the call. Others return nullopt.
  virtual std::optional<std::span<const uint8_t>> View(size_t /*max*/) { return std::nullopt; }
};

// A byte sink that takes every byte it is given or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  // A writer into memory lends the next n bytes of its own space to be filled in place;
  // they count as written only after Commit(n). Others return an empty span.
  virtual std::span<uint8_t> Lend(size_t /*n*/) { return {}; }
  virtual base::Status Commit(size_t /*n*/) { return base::Err("writer lends no space"); }
};

// Reads and writes a file descriptor the caller owns.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

// Reads from memory the caller keeps alive.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::optional<std::span<const uint8_t>> View(size_t max) override;

 private:
  std::span<const uint8_t> data_;
};
// Appends to a byte buffer the caller keeps alive.
class BytesWriter : public Writer {
 public:
  explicit BytesWriter(base::Bytes& out) : out_(out) {}
  base::Status Write(std::span<const uint8_t> data) override;

 private:
  base::Bytes& out_;
};

// Writes into a buffer the caller keeps alive; writing past its end fails.
class SpanWriter : public Writer {
 public:
  explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}
  base::Status Write(std::span<const uint8_t> data) override;
  std::span<uint8_t> Lend(size_t n) override;
  base::Status Commit(size_t n) override;
  // Bytes written so far.
  size_t size() const { return pos_; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

// Seals the reader's plaintext into w with a fresh nonce prefix; key is the 32-byte data key.
base::Status Encrypt(Writer& w, Reader& r, std::span<const uint8_t> key);
// Writes the plaintext of a sealed stream chunk by chunk as each authenticates; after a
// failure the output holds a prefix and must be discarded.
base::Status Decrypt(Writer& w, Reader& r, std::span<const uint8_t> key);

namespace detail {
// Encrypt with another chunk size (readers accept 1 byte to 64 MiB) and, when prefix is
// not null, the given 7-byte nonce prefix instead of a fresh one (known-answer tests).
base::Status EncryptChunked(Writer& w, Reader& r, std::span<const uint8_t> key, uint32_t chunk_size,
                            const uint8_t* prefix = nullptr);
// The 12-byte nonce of chunk `index`.
void ChunkNonce(const uint8_t prefix[7], uint32_t index, bool last, uint8_t out[12]);
}  // namespace detail

}  // namespace artifact
