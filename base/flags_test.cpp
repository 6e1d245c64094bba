/*
 * Runs FlagSet on fixed and generated command lines and compares parsed values, leftover words,
 * exit status, printed text and returned errors with what is expected. The main test builds a new
 * flag set for each table row and replaces process exit with a callback that records the status,
 * so rows that would end a process can share one loop. Its fixture supplies the token file and
 * environment variables that the secret rows read. Further tests cover explicit-flag tracking,
 * commands that accept words, pseudo-random lines checked against a small model, and the integer
 * and bool parsers.
 */
#include "base/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/log.h"
#include "base/strings.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The flag list of the fixture below, as "-h" prints it.
constexpr std::string_view kHelp =
    "Usage of test:\n"
    "  -big int\n"
    "    \ta big number\n"
    "  -d duration\n"
    "    \tpolling period (default 1h0m0s)\n"
    "  -f float\n"
    "    \tratio (default 0.5)\n"
    "  -gate value\n"
    "    \tgate mode: on or off\n"
    "  -n int\n"
    "    \tcount (default 3)\n"
    "  -name name\n"
    "    \tthe node name\n"
    "    \tshown to operators (default \"anon\")\n"
    "  -token value\n"
    "    \tjoin token (a literal, @file, or env:NAME; prefer the last two)\n"
    "  -u uint\n"
    "    \tunsigned count\n"
    "  -v\tverbose\n"
    "  -x-ratio float\n"
    "    \tzero default stays hidden\n";

// One row of the CommandLines table. Rows are filled by position, so the member order is part of
// the table's format, and a new member belongs at the end with a default so that existing rows
// keep their meaning.
struct Case {
  std::string name;
  std::vector<std::string> args;
  // Flag values after parsing (checked when the parse did not end the process).
  std::string values;
  // Arguments left after the flags, joined by spaces.
  std::string rest;
  // Exit status, or -1 when the process would go on.
  int status;
  // Everything written to the flag set's output.
  std::string out;
  // With kExitOnError a failed parse must reach the exit callback. With kContinueOnError the
  // status must stay -1, although the same message and flag list are still printed.
  ErrorHandling mode = ErrorHandling::kExitOnError;
  // The error Parse returns, "" for success.
  std::string err = "";
  // Zero means SetHelpStatus is not called, so those rows check the status a flag set uses for
  // help by default.
  int help_status = 0;
};

// The value text when no flag is given. The order and spacing must match the StrCat call in the
// test loop character for character.
constexpr std::string_view kDefaults = "name=anon n=3 big=0 u=0 f=0.5 v=false d=1h0m0s token= gate=";

// Builds the expected text for a row that changes one flag, by replacing the first occurrence of
// `from` in kDefaults. `from` must occur there, or find returns npos and replace throws
// std::out_of_range. WithDefault("f=0.5", "f=1000") changes the f entry and leaves the other eight
// alone.
std::string WithDefault(std::string_view from, std::string_view to) {
  std::string s(kDefaults);
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Gives each test a directory with a token file, one environment variable that is set and one that
// is certain to be unset, and removes what it created afterwards.
class FlagSetTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing, and deleting,
    // each other's directory.
    dir_ = std::filesystem::path(testing::TempDir()) / StrCat("flags_test_", ::getpid());
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test reads it. The final newline is there to be trimmed: the row that reads this file
    // expects "s3cret" without it.
    std::ofstream(dir_ / "token.txt") << "s3cret\n";
    ::setenv("DV_FLAGS_TEST_SET", "  tok-from-env \n", 1);
    ::unsetenv("DV_FLAGS_TEST_UNSET");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("DV_FLAGS_TEST_SET");
  }
  std::filesystem::path dir_;
};

TEST_F(FlagSetTest, CommandLines) {
  // dir_ is set in SetUp, so this path, and the table that uses it, can only be built inside the
  // test body.
  const std::string kSecretFile = (dir_ / "token.txt").string();
  const std::string kMissing = (dir_ / "missing.txt").string();
  // Each row states the whole result, so a flag that changes by accident fails the row too. In the
  // row on int bases, 0x1f is 16 + 15 = 31, 010 is read as octal and gives 8, and 1_000 loses its
  // separator and gives 1000.
  const std::vector<Case> cases = {
      {"no arguments", {}, std::string(kDefaults), "", -1, ""},
      {"value as next argument", {"-name", "box", "-n", "7"}, "name=box n=7 big=0 u=0 f=0.5 v=false d=1h0m0s token= gate=", "", -1, ""},
      {"value after equals and two dashes", {"-name=a=b", "--n=-4"}, "name=a=b n=-4 big=0 u=0 f=0.5 v=false d=1h0m0s token= gate=", "", -1, ""},
      {"empty value after equals", {"-name="}, WithDefault("name=anon", "name="), "", -1, ""},
      {"int bases and separators", {"-n", "0x1f", "-big", "010", "-u", "1_000"}, "name=anon n=31 big=8 u=1000 f=0.5 v=false d=1h0m0s token= gate=", "", -1, ""},
      {"int64 minimum", {"-big", "-9223372036854775808"}, WithDefault("big=0", "big=-9223372036854775808"), "", -1, ""},
      {"float forms", {"-f", "1e3"}, WithDefault("f=0.5", "f=1000"), "", -1, ""},
      {"duration", {"-d", "90m"}, WithDefault("d=1h0m0s", "d=1h30m0s"), "", -1, ""},
      {"bool alone", {"-v"}, WithDefault("v=false", "v=true"), "", -1, ""},
      {"bool with equals", {"-v=true", "-v=false"}, std::string(kDefaults), "", -1, ""},
      {"custom value", {"-gate", "on"}, WithDefault("gate=", "gate=on"), "", -1, ""},
      {"secret literal", {"-token", "plain"}, WithDefault("token=", "token=plain"), "", -1, ""},
      {"secret from file, newline trimmed", {"-token", "@" + kSecretFile}, WithDefault("token=", "token=s3cret"), "", -1, ""},
      {"secret from environment, trimmed", {"-token=env:DV_FLAGS_TEST_SET"}, WithDefault("token=", "token=tok-from-env"), "", -1, ""},

      {"help", {"-h"}, "", "", 0, std::string(kHelp)},
      {"long help", {"--help", "-n", "x"}, "", "", 0, std::string(kHelp)},
      {"help with another status", {"-help"}, "", "", 2, std::string(kHelp), ErrorHandling::kExitOnError, "", 2},
      {"unknown flag", {"-x"}, "", "", 2, "flag provided but not defined: -x\n" + std::string(kHelp)},
      {"bad number", {"-n", "abc"}, "", "", 2, "invalid value \"abc\" for flag -n: parse error\n" + std::string(kHelp)},
      {"number out of range", {"-n", "9223372036854775808"}, "", "", 2,
       "invalid value \"9223372036854775808\" for flag -n: value out of range\n" + std::string(kHelp)},
      {"negative uint", {"-u", "-1"}, "", "", 2, "invalid value \"-1\" for flag -u: parse error\n" + std::string(kHelp)},
      {"misplaced separator", {"-n", "1__0"}, "", "", 2, "invalid value \"1__0\" for flag -n: parse error\n" + std::string(kHelp)},
      {"bad float", {"-f", "1.5x"}, "", "", 2, "invalid value \"1.5x\" for flag -f: parse error\n" + std::string(kHelp)},
      {"duration without unit", {"-d", "5"}, "", "", 2, "invalid value \"5\" for flag -d: parse error\n" + std::string(kHelp)},
      {"bad bool", {"-v=maybe"}, "", "", 2, "invalid boolean value \"maybe\" for -v: parse error\n" + std::string(kHelp)},
      {"missing argument", {"-n"}, "", "", 2, "flag needs an argument: -n\n" + std::string(kHelp)},
      // A word the command does not take is refused, so the flags after it are never
      // silently dropped.
      {"bool does not take the next argument", {"-v", "false", "-n", "5"}, "", "", 2,
       "unexpected argument \"false\"\n" + std::string(kHelp)},
      {"stray word before flags", {"-n", "5", "serve", "-v"}, "", "", 2,
       "unexpected argument \"serve\"\n" + std::string(kHelp)},
      {"stray word last", {"-n", "5", "extra"}, "", "", 2, "unexpected argument \"extra\"\n" + std::string(kHelp)},
      {"lone dash is a word", {"-", "-v"}, "", "", 2, "unexpected argument \"-\"\n" + std::string(kHelp)},
      {"after a double dash all are words", {"-v", "--", "-n", "5"}, "", "", 2,
       "unexpected argument \"-n\"\n" + std::string(kHelp)},
      {"double dash at the end", {"-v", "--"}, WithDefault("v=false", "v=true"), "", -1, ""},
      {"three dashes", {"---x"}, "", "", 2, "bad flag syntax: ---x\n" + std::string(kHelp)},
      {"equals first", {"-=x"}, "", "", 2, "bad flag syntax: -=x\n" + std::string(kHelp)},
      {"custom value refused", {"-gate", "maybe"}, "", "", 2,
       "invalid value \"maybe\" for flag -gate: gate must be on or off\n" + std::string(kHelp)},
      {"unset secret variable", {"-token", "env:DV_FLAGS_TEST_UNSET"}, "", "", 2,
       "invalid value \"env:DV_FLAGS_TEST_UNSET\" for flag -token: environment variable DV_FLAGS_TEST_UNSET is not set\n" +
           std::string(kHelp)},
      // The resolved secret never shows in the flag list printed after a later error.
      {"secret hidden in flag list", {"-token", "@" + kSecretFile, "-bogus"}, "", "", 2,
       "flag provided but not defined: -bogus\n" + std::string(kHelp)},

      {"continue: help returned", {"-h"}, "", "", -1, std::string(kHelp), ErrorHandling::kContinueOnError,
       std::string(kHelpRequested)},
      {"continue: stray word returned", {"stray"}, "", "", -1, "unexpected argument \"stray\"\n" + std::string(kHelp),
       ErrorHandling::kContinueOnError, "unexpected argument \"stray\""},
      {"continue: error returned", {"-n", "x"}, "", "", -1,
       "invalid value \"x\" for flag -n: parse error\n" + std::string(kHelp), ErrorHandling::kContinueOnError,
       "invalid value \"x\" for flag -n: parse error"},
  };

  for (const auto& c : cases) {
    // Adds the row's name to any failure message below, since all rows share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    FlagSet fs("test", c.mode);
    std::ostringstream out;
    // Stays -1 unless the exit callback runs, which is how a row tells "went on" from "exited with
    // status 0".
    int status = -1;
    fs.SetOutput(out);
    // Unlike a real exit, this callback returns, so Parse carries on and hands back its error. The
    // else branch below relies on that even for rows that expect an exit status.
    fs.SetExit([&](int s) { status = s; });
    if (c.help_status != 0) fs.SetHelpStatus(c.help_status);

    // The backquoted word becomes the value's type name in the flag list ("-name name" in kHelp)
    // and loses its quotes. The text after the newline is printed on its own indented line.
    std::string* name = fs.String("name", "anon", "the node `name`\nshown to operators");
    int64_t* n = fs.Int("n", 3, "count");
    int64_t* big = fs.Int64("big", 0, "a big number");
    uint64_t* u = fs.Uint("u", 0, "unsigned count");
    double* f = fs.Float64("f", 0.5, "ratio");
    // The returned pointer is not needed: the flag exists for its entry in kHelp, which shows no
    // "(default 0)".
    fs.Float64("x-ratio", 0, "zero default stays hidden");
    bool* v = fs.Bool("v", false, "verbose");
    Duration* d = fs.Duration("d", 1h, "polling period");
    // The string holds the resolved secret, not the argument: "@" plus the token file's path ends
    // up as "s3cret".
    std::string* token = SecretVar(fs, "token", "join token");
    std::string gate;
    fs.Func("gate", "gate mode: on or off", [&](std::string_view s) -> Status {
      // This text is printed after the prefix naming the value and the flag, as the "custom value
      // refused" row shows. gate is assigned only after the check, so a refused value leaves it
      // empty.
      if (s != "on" && s != "off") return Err("gate must be on or off");
      gate = std::string(s);
      return Ok();
    });

    // Nothing may go to standard output.
    std::ostringstream captured_stdout;
    // captured_stdout dies at the end of the iteration, so std::cout must get its old buffer back
    // before then. Restoring it right after Parse also puts it ahead of the assertions that can
    // leave the test early.
    auto* old_cout = std::cout.rdbuf(captured_stdout.rdbuf());
    Status st = fs.Parse(c.args);
    std::cout.rdbuf(old_cout);

    EXPECT_EQ(captured_stdout.str(), "");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.str(), c.out);
    // Holds for every row, including those that read the token file, whatever their expected
    // output says.
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
    // Only here did the parse succeed, so only here are the flag values and leftover words
    // compared. All other rows, including the kContinueOnError ones, must come back with an error.
    if (c.status == -1 && c.mode == ErrorHandling::kExitOnError) {
      // A failed ASSERT returns from the test body, so the remaining rows are not run. It has to
      // stop here because the values are meaningless after an error.
      ASSERT_TRUE(st.has_value()) << st.error().message();
      // Values are compared in normalized form, not as typed: "1e3" appears as 1000 and "90m" as
      // 1h30m0s.
      EXPECT_EQ(StrCat("name=", *name, " n=", *n, " big=", *big, " u=", *u, " f=", GoFormatFloat(*f), " v=", *v,
                       " d=", FormatDuration(*d), " token=", *token, " gate=", gate),
                c.values);
      EXPECT_EQ(Join(fs.Args(), " "), c.rest);
    } else {
      ASSERT_FALSE(st.has_value());
      // An empty err means the row does not check the returned message. Rows that exit leave it
      // empty and check the printed text instead.
      if (!c.err.empty()) {
        EXPECT_EQ(st.error().message(), c.err);
      }
    }
  }
}

// The argument "x" equals the default of -a, so Given must report that the flag appeared, not that
// its value changed. A flag assigned through Set counts as given as well.
TEST_F(FlagSetTest, GivenAndSetTrackExplicitFlags) {
  FlagSet fs("t", ErrorHandling::kContinueOnError);
  fs.String("a", "x", "");
  fs.Bool("b", false, "");
  std::vector<std::string> args = {"-a", "x"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_TRUE(fs.Given("a"));
  EXPECT_FALSE(fs.Given("b"));
  ASSERT_TRUE(fs.Set("b", "true"));
  EXPECT_TRUE(fs.Given("b"));
  EXPECT_EQ(fs.Set("zz", "1").error().message(), "no such flag -zz");
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_NE(fs.Lookup("a"), nullptr);
  EXPECT_EQ(fs.Lookup("a")->def_value, "x");
}

// A command that takes some words keeps them and reads the flags after them; any
// other word is still refused.
TEST(FlagSetWords, TakenWordsAreKeptAndParsingGoesOn) {
  // dir and words are compared only when ok is true; a refused line says nothing about them.
  struct WordCase {
    std::vector<std::string> args;
    bool ok;
    std::string dir;
    std::string words;
  };
  // The third row shows that a word after "--" is still offered to the predicate and kept. In the
  // last one the second "-dir" follows "--", so it counts as a word, and it is refused because the
  // predicate does not accept it.
  for (const auto& c : std::vector<WordCase>{
           {{"/S", "-dir", "x"}, true, "x", "/S"},
           {{"-dir", "x", "/s", "/S"}, true, "x", "/s /S"},
           {{"--", "/S"}, true, "", "/S"},
           {{"/S", "stray", "-dir", "x"}, false, "", ""},
           {{"-dir", "x", "--", "-dir"}, false, "", ""},
       }) {
    SCOPED_TRACE(Join(c.args, " "));
    FlagSet fs("setup", ErrorHandling::kContinueOnError);
    std::ostringstream out;
    fs.SetOutput(out);
    std::string* dir = fs.String("dir", "", "folder");
    // The comparison is exact, so each accepted spelling is listed.
    fs.TakeWords([](std::string_view w) { return w == "/S" || w == "/s"; });
    Status st = fs.Parse(c.args);
    ASSERT_EQ(st.has_value(), c.ok) << out.str();
    if (c.ok) {
      EXPECT_EQ(*dir, c.dir);
      EXPECT_EQ(Join(fs.Args(), " "), c.words);
    } else {
      // rfind with position 0 can match only at the start of the string, which makes this a prefix
      // test.
      EXPECT_EQ(st.error().message().rfind("unexpected argument ", 0), 0u) << st.error().message();
    }
  }
}

// Generated command lines of flags and words: a line parses exactly when every word in
// it is one the command takes, and then every flag given before or after a word is set.
TEST(FlagSetWords, PropertyAStrayWordAnywhereIsRefused) {
  // State of a xorshift generator. The fixed start makes every run produce the same lines, so a
  // failure can be repeated. It must not be zero, because shifts and xors of zero stay zero.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  // Returns a number from 0 to n - 1, so n must be greater than zero.
  auto next = [&seed](uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  // Includes words that are easily taken for something else: "false" after -v, "1h" as a duration,
  // and a lone dash that looks like a flag.
  const std::vector<std::string> words = {"stray", "alice", "false", "-", "/S", "wire", "1h", "/s"};
  for (int round = 0; round < 2000; ++round) {
    const bool takes = next(2) == 0;
    // args is the generated line; the want_ variables and stray form the model, updated with each
    // part to hold what a correct parse must yield.
    std::vector<std::string> args;
    int64_t want_n = 0;
    bool want_v = false;
    std::string want_name;
    bool stray = false;
    // Between 0 and 6 parts. With none, the line is empty and must parse with every value at its
    // default.
    const uint64_t parts = next(7);
    for (uint64_t i = 0; i < parts; ++i) {
      switch (next(4)) {
        case 0: {
          want_n = static_cast<int64_t>(next(100));
          args.push_back("-n");
          args.push_back(std::to_string(want_n));
          break;
        }
        case 1:
          // No "-v=false" is generated, so once set this stays true for the rest of the line.
          want_v = true;
          args.push_back(next(2) ? "-v" : "--v");
          break;
        case 2:
          want_name = words[next(words.size())];
          // The equals form ties the word to the flag, so "-name=stray" must parse and does not
          // count as a stray word. A repeated flag overwrites the earlier expectation.
          args.push_back("-name=" + want_name);
          break;
        default: {
          const std::string& w = words[next(words.size())];
          // One refused word anywhere decides the outcome of the whole line, so the mark is never
          // cleared.
          if (!(takes && (w == "/S" || w == "/s"))) stray = true;
          args.push_back(w);
        }
      }
    }
    SCOPED_TRACE(StrCat(takes ? "takes /S: " : "takes nothing: ", Join(args, " ")));
    FlagSet fs("p", ErrorHandling::kContinueOnError);
    std::ostringstream out;
    fs.SetOutput(out);
    int64_t* n = fs.Int("n", 0, "");
    bool* v = fs.Bool("v", false, "");
    std::string* name = fs.String("name", "", "");
    if (takes) fs.TakeWords([](std::string_view w) { return w == "/S" || w == "/s"; });
    Status st = fs.Parse(args);
    // The property itself: parsing succeeds exactly when no stray word was generated. The flag
    // set's output is added to the failure message.
    ASSERT_EQ(st.has_value(), !stray) << out.str();
    if (stray) {
      EXPECT_EQ(st.error().message().rfind("unexpected argument ", 0), 0u);
    } else {
      EXPECT_EQ(*n, want_n);
      EXPECT_EQ(*v, want_v);
      EXPECT_EQ(*name, want_name);
    }
  }
}

TEST(ParseGoNumbers, Table) {
  // nullopt means the text must be refused, for whatever reason.
  struct IntCase {
    std::string in;
    std::optional<int64_t> want;
  };
  // "0b101" is 4 + 1 = 5, and both "0o17" and "017" are octal, 8 + 7 = 15. A separator may follow
  // the base prefix, as in "0X_ff", but may not begin or end the number. "08" fails because 8 is
  // not an octal digit.
  for (const auto& c : std::vector<IntCase>{{"0", 0},
                                            {"-0", 0},
                                            {"+12", 12},
                                            {"0b101", 5},
                                            {"0o17", 15},
                                            {"017", 15},
                                            {"0X_ff", 255},
                                            {"9223372036854775807", INT64_MAX},
                                            {"-9223372036854775809", std::nullopt},
                                            {"0x", std::nullopt},
                                            {"08", std::nullopt},
                                            {"_1", std::nullopt},
                                            {"1_", std::nullopt},
                                            {"", std::nullopt},
                                            {"-", std::nullopt},
                                            {" 1", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    auto r = ParseGoInt(c.in);
    EXPECT_EQ(r.has_value(), c.want.has_value());
    // Both sides are tested before they are dereferenced, so a mismatch is reported by the line
    // above and does not read an empty value.
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
  EXPECT_EQ(*ParseGoUint("18446744073709551615"), UINT64_MAX);
  // One more than the largest uint64_t must be reported as out of range, not wrapped to 0 or
  // called a parse error.
  EXPECT_EQ(ParseGoUint("18446744073709551616").error().message(), "value out of range");
  EXPECT_EQ(ParseGoUint("+1").error().message(), "parse error");
  for (std::string s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseGoBool(s)) << s;
  for (std::string s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseGoBool(s)) << s;
  // has_value separates a refused text from one that parsed to false, which the line above checks
  // by dereferencing. "tRUE" shows that mixed case is not accepted in general.
  for (std::string s : {"yes", "tRUE", ""}) EXPECT_FALSE(ParseGoBool(s).has_value()) << s;
}

}  // namespace
}  // namespace base
