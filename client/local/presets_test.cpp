/*
 * Runs the preset store and its handlers against a real file in a scratch folder. Validation rows
 * and unreadable texts get a new Fixture each, while the Apply and route tables share one store
 * across their rows, and the route rows build on what earlier rows saved. Edits made by hand go
 * through the Fixture's write, past the store, to show that later calls notice them. Refusals are
 * compared by their exact text.
 */
#include "client/local/presets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "net/recorder.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

using nlohmann::json;

// Shared by the validation and route tests, so the 400 reply is held to the same text that Set
// returns.
const std::string kNameMsg = "名字只能用字母、数字和 . _ : -，最长 64 个字符";

// Members are initialised in the order declared: the folder, then the path inside it, then the
// store on that path. Reordering them would use a member before it is built.
struct Fixture {
  testkit::Scratch tmp;
  std::filesystem::path file = tmp / "presets.json";
  PresetStore store{file};
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // store looks at it.
  void write(const std::string& text) { std::ofstream(file) << text; }
  // A failed read becomes a text that matches no expected content, so the comparison fails and
  // shows why.
  std::string read() const { return base::ReadFile(file).value_or("<unreadable>"); }
};

// Repeats whole strings, which the count-and-char constructor of std::string cannot do for a
// letter of several bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Success becomes "", so accepted and refused cases share one comparison.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(Presets, SetValidation) {
  struct Case {
    std::string name, base, system;
    std::optional<double> temperature, top_p;
    int64_t max_tokens;
    std::string error;  // "" when accepted
    // The name expected after trimming; an empty one is not compared.
    std::string stored_name;
  };
  const std::string long_name(65, 'a');
  // Rows sit in pairs on both sides of a limit, such as 64 and 65 characters, 8000 and 8001, 2.0
  // and 2.01, 131072 and 131073. The other values in a row are valid, so only the one under test
  // can cause the refusal. " translator " as base equals the name once trimmed, while "Translator"
  // differs by case and is accepted.
  const std::vector<Case> cases = {
      {"  translator  ", "qwen", "", {}, {}, 0, "", "translator"},
      {"trans lator", "qwen", "", {}, {}, 0, kNameMsg, ""},
      {"a/b", "qwen", "", {}, {}, 0, kNameMsg, ""},
      {long_name, "qwen", "", {}, {}, 0, kNameMsg, ""},
      {std::string(64, 'a'), "qwen", "", {}, {}, 0, "", std::string(64, 'a')},
      {"", "qwen", "", {}, {}, 0, kNameMsg, ""},
      {"翻译助手", "qwen", "", {}, {}, 0, "", "翻译助手"},
      // 64 Chinese letters are 192 bytes but 64 characters.
      {repeat("译", 64), "qwen", "", {}, {}, 0, "", repeat("译", 64)},
      {repeat("译", 65), "qwen", "", {}, {}, 0, kNameMsg, ""},
      {"v1.2_b:c-d", "qwen", "", {}, {}, 0, "", "v1.2_b:c-d"},
      {"bad\xff", "qwen", "", {}, {}, 0, kNameMsg, ""},
      {"translator", "  ", "", {}, {}, 0, "要选一个基础模型", ""},
      {"translator", " translator ", "", {}, {}, 0, "预设的名字不能和它的基础模型同名", ""},
      {"translator", "Translator", "", {}, {}, 0, "", "translator"},
      {"t", "qwen", std::string(8000, 's'), {}, {}, 0, "", "t"},
      {"t", "qwen", std::string(8001, 's'), {}, {}, 0, "系统提示太长（最多 8000 字）", ""},
      {"t", "qwen", repeat("字", 8000), {}, {}, 0, "", "t"},
      {"t", "qwen", repeat("字", 8001), {}, {}, 0, "系统提示太长（最多 8000 字）", ""},
      {"t", "qwen", "", 0.0, {}, 0, "", "t"},
      {"t", "qwen", "", 2.0, {}, 0, "", "t"},
      {"t", "qwen", "", 2.01, {}, 0, "temperature 要在 0 到 2 之间", ""},
      {"t", "qwen", "", -0.1, {}, 0, "temperature 要在 0 到 2 之间", ""},
      {"t", "qwen", "", {}, 0.0, 0, "top_p 要在 0 到 1 之间", ""},
      {"t", "qwen", "", {}, 1.0, 0, "", "t"},
      {"t", "qwen", "", {}, 1.01, 0, "top_p 要在 0 到 1 之间", ""},
      {"t", "qwen", "", {}, {}, -1, "max_tokens 不合理", ""},
      {"t", "qwen", "", {}, {}, 131073, "max_tokens 不合理", ""},
      {"t", "qwen", "", {}, {}, 131072, "", "t"},
  };
  for (const Case& c : cases) {
    // Cut short because the longest name runs to 65 * 3 = 195 bytes.
    SCOPED_TRACE(c.name.substr(0, 70) + " / " + c.base);
    // A new store for each row, since the checks below expect either no file or exactly one
    // preset.
    Fixture f;
    EXPECT_EQ(errorOf(f.store.Set(c.name, c.base, c.system, c.temperature, c.top_p, c.max_tokens)), c.error);
    auto list = f.store.List();
    if (!c.error.empty()) {
      // A refusal must come before any write, so the file does not even exist afterwards.
      EXPECT_TRUE(list.empty());
      EXPECT_FALSE(std::filesystem::exists(f.file));
      continue;
    }
    // Stops the test here, since list[0] below needs an entry.
    ASSERT_EQ(list.size(), 1u);
    if (!c.stored_name.empty()) {
      EXPECT_EQ(list[0].Name, c.stored_name);
    }
    EXPECT_EQ(list[0].System, c.system);
    EXPECT_EQ(list[0].Temperature, c.temperature);
    EXPECT_EQ(list[0].TopP, c.top_p);
    EXPECT_EQ(list[0].MaxTokens, c.max_tokens);
  }
}

TEST(Presets, FileFormReplaceOrderAndCap) {
  Fixture f;
  ASSERT_TRUE(f.store.Set("zeta", "qwen", "", {}, {}, 0));
  // The system prompt keeps its outer and inner spaces; only the name and base are trimmed.
  ASSERT_TRUE(f.store.Set("alpha", "llama", " keep  spaces ", 0.0, 0.5, 100));
  // The file keeps insertion order with two-space indentation; unset values are left out,
  // a temperature of 0 is kept.
  EXPECT_EQ(f.read(),
            "[\n  {\n    \"name\": \"zeta\",\n    \"base\": \"qwen\"\n  },\n  {\n    \"name\": \"alpha\",\n"
            "    \"base\": \"llama\",\n    \"system\": \" keep  spaces \",\n    \"temperature\": 0,\n"
            "    \"top_p\": 0.5,\n    \"max_tokens\": 100\n  }\n]\n");
  // The word struct is needed because the function stat has the same name as the type.
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // List sorts by name in byte order; a replacement keeps its place in the file.
  ASSERT_TRUE(f.store.Set("zeta", "mistral", "", {}, {}, 0));
  auto list = f.store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_EQ(list[1].Name, "zeta");
  EXPECT_EQ(list[1].Base, "mistral");
  // The file still has zeta first although List puts alpha first, so sorting never reaches the
  // file.
  EXPECT_LT(f.read().find("zeta"), f.read().find("alpha"));

  // With 200 presets a new name is refused while an existing one is still replaced.
  json full = json::array();
  // Written as one file, p0 to p199, which replaces zeta and alpha and fills the store exactly to
  // its limit.
  for (int i = 0; i < 200; ++i) full.push_back({{"name", "p" + std::to_string(i)}, {"base", "qwen"}});
  f.write(full.dump());
  EXPECT_EQ(errorOf(f.store.Set("one-more", "qwen", "", {}, {}, 0)), "预设太多了（最多 200 个）");
  // The name is found among the 200, so Set never reaches the size check.
  EXPECT_EQ(errorOf(f.store.Set("p7", "llama", "", {}, {}, 0)), "");
  list = f.store.List();
  EXPECT_EQ(list.size(), 200u);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const Preset& p) { return p.Name == "p7" && p.Base == "llama"; }));
}

TEST(Presets, UnreadableFilesHoldNothingAndNextSaveStartsOver) {
  // In turn: null, an empty file, text cut off midway, an object where an array belongs, elements
  // of the wrong type, and a good entry followed by a bad one. The last shows that the entry
  // already decoded is not kept.
  for (const std::string text : {"null", "", "[{\"name\": ", "{\"name\":\"x\"}", "[1,2]", "[{\"name\":\"a\",\"base\":\"b\"},3]"}) {
    SCOPED_TRACE(text);
    Fixture f;
    f.write(text);
    EXPECT_TRUE(f.store.List().empty());
    net::ResponseRecorder w;
    presetsAPI(f.store, net::Request{.method = "GET"}, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(json::parse(w.body), json::parse(R"({"presets":[]})"));
    // Set starts from the empty list that the unreadable text gave, so the saved file holds the
    // new preset alone.
    ASSERT_TRUE(f.store.Set("new", "qwen", "", {}, {}, 0));
    ASSERT_EQ(f.store.List().size(), 1u);
  }
  // A change made to the file by hand counts from the next call, also one made at once
  // after the last (the file's times may not have moved), and also to a file that had
  // settled (times set back an hour).
  Fixture f;
  // The three names have the same length, so the file's size stays equal and cannot give the
  // change away.
  for (std::string name : {"hand1", "hand2", "hand3"}) {
    f.write(R"([{"name":")" + name + R"(","base":"qwen"}])");
    ASSERT_EQ(f.store.List().size(), 1u);
    EXPECT_EQ(f.store.List()[0].Name, name);
    EXPECT_TRUE(f.store.Has(name));
  }
  // An old time lets the next call remember the stamp, so the write after it tests that a
  // remembered stamp is dropped when the file changes.
  std::filesystem::last_write_time(f.file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(f.store.Has("hand3"));
  f.write(R"([{"name":"hand4","base":"qwen"}])");
  EXPECT_FALSE(f.store.Has("hand3"));
  EXPECT_TRUE(f.store.Has("hand4"));
  std::filesystem::remove(f.file);
  // With the file gone the remembered presets must go too, not be served from the cache.
  EXPECT_FALSE(f.store.Has("hand4"));
  EXPECT_TRUE(f.store.List().empty());
}

TEST(Presets, Apply) {
  Fixture f;
  ASSERT_TRUE(f.store.Set("translator", "qwen", "Translate to French.", 0.7, 0.9, 256));
  ASSERT_TRUE(f.store.Set("bare", "llama", "", {}, {}, 0));
  // Its base is itself a preset, for the row that checks that Apply stops after one step.
  ASSERT_TRUE(f.store.Set("outer", "translator", "", {}, {}, 0));
  struct Case {
    std::string what;
    json req;
    // What Apply returns; where it is false, want equals req, since the request must come back
    // unchanged.
    bool named;
    json want;
  };
  // In the first row the request's temperature 0.2 wins over the preset's 0.7, while top_p 0.9 and
  // max_tokens 256 are filled in. The preset's prompt goes before the request's own system
  // message, which stays. In the second row the "messages" value is text, so it gives way to an
  // array holding the prompt alone.
  const std::vector<Case> cases = {
      {"system first, request values kept, missing ones filled",
       json::parse(R"({"model":"translator","temperature":0.2,"stream":true,
                       "messages":[{"role":"system","content":"own"},{"role":"user","content":"hi"}]})"),
       true,
       json::parse(R"({"model":"qwen","temperature":0.2,"top_p":0.9,"max_tokens":256,"stream":true,
                       "messages":[{"role":"system","content":"Translate to French."},
                                   {"role":"system","content":"own"},{"role":"user","content":"hi"}]})")},
      {"null values count as missing",
       json::parse(R"({"model":"translator","temperature":null,"top_p":null,"max_tokens":null,"messages":"x"})"), true,
       json::parse(R"({"model":"qwen","temperature":0.7,"top_p":0.9,"max_tokens":256,
                       "messages":[{"role":"system","content":"Translate to French."}]})")},
      {"no messages", json::parse(R"({"model":"translator","max_tokens":5})"), true,
       json::parse(R"({"model":"qwen","temperature":0.7,"top_p":0.9,"max_tokens":5,
                       "messages":[{"role":"system","content":"Translate to French."}]})")},
      {"a preset without settings changes only the model",
       json::parse(R"({"model":"bare","messages":[{"role":"user","content":"hi"}]})"), true,
       json::parse(R"({"model":"llama","messages":[{"role":"user","content":"hi"}]})")},
      {"one level only", json::parse(R"({"model":"outer"})"), true, json::parse(R"({"model":"translator"})")},
      {"name differing in case", json::parse(R"({"model":"Translator"})"), false,
       json::parse(R"({"model":"Translator"})")},
      {"model not text", json::parse(R"({"model":5})"), false, json::parse(R"({"model":5})")},
      {"not an object", json::parse(R"(["translator"])"), false, json::parse(R"(["translator"])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Apply edits its argument in place and the table is const, so each row works on a copy.
    json req = c.req;
    EXPECT_EQ(f.store.Apply(req), c.named);
    EXPECT_EQ(req, c.want);
  }
  json req = json::parse(R"({"model":"translator"})");
  ASSERT_TRUE(f.store.Apply(req));
  // Checked apart because json equality treats 256 and 256.0 as equal, so the table above would
  // not notice a floating-point value.
  EXPECT_TRUE(req["max_tokens"].is_number_integer());
}

TEST(Presets, Routes) {
  Fixture f;
  // Calls the handlers directly without a router, so the path parameter that presetDelete reads is
  // filled in by hand.
  auto call = [&](const std::string& method, const std::string& body, const std::string& name = "") {
    net::Request r{.method = method, .body = body};
    auto w = std::make_unique<net::ResponseRecorder>();
    if (method == "DELETE") {
      r.path_params = {{"name", name}};
      presetDelete(f.store, r, *w);
    } else {
      presetsAPI(f.store, r, *w);
    }
    return w;
  };
  auto message = [](const net::ResponseRecorder& w) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no
    // object, so the message comes out as "".
    json j = json::parse(w.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  };
  struct Case {
    std::string method, body, name;
    int status;
    std::string message;
    std::vector<std::string> names;  // the presets in the reply when it succeeds
  };
  // Order matters, as the rows share one store: b is saved, then a, and the reply lists them
  // sorted. Deleting a later leaves only b, which also shows that the refused posts for c saved
  // nothing. A max_tokens of 1.5 is refused, not rounded. Set puts no limit on the length of a
  // base, so the 70 KiB body is turned down while it is read. Deleting "A" finds nothing because
  // names match by exact case.
  const std::vector<Case> cases = {
      {"GET", "", "", 200, "", {}},
      {"POST", R"({"name":" b ","base":"qwen","temperature":0})", "", 200, "", {"b"}},
      {"POST", R"({"name":"a","base":"qwen","top_p":0.5,"max_tokens":10,"system":"s"})", "", 200, "", {"a", "b"}},
      {"POST", R"({"name":"a/b","base":"qwen"})", "", 400, kNameMsg, {}},
      {"POST", R"({"name":"c","base":"qwen","max_tokens":1.5})", "", 400, "unreadable request", {}},
      {"POST", "not json", "", 400, "unreadable request", {}},
      {"POST", R"({"name":"c","base":")" + std::string(70 * 1024, 'x') + "\"}", "", 400, "unreadable request", {}},
      {"DELETE", "", "nope", 404, "没有这个预设", {}},
      {"DELETE", "", "A", 404, "没有这个预设", {}},
      {"DELETE", "", "a", 200, "", {"b"}},
      {"DELETE", "", "b", 200, "", {}},
      {"GET", "", "", 200, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 60) + c.name);
    auto w = call(c.method, c.body, c.name);
    EXPECT_EQ(w->status(), c.status);
    EXPECT_EQ(message(*w), c.message);
    // The other replies carry an error and no presets to compare.
    if (c.status != 200) continue;
    json j = json::parse(w->body);
    // Fails on null as well, so an empty store must answer with [].
    ASSERT_TRUE(j["presets"].is_array()) << w->body;
    std::vector<std::string> got;
    for (auto& p : j["presets"]) got.push_back(p["name"]);
    EXPECT_EQ(got, c.names);
  }
  // A temperature of 0 is answered as set; unset members are left out.
  call("POST", R"({"name":"z","base":"qwen","temperature":0})");
  // The table ended with the store empty, so z is the only entry and sits at index 0.
  json j = json::parse(call("GET", "")->body);
  EXPECT_EQ(j["presets"][0], json::parse(R"({"name":"z","base":"qwen","temperature":0})"));
}

TEST(Presets, WithPresetsAppendsEntriesInListOrder) {
  Fixture f;
  ASSERT_TRUE(f.store.Set("b", "qwen", "", {}, {}, 0));
  ASSERT_TRUE(f.store.Set("a", "local/llama", "", {}, {}, 0));
  // Starts with an entry already in the list, to show that it stays first and the presets follow
  // it. They were saved as b, then a, but must be appended as a, then b.
  json list = json::array({json{{"id", "m"}}});
  withPresets(f.store, list);
  EXPECT_EQ(list, json::parse(R"([{"id":"m"},
    {"id":"a","object":"model","owned_by":"preset","preset_of":"local/llama"},
    {"id":"b","object":"model","owned_by":"preset","preset_of":"qwen"}])"));
}

}  // namespace
}  // namespace velmor
