// A reader that digests what passes through it, so a file can be hashed in the same
// pass that consumes it (the digest then describes exactly the bytes that were used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "artifact/manifest.h"
#include "artifact/sealed.h"
#include "base/result.h"

// OpenSSL's digest context, kept out of this header.
struct evp_md_ctx_st;

namespace artifact {

// Hands out the inner reader's bytes unchanged while feeding them to SHA-256.
class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& inner);
  ~HashingReader() override;
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Lower-case hex SHA-256 and count of the bytes handed out so far.
  base::Result<FileDigest> Sum() const;

 private:
  Reader& inner_;
  ::evp_md_ctx_st* md_;
  int64_t total_ = 0;
};

}  // namespace artifact
