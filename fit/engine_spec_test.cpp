/*
 * Pins down which engine specs are accepted and the exact wording of refusals, which also fixes
 * the order of the rules. The Check cases each apply one edit to the same acceptable spec, so a
 * failure points at the edited rule. The parser tests send whole JSON documents through decoding,
 * checking and the duplicate test, and tell those stages apart by the error text. The last test
 * goes the other way and encodes the acceptable spec.
 */
#include "fit/engine_spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace fit {
namespace {

// The baseline for the Check cases and for the encoding test. Its ID appears in nearly all
// expected messages and its fields in the expected JSON, so a change here must be carried into
// both. Fields not set here keep their defaults, which Check must accept.
EngineSpec Good() {
  EngineSpec s;
  s.ID = "lite-llm";
  s.Version = "0.6.2";
  s.Roles = {"chat"};
  s.Exe = "server";
  // Of these placeholders only {port} is compulsory; the other two merely have to be known names.
  s.Args = {"--host={host}", "--port={port}", "--model={model}"};
  return s;
}

// Each case changes the good spec; the message is that of the first rule it breaks.
TEST(Check, FirstFailingRule) {
  // Cases with two faults fix the order of the rules: no roles together with an empty exe reports
  // the roles, and a bad version together with a bad environment entry reports the entry. Texts
  // holding a NUL are built with an explicit length, because construction from a plain literal
  // would stop at the NUL: "server", the NUL and "x" make 8.
  struct Case {
    std::string name;
    // Works on the case's own copy of the good spec, so edits cannot leak from one case into the
    // next.
    std::function<void(EngineSpec&)> edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", [](EngineSpec&) {}, ""},
      {"every field used",
       [](EngineSpec& s) {
         // All five accepted roles at once; a sixth name such as "music" is refused further down.
         s.Roles = {"chat", "embedding", "image", "video", "asr"};
         // The port shares an argument with the host, which still satisfies the port rule because
         // the search is for a substring. "{UPPER}" passes since only lower-case names in braces
         // are treated as placeholders.
         s.Args = {"--listen", "{host}:{port}", "--ctx={ctx}", "-np", "{parallel}", "{UPPER}"};
         // Shows that environment entries may hold placeholders and that a value may be empty, as
         // long as the = is there.
         s.Env = {"CUDA_CACHE={model}.cache", "EMPTY="};
         s.HealthPath = "/ready";
         // The highest accepted value; 257 and -1 below are the nearest refused ones on either
         // side of the range.
         s.MaxParallel = 256;
         s.Determinism = "seeded";
         // Uses +, _ and - after the first character, the punctuation a version may hold besides
         // the dot.
         s.Version = "b4567+cu124_rc-1";
       },
       ""},
      {"upper-case id", [](EngineSpec& s) { s.ID = "Lite"; },
       "engine id \"Lite\": lower-case letters, digits, . _ - only"},
      {"empty id", [](EngineSpec& s) { s.ID = ""; }, "engine id \"\": lower-case letters, digits, . _ - only"},
      {"id starting with a dash", [](EngineSpec& s) { s.ID = "-x"; },
       "engine id \"-x\": lower-case letters, digits, . _ - only"},
      {"id of 64", [](EngineSpec& s) { s.ID = std::string(64, 'a'); }, ""},
      {"id of 65", [](EngineSpec& s) { s.ID = std::string(65, 'a'); },
       "engine id \"" + std::string(65, 'a') + "\": lower-case letters, digits, . _ - only"},
      {"id with a newline at the end", [](EngineSpec& s) { s.ID = "lite\n"; },
       "engine id \"lite\\n\": lower-case letters, digits, . _ - only"},
      {"no version", [](EngineSpec& s) { s.Version = ""; }, "engine lite-llm: no pinned version"},
      {"no roles and bad exe", [](EngineSpec& s) { s.Roles = {}; s.Exe = ""; }, "engine lite-llm: no roles"},
      {"empty exe", [](EngineSpec& s) { s.Exe = ""; },
       "engine lite-llm: exe \"\" must be a program name inside the engine folder"},
      {"exe with folder", [](EngineSpec& s) { s.Exe = "bin/server"; },
       "engine lite-llm: exe \"bin/server\" must be a program name inside the engine folder"},
      {"exe with backslash", [](EngineSpec& s) { s.Exe = "bin\\server.exe"; },
       "engine lite-llm: exe \"bin\\\\server.exe\" must be a program name inside the engine folder"},
      {"exe dot", [](EngineSpec& s) { s.Exe = "."; },
       "engine lite-llm: exe \".\" must be a program name inside the engine folder"},
      {"exe dot dot", [](EngineSpec& s) { s.Exe = ".."; },
       "engine lite-llm: exe \"..\" must be a program name inside the engine folder"},
      // A NUL would cut the text short when the engine starts.
      {"exe with NUL", [](EngineSpec& s) { s.Exe = std::string("server\0x", 8); },
       "engine lite-llm: exe \"server\\x00x\" must be a program name inside the engine folder"},
      {"argument with NUL", [](EngineSpec& s) { s.Args = {"--port={port}", std::string("keep\0--dropped", 14)}; },
       "engine lite-llm: argument \"keep\\x00--dropped\" holds a NUL byte"},
      {"env with NUL", [](EngineSpec& s) { s.Env = {std::string("A=1\0B=2", 7)}; },
       "engine lite-llm: environment entry \"A=1\\x00B=2\" holds a NUL byte"},
      // Go's %q escapes invisible format characters, so a message cannot hide text.
      {"exe with bidi isolate", [](EngineSpec& s) { s.Exe = "a/\u2066b"; },
       "engine lite-llm: exe \"a/\\u2066b\" must be a program name inside the engine folder"},
      {"role with arabic number sign", [](EngineSpec& s) { s.Roles = {"chat", "\u0600x"}; },
       "engine lite-llm: \"\\u0600x\" is not a role"},
      {"egress", [](EngineSpec& s) { s.Egress = true; },
       "engine lite-llm: an engine that reaches out to the network by itself is not accepted"},
      {"relative health path", [](EngineSpec& s) { s.HealthPath = "health"; },
       "engine lite-llm: health_path \"health\" must start with /"},
      {"max_parallel 257", [](EngineSpec& s) { s.MaxParallel = 257; },
       "engine lite-llm: max_parallel 257 out of range"},
      {"max_parallel -1", [](EngineSpec& s) { s.MaxParallel = -1; },
       "engine lite-llm: max_parallel -1 out of range"},
      {"unknown role", [](EngineSpec& s) { s.Roles = {"chat", "music"}; },
       "engine lite-llm: \"music\" is not a role"},
      {"determinism", [](EngineSpec& s) { s.Determinism = "random"; },
       "engine lite-llm: determinism \"random\" is not exact, seeded or none"},
      {"unknown placeholder", [](EngineSpec& s) { s.Args = {"--port={port}", "--gpu={gpu}"}; },
       "engine lite-llm: unknown placeholder {gpu}"},
      {"placeholder before listen check",
       [](EngineSpec& s) { s.Args = {"--port={port}", "--bind=0.0.0.0:{gpu_id}"}; },
       "engine lite-llm: unknown placeholder {gpu_id}"},
      {"all addresses", [](EngineSpec& s) { s.Args = {"--host=0.0.0.0", "--port={port}"}; },
       "engine lite-llm: argument \"--host=0.0.0.0\" listens beyond this machine"},
      {"ipv6 loopback", [](EngineSpec& s) { s.Args = {"--port={port}", "--host=::1"}; },
       "engine lite-llm: argument \"--host=::1\" listens beyond this machine"},
      {"port only in upper case", [](EngineSpec& s) { s.Args = {"--port={PORT}"}; },
       "engine lite-llm: the arguments never use {port}"},
      {"no args", [](EngineSpec& s) { s.Args = {}; }, "engine lite-llm: the arguments never use {port}"},
      {"port rule before env", [](EngineSpec& s) { s.Args = {"x"}; s.Env = {"NOEQUALS"}; },
       "engine lite-llm: the arguments never use {port}"},
      {"env without =", [](EngineSpec& s) { s.Env = {"A=1", "NOEQUALS"}; },
       "engine lite-llm: environment entry \"NOEQUALS\" is not NAME=value"},
      {"env placeholder", [](EngineSpec& s) { s.Env = {"DEV={gpu}"}; },
       "engine lite-llm: unknown placeholder {gpu}"},
      // The version becomes a folder name: only a plain version text, after the rules above.
      {"version climbing out", [](EngineSpec& s) { s.Version = "../../bin"; },
       "engine lite-llm: version \"../../bin\" must be a plain version text, not a path"},
      {"version with slash", [](EngineSpec& s) { s.Version = "1.2/3"; },
       "engine lite-llm: version \"1.2/3\" must be a plain version text, not a path"},
      {"version with backslash", [](EngineSpec& s) { s.Version = "1.2\\3"; },
       "engine lite-llm: version \"1.2\\\\3\" must be a plain version text, not a path"},
      {"version with dot dot inside", [](EngineSpec& s) { s.Version = "1..2"; },
       "engine lite-llm: version \"1..2\" must be a plain version text, not a path"},
      {"version with space", [](EngineSpec& s) { s.Version = " 1.2"; },
       "engine lite-llm: version \" 1.2\" must be a plain version text, not a path"},
      {"version dot", [](EngineSpec& s) { s.Version = "."; },
       "engine lite-llm: version \".\" must be a plain version text, not a path"},
      {"version rule comes last", [](EngineSpec& s) { s.Version = "../x"; s.Env = {"BAD"}; },
       "engine lite-llm: environment entry \"BAD\" is not NAME=value"},
  };
  for (const Case& c : cases) {
    EngineSpec s = Good();
    c.edit(s);
    base::Status got = Check(s);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted spec.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      // Has to be an assert: the next line reads the error, which exists only when the spec was
      // refused. The first wrongly accepted case therefore ends the test.
      ASSERT_FALSE(got.has_value()) << c.name;
      // Compares the whole message, so quoting and escaping are tested along with the choice of
      // rule.
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(ParseEngineSpecs, ByID) {
  // The document lists b-engine before a-engine, so the lookups below must go by ID and not by
  // position. The member "unknown" shows that names the spec does not define are ignored and do
  // not fail the parse.
  auto got = ParseEngineSpecs(R"({"engines":[
    {"id":"b-engine","version":"1","roles":["chat"],"exe":"b","args":["--port={port}"],"unknown":1},
    {"id":"a-engine","version":"2.0","roles":["asr","chat"],"exe":"a","args":["-p","{port}"],
     "env":["X=1"],"health_path":"/ok","max_parallel":4,"resume_fast":true,"determinism":"exact",
     "license":"MIT"}]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const EngineSpec& a = got->at("a-engine");
  EXPECT_EQ(a.Version, "2.0");
  // ElementsAre also compares the order, so the roles must come back as the document lists them.
  EXPECT_THAT(a.Roles, ::testing::ElementsAre("asr", "chat"));
  // The placeholder is still there: parsing checks placeholders but does not fill them in.
  EXPECT_THAT(a.Args, ::testing::ElementsAre("-p", "{port}"));
  EXPECT_THAT(a.Env, ::testing::ElementsAre("X=1"));
  EXPECT_EQ(a.HealthPath, "/ok");
  // The optional members are given values other than their defaults, so one that was silently
  // dropped in decoding would be noticed.
  EXPECT_EQ(a.MaxParallel, 4);
  EXPECT_TRUE(a.ResumeFast);
  EXPECT_EQ(a.Determinism, "exact");
  EXPECT_EQ(a.License, "MIT");
  EXPECT_EQ(got->at("b-engine").Exe, "b");
}

TEST(ParseEngineSpecs, EmptyDocuments) {
  // A missing list, an empty one and null all mean that there are no extra engines, which is a
  // success and not an error.
  for (std::string_view doc : {"{}", R"({"engines":[]})", R"({"engines":null})"}) {
    auto got = ParseEngineSpecs(doc);
    ASSERT_TRUE(got.has_value()) << doc;
    EXPECT_TRUE(got->empty());
  }
}

TEST(ParseEngineSpecs, Errors) {
  // Acceptable by itself, so a refused document built from it fails because of its arrangement or
  // of the other entry. The bare "{port}" argument is enough to meet the port rule.
  const std::string one = R"({"id":"x","version":"1","roles":["chat"],"exe":"x","args":["{port}"]})";
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"[" + one + "," + one + "]", ""},  // not an object: a decoding error
      {R"({"engines":[{"id":"x","version":"1","roles":[],"exe":"x","args":["{port}"]}]})",
       "engine specs: engine x: no roles"},
      {R"({"engines":[)" + one + "," + one + "]}", "engine specs: duplicate engine \"x\""},
      // The check runs before the duplicate test.
      {R"({"engines":[)" + one + R"(,{"id":"x","version":"","roles":["chat"],"exe":"x","args":["{port}"]}]})",
       "engine specs: engine x: no pinned version"},
  };
  for (const Case& c : cases) {
    auto got = ParseEngineSpecs(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    // An empty want marks a document that fails in decoding. Only the start of the message is
    // compared there, leaving the decoder free to word the details.
    if (c.want.empty()) {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("engine specs: json")) << c.doc;
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // Covers empty text, a cut-off document and values of the wrong type. The decoder does not
  // convert between types: the number 5 is no ID, and the string "4" is no max_parallel.
  for (std::string_view bad : {"", "{", R"({"engines":[{"id":5}]})", R"({"engines":[{"max_parallel":"4"}]})"}) {
    auto got = ParseEngineSpecs(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // The prefix has to be present whatever the cause, so a caller's log shows which document was
    // at fault.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("engine specs: ")) << bad;
  }
}

TEST(EngineSpec, EncodesWithEmptyMembersLeftOut) {
  // The comparison is on exact text, so it also fixes the member order, which follows the field
  // list of the struct. False, zero and empty text are left out for the members marked OmitEmpty;
  // the five shown here are not marked so.
  EXPECT_EQ(base::json::Encode(Good()).value(),
            R"({"id":"lite-llm","version":"0.6.2","roles":["chat"],"exe":"server",)"
            R"("args":["--host={host}","--port={port}","--model={model}"]})");
}

}  // namespace
}  // namespace fit
