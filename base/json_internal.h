// What the files of the JSON codec share (its parser, writer and decoders); for them
// alone, not for users of base/json.h.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::json::internal {

inline constexpr char kHex[] = "0123456789abcdef";

// JSON's white space.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Ok when json is exactly one JSON text, else the parser's syntax error.
Status CheckSyntax(std::string_view json);

// Appends valid JSON laid out as Go's json.Indent does, its outermost value at `depth`:
// each element on its own line starting with prefix and one indent per level, ": "
// after names, {} and [] kept short, white space outside strings dropped.
void AppendIndented(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent,
                    int depth);

}  // namespace base::json::internal
