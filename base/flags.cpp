/*
 * Turns command-line text into typed variables and prints the flag list, following Go's number
 * syntax. Each definition wraps a variable in a small FlagValue adapter and records it in formal_
 * with a snapshot of its default. Parse copies the arguments into args_ and calls ParseOne until
 * they run out; ParseOne finds the flag by name and lets the adapter's Set parse the text, while
 * Word handles what is not a flag. Successful sets are recorded in actual_, which Given reads.
 * Flags must be defined before Parse, since an unknown name is an error.
 */
#include "base/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/log.h"
#include "base/secret.h"
#include "base/strings.h"

namespace base {
namespace {

// Maps only ASCII letters, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's strconv.underscoreOK: underscores only between digits (a base prefix
// counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit, '_' for an underscore,
  // '!' for anything else. An underscore must follow '0' and be followed by a digit, so "1_000"
  // passes while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Go's strconv.ParseFloat(s, 64), with its error kinds.
Result<double> ParseGoFloat(std::string_view s) {
  if (s.empty()) return Err(std::string(kParseError));
  // Infinity and NaN spellings.
  {
    std::string_view t = s;
    bool neg = false, signed_ = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      signed_ = true;
      t.remove_prefix(1);
    }
    const std::string lower = ToLower(t);
    if (lower == "inf" || lower == "infinity") {
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // A sign may precede inf but not nan: "+nan" goes on to the digit scan, finds no digit and is
    // a parse error.
    if (!signed_ && lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  }
  // Check the syntax ourselves (strtod is more lenient), dropping underscores.
  std::string clean;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') clean.push_back(s[i++]);
  bool hex = false;
  // Needs a character after the prefix. A bare "0x" is read as a decimal 0 with a stray 'x' and
  // fails the length check below.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append("0x");
    i += 2;
  }
  bool underscores = false, digits = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Dropped wherever it stands; UnderscoreOK judges the placement later on the original text, as
    // clean no longer shows it.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) return Err(std::string(kParseError));
      dot = true;
      clean.push_back(c);
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!digits) return Err(std::string(kParseError));
  // In hexadecimal 'e' was already consumed as a digit, so the exponent marker is 'p': "0x1p4" is
  // 16, "1e4" is 10000.
  if (i < s.size() && (hex ? Lower(s[i]) == 'p' : Lower(s[i]) == 'e')) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') break;
      exp_digits = true;
      clean.push_back(c);
    }
    if (!exp_digits) return Err(std::string(kParseError));
  } else if (hex) {
    return Err(std::string(kParseError));  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return Err(std::string(kParseError));
  if (underscores && !UnderscoreOK(s)) return Err(std::string(kParseError));
  // strtod does not clear errno on success, so a stale ERANGE would be misread below.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Err(std::string(kParseError));
  // Only overflow is an error: "1e999" becomes infinity and is refused, while a number too close
  // to zero, such as "1e-999", is returned as strtod rounds it.
  if (errno == ERANGE && std::isinf(v)) return Err(std::string(kRangeError));
  return v;
}

// Like the numeric and boolean adapters below, writes through a pointer it does not own, so the
// target must outlive the use of the flag.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// Serves both Int and Int64. When parsing fails, BASE_TRY leaves Set before the assignment and the
// variable keeps its former value.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = BASE_TRY(ParseGoInt(text));
    return Ok();
  }
  std::string String() const override { return StrCat(*p_); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue : public FlagValue {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = BASE_TRY(ParseGoUint(text));
    return Ok();
  }
  std::string String() const override { return StrCat(*p_); }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class FloatValue : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = BASE_TRY(ParseGoFloat(text));
    return Ok();
  }
  std::string String() const override { return GoFormatFloat(*p_); }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

// IsBoolFlag makes ParseOne leave the next argument alone, so a value has to be attached with '='.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = BASE_TRY(ParseGoBool(text));
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    // Whatever made ParseDuration fail, the user sees the same fixed text as for a malformed
    // number.
    if (!d) return Err(std::string(kParseError));
    *p_ = *d;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  Duration* p_;
};

// Keeps no value: String() is empty and equals the inherited ZeroString(), so the flag list shows
// no default.
class FuncValue : public FlagValue {
 public:
  explicit FuncValue(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Set(std::string_view text) override { return fn_(text); }
  std::string String() const override { return ""; }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Holds the resolved secret; prints as the empty text so no listing shows it.
class SecretValue : public FlagValue {
 public:
  ~SecretValue() override { WipeString(value_); }
  Status Set(std::string_view text) override {
    // Resolved before the old value is touched, so a failure leaves the earlier secret in place.
    auto resolved = ResolveSecret(text);
    if (!resolved) return std::unexpected<Error>(resolved.error());
    // Wiped before the assignment, because the move may release the old buffer, which is then out
    // of reach.
    WipeString(value_);
    value_ = std::move(*resolved);
    return Ok();
  }
  std::string String() const override { return ""; }
  std::string* value() { return &value_; }

 private:
  std::string value_;
};

// For mistakes in the program's own definitions, not in user input. std::endl flushes the message
// first, because std::abort need not flush open streams.
[[noreturn]] void DefinitionFault(const FlagSet& fs, const std::string& message) {
  fs.Output() << message << std::endl;
  std::abort();
}

}  // namespace

// Takes the base from the prefix, then adds up the digits with overflow checks. "0x1f" gives 31
// and "017" gives 15, while "09" is a parse error because 9 is not an octal digit.
Result<uint64_t> ParseGoUint(std::string_view s) {
  if (s.empty()) return Err(std::string(kParseError));
  // Kept with its prefix for UnderscoreOK: in "0x_1f" the underscore is legal only because the
  // prefix precedes it.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // Also takes a plain "0", which leaves no text, so the loop is skipped and n stays 0. A bare
      // "0x" lands here too, and its 'x' is refused as a digit.
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. In base 10 it is 1844674407370955162, since
  // ten times that exceeds the maximum 18446744073709551615.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Err(std::string(kParseError));
    }
    if (d >= base) return Err(std::string(kParseError));
    if (n >= cutoff) return Err(std::string(kRangeError));
    n *= base;
    const uint64_t n1 = n + d;
    // Unsigned addition wraps, so a sum below n means overflow: 18446744073709551610 + 6 becomes
    // 0.
    if (n1 < n) return Err(std::string(kRangeError));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Err(std::string(kParseError));
  return n;
}

// Strips one sign and leaves the magnitude to ParseGoUint: "-0x10" is -16, while "+-5" and a lone
// "-" are parse errors.
Result<int64_t> ParseGoInt(std::string_view s) {
  if (s.empty()) return Err(std::string(kParseError));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t un = BASE_TRY(ParseGoUint(s));
  // 2^63 is allowed as a magnitude after a minus sign, where it is the int64_t minimum, but is one
  // too large without it.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) return Err(std::string(kRangeError));
  if (neg && un > kCutoff) return Err(std::string(kRangeError));
  // Negating the unsigned value avoids signed overflow: 2^63 negates to itself and the cast gives
  // the minimum.
  return neg ? static_cast<int64_t>(-un) : static_cast<int64_t>(un);
}

// Needs an exact spelling: "yes", "tRUE" and the empty text are parse errors.
Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Err(std::string(kParseError));
}

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}
FlagSet::~FlagSet() = default;

std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }

// Every definition ends here. value->String() is read at once as the default, so the variable must
// already hold it.
void FlagSet::Define(FlagValue* value, std::string_view name, std::string_view usage) {
  // ParseOne could never match such names: it refuses a third dash and cuts the name at '='.
  if (!name.empty() && name[0] == '-') DefinitionFault(*this, StrCat("flag ", GoQuote(name), " begins with -"));
  if (name.find('=') != std::string_view::npos) {
    DefinitionFault(*this, StrCat("flag ", GoQuote(name), " contains ="));
  }
  if (formal_.contains(name)) {
    DefinitionFault(*this, name_.empty() ? StrCat("flag redefined: ", name)
                                         : StrCat(name_, " flag redefined: ", name));
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.value = value;
  f.def_value = value->String();
  formal_.emplace(f.name, std::move(f));
}

// Stores the default in the deque for T and hands its address to a V adapter. Growing a deque at
// the end leaves its elements in place, so pointers returned earlier stay valid. std::deque<bool>
// also holds real bool objects, unlike std::vector<bool>, so a bool* can point at one.
template <class V, class T>
T* FlagSet::Own(std::string_view name, T def, std::string_view usage) {
  T* p;
  if constexpr (std::is_same_v<T, std::string>) {
    p = &strings_.emplace_back(std::move(def));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    p = &ints_.emplace_back(def);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    p = &uints_.emplace_back(def);
  } else if constexpr (std::is_same_v<T, double>) {
    p = &floats_.emplace_back(def);
  } else if constexpr (std::is_same_v<T, bool>) {
    p = &bools_.emplace_back(def);
  } else {
    p = &durations_.emplace_back(def);
  }
  Var(std::make_unique<V>(p), name, usage);
  return p;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  return Own<StringValue>(name, std::string(def), usage);
}
int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  return Own<IntValue>(name, def, usage);
}
int64_t* FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  return Own<IntValue>(name, def, usage);
}
uint64_t* FlagSet::Uint(std::string_view name, uint64_t def, std::string_view usage) {
  return Own<UintValue>(name, def, usage);
}
double* FlagSet::Float64(std::string_view name, double def, std::string_view usage) {
  return Own<FloatValue>(name, def, usage);
}
bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  return Own<BoolValue>(name, def, usage);
}
base::Duration* FlagSet::Duration(std::string_view name, base::Duration def, std::string_view usage) {
  return Own<DurationValue>(name, def, usage);
}

// Here and in the similar methods below, the default is stored before Var is called, because
// Define takes its snapshot from the variable.
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  Var(std::make_unique<StringValue>(p), name, usage);
}
void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<IntValue>(p), name, usage);
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<IntValue>(p), name, usage);
}
void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<UintValue>(p), name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<FloatValue>(p), name, usage);
}
void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}
void FlagSet::DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<DurationValue>(p), name, usage);
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn)), name, usage);
}

void FlagSet::Var(FlagValue* value, std::string_view name, std::string_view usage) { Define(value, name, usage); }

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  // Taken before the move empties value. The object keeps its heap address, so the pointer in
  // formal_ stays valid when owned_values_ grows.
  FlagValue* raw = value.get();
  owned_values_.push_back(std::move(value));
  Define(raw, name, usage);
}

std::string* SecretVar(FlagSet& fs, std::string_view name, std::string_view usage) {
  auto value = std::make_unique<SecretValue>();
  // Points into the SecretValue, which stays put when its unique_ptr moves into fs. It is valid as
  // long as fs lives, and the text is empty until the flag is set.
  std::string* p = value->value();
  fs.Var(std::move(value), name, StrCat(usage, " (a literal, @file, or env:NAME; prefer the last two)"));
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Also true after a successful FlagSet::Set. Parse does not clear actual_, so marks from an
// earlier Parse remain.
bool FlagSet::Given(std::string_view name) const { return actual_.contains(name); }

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Err(StrCat("no such flag -", name));
  // A failure returns here, before the flag is marked as given. Unlike ParseOne, this path prints
  // nothing.
  BASE_TRY(it->second.value->Set(value));
  actual_.emplace(std::string(name), true);
  return Ok();
}

void FlagSet::Usage() {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() {
  for (const auto& [name, flag] : formal_) {
    std::string line = StrCat("  -", name);
    // A name in backquotes in the help text is the argument's name in the list.
    std::string usage = flag.usage;
    std::string arg_name;
    bool quoted = false;
    // Help text "the key `file`" gives the argument name file and the text "the key file". A
    // backquote without a partner stays in the text.
    if (size_t i = usage.find('`'); i != std::string::npos) {
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        arg_name = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + arg_name + usage.substr(j + 1);
        quoted = true;
      }
    }
    // Tests quoted, not an empty arg_name, so an empty pair of backquotes suppresses the type
    // name.
    if (!quoted) arg_name = flag.value->IsBoolFlag() ? "" : std::string(flag.value->TypeName());
    if (!arg_name.empty()) line.append(" ").append(arg_name);
    // One-letter flags without an argument name keep the help on the same line.
    line.append(line.size() <= 4 ? "\t" : "\n    \t");
    for (char c : usage) {
      if (c == '\n') {
        line.append("\n    \t");
      } else {
        line.push_back(c);
      }
    }
    // An int flag with default 0 shows nothing, one with default 8 shows "(default 8)". The
    // snapshot is compared, so values set by parsing do not change the list.
    if (flag.def_value != flag.value->ZeroString()) {
      line.append(" (default ");
      line.append(flag.value->QuoteDefault() ? GoQuote(flag.def_value) : flag.def_value);
      line.append(")");
    }
    line.push_back('\n');
    Output() << line;
  }
}

std::unexpected<Error> FlagSet::Fail(std::string message) {
  Output() << message << "\n";
  Usage();
  return std::unexpected<Error>(Error(std::move(message)));
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty argument also goes to Word.
  if (s.size() < 2 || s[0] != '-') return Word(s);
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags: what follows are words
      // Word erases each argument it accepts, which ends the loop below; a refused one returns its
      // error. Even "-x" counts as a word here.
      args_.erase(args_.begin());
      while (!args_.empty()) BASE_TRY(Word(args_.front()));
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(StrCat("bad flag syntax: ", s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first '=': "-o=a=b" sets o to "a=b". "-o=" has a value, the empty text, so the
  // next argument is not consumed.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Returns without Fail, so the usage appears with no error line above it; Parse recognises the
    // message and picks help_status_.
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected<Error>(Error(std::string(kHelpRequested)));
    }
    return Fail(StrCat("flag provided but not defined: -", name));
  }
  FlagValue* fv = it->second.value;
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (auto st = fv->Set(value); !st) {
        return Fail(StrCat("invalid boolean value ", GoQuote(value), " for -", name, ": ", st.error().message()));
      }
    } else if (auto st = fv->Set("true"); !st) {
      return Fail(StrCat("invalid boolean flag ", name, ": ", st.error().message()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(StrCat("flag needs an argument: -", name));
    if (auto st = fv->Set(value); !st) {
      return Fail(StrCat("invalid value ", GoQuote(value), " for flag -", name, ": ", st.error().message()));
    }
  }
  // Reached only when Set succeeded. For a repeated flag this changes nothing, though Set ran
  // again with the newer text.
  actual_.emplace(name, true);
  return true;
}

// Expects a copy of args_.front(), because the front is erased before the word is stored.
// takes_word_ is tested first, as calling an empty std::function throws.
Result<bool> FlagSet::Word(std::string word) {
  if (!takes_word_ || !takes_word_(word)) return Fail(StrCat("unexpected argument ", GoQuote(word)));
  args_.erase(args_.begin());
  words_.push_back(std::move(word));
  return true;
}

// Starts with fresh args_ and words_ but keeps flag values from earlier calls. parsed_ becomes
// true even if parsing fails.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  words_.clear();
  while (true) {
    auto r = ParseOne();
    // r alone means no error, *r means an argument was consumed: true goes on, false ends in Ok(),
    // and an error falls through.
    if (r && *r) continue;
    if (r) return Ok();
    if (handling_ == ErrorHandling::kContinueOnError) return std::unexpected<Error>(r.error());
    const int status = IsHelpRequested(r.error()) ? help_status_ : 2;
    // std::exit does not destroy local objects, so an output stream on a caller's stack could
    // otherwise lose its buffered text.
    Output().flush();
    if (exit_) {
      exit_(status);
    } else {
      std::exit(status);
    }
    return std::unexpected<Error>(r.error());
  }
}

}  // namespace base
