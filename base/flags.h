// Command-line flags that behave like Go's flag package.
//
//   base::FlagSet fs("id", base::ErrorHandling::kExitOnError);
//   std::string* key = fs.String("key", "node.key", "the node's key `file`");
//   std::string* token = base::SecretVar(fs, "join-token", "one-time join token");
//   if (!fs.Parse(args)) return ...;   // with kExitOnError the process has ended
//
// Syntax: "-name value", "-name=value", also with two dashes. A boolean flag is
// set by "-name" alone or "-name=false"; "-name false" leaves "false" as the first
// remaining argument. An argument that is not a flag (a lone "-" is not a flag,
// and everything after "--" is not either) is a word. A command takes no words
// unless it says which with TakeWords: any other word is a flag error, so a stray
// word never makes the flags after it go unread. A word the command takes is kept
// in Args() and parsing goes on after it.
//
// "-h" and "-help" (unless defined) print "Usage of NAME:" and the flag list to
// the output and end with status 0 (see SetHelpStatus); any other flag error
// prints the error message, then the same text, and ends with status 2. With
// kContinueOnError the error is returned instead (kHelpRequested for help).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace base {

// A flag's value. Set parses the text given on the command line; String prints
// the current value (the flag list shows the default this way).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag needs no argument: "-x" means Set("true").
  virtual bool IsBoolFlag() const { return false; }
  // The type shown in the flag list when the help text names none in backquotes
  // (empty for boolean flags).
  virtual std::string_view TypeName() const { return "value"; }
  // String() of the type's zero value; the flag list shows a default only when it
  // differs. A value whose String() is always empty never shows one.
  virtual std::string ZeroString() const { return ""; }
  // Defaults of text flags are shown quoted.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;
  std::string def_value;  // value->String() when the flag was defined
};

enum class ErrorHandling { kContinueOnError, kExitOnError };

// The error message Parse returns for "-h" / "-help" under kContinueOnError.
inline constexpr std::string_view kHelpRequested = "flag: help requested";
inline bool IsHelpRequested(const Error& e) { return e.message() == kHelpRequested; }

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Definitions. The pointer-returning forms keep the storage in the flag set.
  // Defining a name twice is a programming error and aborts.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  base::Duration* Duration(std::string_view name, base::Duration def, std::string_view usage);

  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage);

  // A flag that calls fn with each value given (Go's flag.Func).
  void Func(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn);
  // A flag with a value of the caller's own type; the caller keeps it alive.
  void Var(FlagValue* value, std::string_view name, std::string_view usage);
  // Like Var, the flag set owning the value.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parses arguments (without the program and command names). On a flag error it
  // prints as described above, then ends the process (kExitOnError) or returns the
  // error (kContinueOnError). If an injected exit function returns, Parse returns
  // the error too.
  Status Parse(std::span<const std::string> args);

  // The words this command takes, in the order given; any other word is refused
  // with "unexpected argument" (exit status 2). Without a call, no word is taken.
  void TakeWords(std::function<bool(std::string_view)> takes) { takes_word_ = std::move(takes); }

  // The words taken, in order.
  const std::vector<std::string>& Args() const { return words_; }
  bool Parsed() const { return parsed_; }

  // Sets a flag as if it was given on the command line.
  Status Set(std::string_view name, std::string_view value);
  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // True when the command line gave the flag.
  bool Given(std::string_view name) const;

  // Writes "Usage of NAME:" and the flag list to the output.
  void Usage();
  // Writes the flag list to the output: flags sorted by name, Go's layout.
  void PrintDefaults();

  const std::string& Name() const { return name_; }
  std::ostream& Output() const;
  // Where the flag list and error messages go (standard error unless set).
  void SetOutput(std::ostream& out) { out_ = &out; }
  // How the process ends under kExitOnError (std::exit unless set).
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  // Exit status after "-h" under kExitOnError (0 unless set).
  void SetHelpStatus(int status) { help_status_ = status; }

 private:
  template <class V, class T>
  T* Own(std::string_view name, T def, std::string_view usage);
  void Define(FlagValue* value, std::string_view name, std::string_view usage);
  // Parses one flag; returns true when one was consumed. Fails with the message.
  Result<bool> ParseOne();
  // A word: taken (kept in Args(), parsing goes on) or refused.
  Result<bool> Word(std::string word);
  std::unexpected<Error> Fail(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::vector<std::string> words_;
  std::function<bool(std::string_view)> takes_word_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
  std::function<void(int)> exit_;
  int help_status_ = 0;
  std::vector<std::unique_ptr<FlagValue>> owned_values_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<double> floats_;
  std::deque<bool> bools_;
  std::deque<base::Duration> durations_;
};

// Defines a text flag for a secret value: a literal, "@path" (the file's content,
// trimmed) or "env:NAME" (the variable's value, trimmed), resolved with
// ResolveSecret while the flags are parsed, so a file that cannot be read or an
// unset variable is a flag error. The help text gets the suffix
// " (a literal, @file, or env:NAME; prefer the last two)". The flag list never
// shows the value. Returns where the resolved value is stored.
std::string* SecretVar(FlagSet& fs, std::string_view name, std::string_view usage);

// Go's strconv.ParseInt / ParseUint with base 0 ("0x1f", "0o17", "017", "0b101",
// "1_000"); errors "parse error" and "value out of range" like the flag package.
Result<int64_t> ParseGoInt(std::string_view s);
Result<uint64_t> ParseGoUint(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseGoBool(std::string_view s);

}  // namespace base
