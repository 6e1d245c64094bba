// A small bounds-checked reader of DER (definite, minimal lengths; one-byte tags), for
// the certificate extensions the appraisers read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace verifier::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;

struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;  // the content octets
  std::span<const uint8_t> whole;    // tag, length and content
};

// Reads elements one after another from a byte string.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  // The next element, or nullopt when it is truncated, uses a multi-byte tag, an
  // indefinite or non-minimal length, or nothing is left.
  std::optional<Element> Next();
  bool Empty() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The value of a DER text holding exactly one INTEGER (minimally encoded) that fits 64
// signed bits; nullopt for anything else, also when bytes follow it.
std::optional<int64_t> ParseInt64(std::span<const uint8_t> data);

// The content octets of a dotted OID ("1.2.840.113741.1.13.1"); empty when malformed.
base::Bytes EncodeOID(std::string_view dotted);

}  // namespace verifier::der
