// Text helpers shared by the fit sources (not part of the library's interface).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fit::text {

// A value with a fixed number of decimals, as printf's "%.Nf" writes it.
std::string Fixed(double v, int decimals);

// Lower-case ASCII letters and digits runs of the lower-cased name.
std::vector<std::string> Tokens(std::string_view name);

// True when s is a non-empty run of ASCII digits that fits an int; sets *out.
bool ParseDigits(std::string_view s, int* out);

}  // namespace fit::text
