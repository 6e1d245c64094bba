/*
 * Seals a stream as a header and a run of separately authenticated AES-256-GCM chunks, and opens
 * it again. The header holds four magic bytes, a big-endian chunk size and seven nonce bytes, and
 * is associated data for each chunk. Both directions read one chunk ahead, because the nonce says
 * whether a chunk is the last. Input flows through ChunkSource and output goes to the Writer, and
 * either side may expose its own memory to save a copy.
 */
#include "artifact/sealed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/strings.h"

namespace artifact {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'W', 'E', '1'};
// The nonce has 32 bits for the chunk index; going further would repeat nonces under the same key.
constexpr uint64_t kMaxIndex = 0xffffffffu;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// Sets cipher and key only. The nonce follows per chunk, so one context and its expanded key serve
// the whole stream.
base::Result<CipherCtx> NewGCM(std::span<const uint8_t> key, bool encrypt) {
  if (key.size() != 32) return base::Err("key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return base::Err("aes-256-gcm: out of memory");
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) return base::Err("aes-256-gcm: set-up failed");
  return ctx;
}

// Reads until buf is full or the input ends.
base::Result<size_t> ReadFull(Reader& r, uint8_t* buf, size_t size) {
  // A reader may return less than asked for before its end, so only a zero-byte read stops the
  // loop early. A result below size therefore means the input has ended.
  size_t got = 0;
  while (got < size) {
    size_t n = BASE_TRY(r.Read({buf + got, size - got}));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// One chunk's input: a view of the reader's memory, or bytes read into one of two own
// buffers (then writable, with room for the tag after the data).
struct Chunk {
  const uint8_t* data = nullptr;
  size_t n = 0;
  // Null for a view, whose memory belongs to the reader and must not be written to.
  uint8_t* own = nullptr;
};

// Two buffers take turns so that the current chunk stays intact while the next is read. A chunk is
// valid only until the second following call of Next, which reuses its buffer. cap must cover size
// plus whatever is written in place after the data.
class ChunkSource {
 public:
  ChunkSource(Reader& r, size_t size, size_t cap) : r_(r), size_(size), cap_(cap) {}

  base::Result<Chunk> Next() {
    // An empty view counts as an answer too: it gives n = 0, the same sign of the end as an empty
    // read.
    if (auto v = r_.View(size_)) return Chunk{v->data(), v->size(), nullptr};
    std::unique_ptr<uint8_t[]>& buf = bufs_[which_];
    which_ ^= 1;
    // Allocated on first need, so input served wholly by views costs no buffers.
    if (!buf) buf.reset(new uint8_t[cap_]);
    size_t n = BASE_TRY(ReadFull(r_, buf.get(), size_));
    return Chunk{buf.get(), n, buf.get()};
  }

  // Space for an output chunk when neither the input buffer nor the writer can hold it.
  uint8_t* Scratch() {
    if (!scratch_) scratch_.reset(new uint8_t[cap_]);
    return scratch_.get();
  }

 private:
  Reader& r_;
  size_t size_, cap_;
  std::unique_ptr<uint8_t[]> bufs_[2], scratch_;
  int which_ = 0;
};

// Seals in[0, n) into out (which may be in), followed by the tag.
bool SealChunk(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], const uint8_t* aad, const uint8_t* in, size_t n,
               uint8_t* out) {
  int len = 0;
  // Setting a nonce alone restarts the context for a new message and keeps the key. The tag can be
  // fetched only after the final call.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(kHeaderSize)) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + n) == 1;
}

// Opens in[0, n) (ciphertext then tag, n >= 16) into out (which may be in).
bool OpenChunk(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], const uint8_t* aad, const uint8_t* in, size_t n,
               uint8_t* out) {
  // Without this check the subtraction below would wrap around.
  if (n < kTagSize) return false;
  size_t body = n - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + body, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(kHeaderSize)) != 1) return false;
  // Plaintext reaches out before the tag is verified, so after a false result the caller must not
  // use it.
  if (body > 0 && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(body)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, tag, &len) == 1;
}

}  // namespace

base::Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Err(base::StrCat("read: ", std::strerror(errno)));
  }
}

base::Status FdWriter::Write(std::span<const uint8_t> data) {
  // One write may take only part of the data, so the loop goes on with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::StrCat("write: ", std::strerror(errno)));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<size_t> MemoryReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

// At the end of the data this gives an empty view rather than no value. The view points into the
// caller's memory and advances the position just as Read does.
std::optional<std::span<const uint8_t>> MemoryReader::View(size_t max) {
  std::span<const uint8_t> v = data_.first(std::min(max, data_.size()));
  data_ = data_.subspan(v.size());
  return v;
}

base::Status SpanWriter::Write(std::span<const uint8_t> data) {
  // Subtracting is free of overflow because pos_ does not pass the size, whereas pos_ +
  // data.size() could wrap.
  if (data.size() > out_.size() - pos_) return base::Err("output buffer full");
  if (!data.empty()) std::memcpy(out_.data() + pos_, data.data(), data.size());
  pos_ += data.size();
  return base::Ok();
}

// Lending does not move the position; Commit does, once the space has been filled. When n does not
// fit the result is empty, and the caller falls back to Write, which reports the full buffer.
std::span<uint8_t> SpanWriter::Lend(size_t n) {
  if (n > out_.size() - pos_) return {};
  return out_.subspan(pos_, n);
}

base::Status SpanWriter::Commit(size_t n) {
  if (n > out_.size() - pos_) return base::Err("output buffer full");
  pos_ += n;
  return base::Ok();
}

base::Status BytesWriter::Write(std::span<const uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return base::Ok();
}

namespace detail {

void ChunkNonce(const uint8_t prefix[7], uint32_t index, bool last, uint8_t out[12]) {
  // Prefix, big-endian index, last flag. Index 258 as the last chunk gives 0, 0, 1, 2, 1 after the
  // prefix.
  std::memcpy(out, prefix, 7);
  out[7] = static_cast<uint8_t>(index >> 24);
  out[8] = static_cast<uint8_t>(index >> 16);
  out[9] = static_cast<uint8_t>(index >> 8);
  out[10] = static_cast<uint8_t>(index);
  out[11] = last ? 1 : 0;
}

base::Status EncryptChunked(Writer& w, Reader& r, std::span<const uint8_t> key, uint32_t chunk_size,
                            const uint8_t* prefix) {
  CipherCtx ctx = BASE_TRY(NewGCM(key, true));
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, 4);
  header[4] = static_cast<uint8_t>(chunk_size >> 24);
  header[5] = static_cast<uint8_t>(chunk_size >> 16);
  header[6] = static_cast<uint8_t>(chunk_size >> 8);
  header[7] = static_cast<uint8_t>(chunk_size);
  // A given prefix is copied as it is, which makes the output repeatable; it must not be reused
  // with the same key.
  if (prefix) std::memcpy(header + 8, prefix, 7);
  else if (RAND_bytes(header + 8, 7) != 1) return base::Err("random source failed");
  BASE_TRY(w.Write({header, kHeaderSize}));

  ChunkSource src(r, chunk_size, size_t{chunk_size} + kTagSize);
  // May be empty: an empty input still gives one chunk, flagged as last and holding only a tag.
  Chunk cur = BASE_TRY(src.Next());
  for (uint64_t i = 0;; ++i) {
    if (i > kMaxIndex) return base::Err("file too large");
    Chunk next = BASE_TRY(src.Next());
    // With a chunk size of 4, 10 bytes seal as 4, 4 and 2. 8 bytes seal as 4 and 4, the second
    // flagged as last, with no empty chunk after it.
    bool last = next.n == 0;
    uint8_t nonce[12];
    ChunkNonce(header + 8, static_cast<uint32_t>(i), last, nonce);
    const size_t out_n = cur.n + kTagSize;
    std::span<uint8_t> lent = w.Lend(out_n);
    // In order of preference: straight into the writer's memory, in place in the own buffer, which
    // has room for the tag, or into scratch space when the input is a read-only view.
    uint8_t* dst = !lent.empty() ? lent.data() : cur.own ? cur.own : src.Scratch();
    if (!SealChunk(ctx.get(), nonce, header, cur.data, cur.n, dst)) return base::Err("aes-256-gcm: seal failed");
    if (!lent.empty()) BASE_TRY(w.Commit(out_n));
    else BASE_TRY(w.Write({dst, out_n}));
    if (last) return base::Ok();
    cur = next;
  }
}

}  // namespace detail

base::Status Encrypt(Writer& w, Reader& r, std::span<const uint8_t> key) {
  return detail::EncryptChunked(w, r, key, kChunkSize);
}

// Chunks are written out as they are verified, so after an error w may already hold the start of
// the plaintext, and the caller must discard it.
base::Status Decrypt(Writer& w, Reader& r, std::span<const uint8_t> key) {
  CipherCtx ctx = BASE_TRY(NewGCM(key, false));
  uint8_t header[kHeaderSize];
  auto got = ReadFull(r, header, kHeaderSize);
  if (!got || *got < kHeaderSize || std::memcmp(header, kMagic, 4) != 0) return base::Err(std::string(kCorrupt));
  uint32_t chunk_size = (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
                        uint32_t{header[7]};
  // The size comes from the input and is not yet authenticated at this point, so it is bounded
  // before buffers are allocated from it.
  if (chunk_size == 0 || chunk_size > kMaxChunkSize) return base::Err(std::string(kCorrupt));

  ChunkSource src(r, size_t{chunk_size} + kTagSize, size_t{chunk_size} + kTagSize);
  auto first = src.Next();
  // Even empty plaintext has one chunk, so a bare header is corrupt.
  if (!first || first->n == 0) return base::Err(std::string(kCorrupt));
  Chunk cur = *first;
  for (uint64_t i = 0;; ++i) {
    if (i > kMaxIndex) return base::Err(std::string(kCorrupt));
    Chunk next = BASE_TRY(src.Next());
    // Detects a stream cut at a chunk boundary: the chunk that is now final was sealed with flag 0
    // but is opened with flag 1, so its tag fails. Swapped chunks fail likewise through the index.
    bool last = next.n == 0;
    uint8_t nonce[12];
    detail::ChunkNonce(header + 8, static_cast<uint32_t>(i), last, nonce);
    // A piece shorter than a tag gives 0 here and is then refused by OpenChunk before anything is
    // written.
    const size_t out_n = cur.n >= kTagSize ? cur.n - kTagSize : 0;
    std::span<uint8_t> lent = out_n > 0 ? w.Lend(out_n) : std::span<uint8_t>();
    uint8_t* dst = !lent.empty() ? lent.data() : cur.own ? cur.own : src.Scratch();
    if (!OpenChunk(ctx.get(), nonce, header, cur.data, cur.n, dst)) {
      // Lent space is the caller's memory: leave no unauthenticated plaintext in it.
      if (!lent.empty()) std::memset(lent.data(), 0, lent.size());
      return base::Err(std::string(kCorrupt));
    }
    if (!lent.empty()) BASE_TRY(w.Commit(out_n));
    else BASE_TRY(w.Write({dst, out_n}));
    if (last) return base::Ok();
    cur = next;
  }
}

}  // namespace artifact
