/*
 * Pins the JSON codec's output and decoding results by exact comparison, mostly against the forms
 * Go writes. Records declared with BASE_JSON_FIELDS supply the member kinds and options, and Enc
 * turns either the encoded text or the error into one string, so a table can hold both outcomes in
 * one column. Many decode cases decode into a record and encode it again, so a change in the
 * encoder can fail decode tests too. Later tests bind an enum and nlohmann::json through adapters,
 * check at compile time which strings Parse accepts, and compare first-value decoding with
 * whole-text decoding.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_dynamic.h"
#include "base/strings.h"
#include "base/time.h"

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// The nested record. Its name is written even when empty, while n disappears at 0, so Inner{"n",
// 0} encodes as {"name":"n"}.
struct Inner {
  std::string name;
  int32_t n = 0;
  BASE_JSON_FIELDS(Field("name", &Inner::name), Field("n", &Inner::n, OmitEmpty));
};

// One member of each kind, with the options records use.
struct Rec {
  std::string id;
  int64_t count = 0;
  uint64_t big = 0;
  bool flag = false;
  double ratio = 0;
  // No option is set, so an empty list is written as [] and the member is never left out.
  std::vector<std::string> tags;
  // NullIfEmpty writes an empty list as null, so decoding [] and encoding again gives null: the
  // difference between the two is lost here, unlike in devices.
  std::vector<int32_t> nums;
  // Three states survive a round trip: no value is null, an engaged empty list is [], and a filled
  // list is its elements.
  std::optional<std::vector<std::string>> devices;
  // Written in the map's own order, which compares bytes: "B" (0x42) comes before "a" (0x61).
  std::map<std::string, int64_t> m;
  std::optional<Inner> inner;
  // Travels as padded base64 text: the bytes 0, 1, 2, 0xff become "AAEC/w==".
  base::Bytes data;
  // Holds JSON text that compact encoding copies unchanged, white space included. With no bytes it
  // is omitted here, but written as null where OmitEmpty does not apply.
  json::Raw raw;
  // Written as a whole number of nanoseconds, so 1500ms becomes 1500000000.
  base::Duration dur{};
  std::string note;
  BASE_JSON_FIELDS(Field("id", &Rec::id),
                   Field("count", &Rec::count, OmitEmpty),
                   Field("big", &Rec::big, OmitEmpty),
                   Field("flag", &Rec::flag, OmitEmpty),
                   Field("ratio", &Rec::ratio, OmitEmpty),
                   Field("tags", &Rec::tags),
                   Field("nums", &Rec::nums, NullIfEmpty),
                   Field("devices", &Rec::devices),
                   Field("m", &Rec::m, OmitEmpty),
                   Field("inner", &Rec::inner, OmitEmpty),
                   Field("data", &Rec::data, OmitEmpty),
                   Field("raw", &Rec::raw, OmitEmpty),
                   Field("dur", &Rec::dur, OmitEmpty),
                   Field("note", &Rec::note, OmitEmpty));
};

// What remains of a default Rec: the four members declared without OmitEmpty. The decode table
// below repeats this tail wherever those members stay untouched.
constexpr std::string_view kEmptyRec = R"({"id":"","tags":[],"nums":null,"devices":null})";

// Gives each member a value that OmitEmpty keeps, so the expected text shows the whole declaration
// order. A new member of Rec should be set here and added to kFullRec and the indented text.
Rec FullRec() {
  Rec r;
  r.id = "x<y";
  r.count = -5;
  r.big = std::numeric_limits<uint64_t>::max();
  r.flag = true;
  r.ratio = 0.5;
  r.tags = {"a", "b"};
  r.nums = {1, 2};
  // Engages the optional with an empty list, which must come out as [] and not as null.
  r.devices.emplace();
  // Inserted out of order on purpose; the output must still be B, a, b.
  r.m = {{"b", 2}, {"a", 1}, {"B", 3}};
  r.inner = Inner{"n", 0};
  r.data = {0, 1, 2, 0xff};
  // The odd spacing shows whether the text was copied or laid out again: compact output keeps it,
  // indented output must drop it.
  r.raw.bytes = R"({ "k" : [1, 2] })";
  r.dur = 1500ms;
  r.note = "z";
  return r;
}

constexpr std::string_view kFullRec =
    R"({"id":"x\u003cy","count":-5,"big":18446744073709551615,"flag":true,"ratio":0.5,)"
    R"("tags":["a","b"],"nums":[1,2],"devices":[],"m":{"B":3,"a":1,"b":2},"inner":{"name":"n"},)"
    R"("data":"AAEC/w==","raw":{ "k" : [1, 2] },"dur":1500000000,"note":"z"})";

// Folds a failure into "error: <message>", so callers compare one string and need no separate
// check before reading the result.
std::string Enc(const auto& v) {
  auto r = json::Encode(v);
  if (!r) return "error: " + r.error().message();
  return *r;
}

TEST(JsonEncode, StringEscapesMatchGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"/x\">&</a>", R"("\u003ca href=\"/x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028 \u2029 \u2027", "\"\\u2028 \\u2029 \u2027\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\"\\", R"("\"\\")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(c.in), c.want) << "input: " << c.in;
  }
}

TEST(JsonEncode, NumbersMatchGo) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form. 1e-6 stays fixed: its exponent -6
  // puts the point at -5, giving "0.", five zeros and the digit 1. 1e-7 goes to exponent form,
  // where to_chars' "1e-07" loses its padding zero. 1.7976931348623157e20 has 17 digits and needs
  // 21 places, so four zeros are added, whereas 1e21 is already written as "1e+21".
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      // Past 2^53 the shortest digits are padded with zeros, not the exact binary value.
      {123456789012345678.0, "123456789012345680"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.7976931348623157e20, "179769313486231570000"},
      {-4.0000000000000004e18, "-4000000000000000500"},
      {0.000001234, "0.000001234"},
      {0.00012345678901234567, "0.00012345678901234567"},
      {1e21, "1e+21"},
      {1.23456789e21, "1.23456789e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.in;

  // Floats must be formatted as floats. Widened to double first, 3.14f would show the extra digits
  // of its binary value instead of 3.14.
  EXPECT_EQ(Enc(3.14f), "3.14");
  EXPECT_EQ(Enc(1e-7f), "1e-7");
  EXPECT_EQ(Enc(1.2345e20f), "123450000000000000000");
  // 16777217 is 2^24 + 1, which a float cannot hold, so the literal is already 16777216 before the
  // multiplication.
  EXPECT_EQ(Enc(16777217.0f * 1000), "16777216000");
  EXPECT_EQ(Enc(std::numeric_limits<float>::max()), "3.4028235e+38");
  EXPECT_EQ(Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The eight-bit types must come out as numbers, not as characters.
  EXPECT_EQ(Enc(int8_t{-128}), "-128");
  EXPECT_EQ(Enc(uint8_t{255}), "255");

  EXPECT_EQ(Enc(std::nan("")), "error: json: unsupported value: NaN (float64)");
  EXPECT_EQ(Enc(-std::numeric_limits<double>::infinity()), "error: json: unsupported value: -Inf (float64)");
  Rec r;
  r.ratio = std::numeric_limits<double>::infinity();
  // The failure comes up from inside a record with the same message as at top level; encoding
  // errors carry no field name, unlike the type errors from decoding.
  EXPECT_EQ(Enc(r), "error: json: unsupported value: +Inf (float64)");
}

TEST(JsonEncode, RecordLayout) {
  EXPECT_EQ(Enc(Rec{}), kEmptyRec);
  EXPECT_EQ(Enc(FullRec()), kFullRec);

  // Go's MarshalIndent: the raw member is re-laid out too, {} and [] stay short and the
  // first line carries no prefix.
  auto indented = json::EncodeIndent(FullRec(), "", "  ");
  // Stops the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(indented) << indented.error().message();
  EXPECT_EQ(*indented, R"({
  "id": "x\u003cy",
  "count": -5,
  "big": 18446744073709551615,
  "flag": true,
  "ratio": 0.5,
  "tags": [
    "a",
    "b"
  ],
  "nums": [
    1,
    2
  ],
  "devices": [],
  "m": {
    "B": 3,
    "a": 1,
    "b": 2
  },
  "inner": {
    "name": "n"
  },
  "data": "AAEC/w==",
  "raw": {
    "k": [
      1,
      2
    ]
  },
  "dur": 1500000000,
  "note": "z"
})");
  // The prefix follows each line break, so it also stands before the closing brace, at depth 0
  // with no indent. The colon inside "a: b" gains no space.
  EXPECT_EQ(json::EncodeIndent(Inner{"a: b", 1}, ">", "\t").value(), "{\n>\t\"name\": \"a: b\",\n>\t\"n\": 1\n>}");
  EXPECT_EQ(json::EncodeIndent(std::map<std::string, int>{}, "", "  ").value(), "{}");
  // The inner list gets a line of its own but stays [] because nothing was written between its
  // brackets; the outer one has an element and so breaks before its end.
  EXPECT_EQ(json::EncodeIndent(std::vector<std::vector<int>>{{}}, "", "  ").value(), "[\n  []\n]");
  EXPECT_EQ(json::EncodeIndent(std::string("{[,:]}"), "", "  ").value(), R"("{[,:]}")");
}

// The one-pass indented writer lays out exactly what re-indenting the compact text does,
// raw members (with their own white space and nesting) included, at every depth.
TEST(JsonEncode, IndentedWriterMatchesIndentOfCompact) {
  struct Case {
    std::string prefix, indent;
  };
  // The raw texts hold spaces inside empty brackets, and commas, colons and braces inside a
  // string, which must not be taken for structure. Json::Raw{} has no bytes and becomes null.
  // Since the raw values sit two levels down, their layout must start at the writer's current
  // depth, not at 0.
  std::map<std::string, std::vector<json::Raw>> raws{
      {"a", {json::Raw{" { \"x\" : [ 1 , {} , [ ] , \"s, : {\" ] , \"y\":null } "}, json::Raw{"true"}}},
      {"b", {}},
      {"c", {json::Raw{"[[[]],{\"k\":{}}]"}, json::Raw{}}}};
  std::vector<std::vector<std::map<std::string, int>>> nested{{}, {{}}, {{{"a", 1}}, {}}};
  using Indented = std::function<std::string(std::string_view, std::string_view)>;
  // Pairs the compact text with a function that produces the indented text, so values of different
  // types fit in one vector. The lambda captures v by copy because several arguments are
  // temporaries that are gone before it is called.
  auto both = [](const auto& v) {
    return std::pair<std::string, Indented>{
        Enc(v), [v](std::string_view p, std::string_view i) { return json::EncodeIndent(v, p, i).value(); }};
  };
  const std::vector<std::pair<std::string, Indented>> values{
      both(FullRec()), both(raws), both(nested), both(std::vector<int>{}), both(std::string("x"))};
  // The last pair has neither prefix nor indent, yet line breaks are still expected. There the
  // writer's stored line is just the newline, which is already as long as needed, so its loop that
  // appends indents must not run.
  for (const Case& c : std::vector<Case>{{"", " "}, {"", "  "}, {">", "\t"}, {"", ""}}) {
    for (const auto& [compact, indented] : values) {
      SCOPED_TRACE(compact);
      // The compact text still contains the raw members' own white space, so Indent has to drop it
      // to match.
      auto want = json::Indent(compact, c.prefix, c.indent);
      ASSERT_TRUE(want);
      EXPECT_EQ(indented(c.prefix, c.indent), *want);
    }
  }
}

TEST(JsonEncode, TopLevelValuesAndErrors) {
  EXPECT_EQ(Enc(std::vector<Inner>{{"a", 0}, {"b", 2}}), R"([{"name":"a"},{"name":"b","n":2}])");
  // Keys are ordered by their own bytes, before escaping: "<" (0x3c) precedes "z" (0x7a).
  EXPECT_EQ(Enc(std::map<std::string, std::vector<int>>{{"z", {}}, {"<", {1}}}), R"({"\u003c":[1],"z":[]})");
  EXPECT_EQ(Enc(std::optional<int>{}), "null");
  EXPECT_EQ(Enc(base::Bytes{}), R"("")");
  // RawValue writes null for empty bytes instead of passing them to the syntax check, which would
  // refuse them.
  EXPECT_EQ(Enc(json::Raw{}), "null");
  EXPECT_EQ(Enc(json::Raw{" [1] "}), " [1] ");  // verbatim

  EXPECT_EQ(Enc(json::Raw{"{"}), "error: json: invalid raw value: unexpected end of JSON input");
  // A raw value must be exactly one JSON text, or it would break the structure around it.
  EXPECT_EQ(Enc(json::Raw{"[1] 2"}), "error: json: invalid raw value: invalid character '2' after top-level value");
}

// Both times carry OmitEmpty, but only the optional one can be left out; wait has no option, so 0
// is written.
struct Stamped {
  base::Time at;
  std::optional<base::Time> seen;
  base::Duration wait{};
  BASE_JSON_FIELDS(Field("at", &Stamped::at, OmitEmpty),
                   Field("seen", &Stamped::seen, OmitEmpty),
                   Field("wait", &Stamped::wait));
};

TEST(JsonTime, RFC3339WithNanosecondsAndOffset) {
  // Go never treats a time as empty: the zero time is written.
  EXPECT_EQ(Enc(Stamped{}), R"({"at":"0001-01-01T00:00:00Z","wait":0})");

  Stamped s;
  // In takes the offset in seconds. 22:13:20 UTC plus two hours is 00:13:20 on the next day, and
  // the 120000000 nanoseconds are written as .12 without trailing zeros.
  s.at = base::Time::FromUnix(1700000000, 120000000).In(2 * 3600);
  s.seen = base::Time::FromUnix(1700000000, 0);
  s.wait = -3s;
  EXPECT_EQ(Enc(s), R"({"at":"2023-11-15T00:13:20.12+02:00","seen":"2023-11-14T22:13:20Z","wait":-3000000000})");

  const std::string in = R"({"at":"2023-11-15T00:13:20.123456789+05:30","wait":250})";
  auto back = json::Decode<Stamped>(in);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing with the input text proves that the offset and all nine fraction digits survive,
  // which a comparison of instants alone would not show.
  EXPECT_EQ(Enc(*back), in);
  EXPECT_FALSE(back->seen.has_value());

  EXPECT_EQ(json::Decode<Stamped>(R"({"at":5})").error().message(),
            "json: cannot unmarshal number 5 into field at of type time");
  auto bad = json::Decode<Stamped>(R"({"at":"2023-13-01T00:00:00Z"})");
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest of the message comes from the time parser.
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "json: field at: ")) << bad.error().message();
  EXPECT_EQ(json::Decode<Stamped>(R"({"wait":1.5})").error().message(),
            "json: cannot unmarshal number 1.5 into field wait of type duration");

  Stamped far;
  // Year 10000 is the first that no longer fits RFC 3339's four-digit year.
  far.at = base::Time::FromCivil({.year = 10000});
  EXPECT_EQ(Enc(far), "error: json: time year outside of range [0,9999]");
  // RFC 3339 offsets stop at 23:59, as Go's MarshalJSON checks.
  Stamped zoned;
  zoned.at = base::Time::FromUnix(0).In(24 * 3600);
  EXPECT_EQ(Enc(zoned), "error: json: time zone hour outside of range [0,23]");
  // The widest negative offset still allowed: midnight on 1 January 1970 less 23:59 is 00:01 on
  // the day before.
  zoned.at = base::Time::FromUnix(0).In(-(23 * 3600 + 59 * 60));
  EXPECT_EQ(Enc(zoned), R"({"at":"1969-12-31T00:01:00-23:59","wait":0})");
}

// Starting values that differ from the defaults, so that a member left alone can be told from one
// that was cleared. Nums and devices stay unset.
Rec Prefilled() {
  Rec r;
  r.id = "keep";
  r.count = 7;
  r.tags = {"old"};
  r.m = {{"old", 1}};
  r.inner = Inner{"in", 3};
  r.note = "kept";
  return r;
}

TEST(JsonDecode, RecordTable) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the record encoded after decoding, or "error: <message>"
    // Decode into Prefilled() instead of a default record, to show what absent, null and merged
    // members do to existing values.
    bool prefilled = false;
    bool strict = false;
  };
  // Where names repeat, document order decides: "ID" after "id" wins although it matches only by
  // folding. Null leaves id and count alone but empties tags, m and inner. A list is replaced
  // while a map keeps its other keys. In [01] the number ends after 0, so the error concerns the 1
  // that follows the element. In the last row both the type and the syntax are wrong, and the
  // syntax error must be the one reported.
  const Case cases[] = {
      {"round trip", std::string(kFullRec), std::string(kFullRec)},
      {"names without regard to case", R"({"ID":"a","Count":3,"FLAG":true,"Inner":{"NAME":"x"}})",
       R"({"id":"a","count":3,"flag":true,"tags":[],"nums":null,"devices":null,"inner":{"name":"x"}})"},
      {"duplicate: the last one wins", R"({"count":1,"count":2,"id":"exact","ID":"folded"})",
       R"({"id":"folded","count":2,"tags":[],"nums":null,"devices":null})"},
      {"duplicate records merge", R"({"inner":{"name":"a","n":1},"inner":{"n":2}})",
       R"({"id":"","tags":[],"nums":null,"devices":null,"inner":{"name":"a","n":2}})"},
      {"unknown members ignored", R"({"zzz":{"deep":[1,{"x":null}]},"id":"a"})",
       R"({"id":"a","tags":[],"nums":null,"devices":null})"},
      {"strict refuses unknown", R"({"id":"a","zzz":1})", R"(error: json: unknown field "zzz")", false, true},
      {"strict refuses nested unknown", R"({"inner":{"name":"a","Bogus":1}})",
       R"(error: json: unknown field "Bogus")", false, true},
      {"strict accepts folded names", R"({"ID":"a"})", R"({"id":"a","tags":[],"nums":null,"devices":null})",
       false, true},
      {"absent members keep values", R"({"count":9})",
       R"({"id":"keep","count":9,"tags":["old"],"nums":null,"devices":null,"m":{"old":1},)"
       R"("inner":{"name":"in","n":3},"note":"kept"})",
       true},
      {"null keeps scalars, clears lists, maps and optionals",
       R"({"id":null,"count":null,"tags":null,"m":null,"inner":null,"note":null})",
       R"({"id":"keep","count":7,"tags":[],"nums":null,"devices":null,"note":"kept"})", true},
      {"lists are replaced, maps merged, records merged",
       R"({"tags":["n"],"m":{"new":2,"old":5},"inner":{"n":4}})",
       R"({"id":"keep","count":7,"tags":["n"],"nums":null,"devices":null,"m":{"new":2,"old":5},)"
       R"("inner":{"name":"in","n":4},"note":"kept"})",
       true},
      {"empty and absent lists stay apart", R"({"devices":[],"nums":[]})",
       R"({"id":"","tags":[],"nums":null,"devices":[]})"},
      {"string into integer", R"({"count":"3"})",
       "error: json: cannot unmarshal string into field count of type int64"},
      {"fraction into integer", R"({"count":1.5})",
       "error: json: cannot unmarshal number 1.5 into field count of type int64"},
      {"exponent into integer", R"({"count":1e3})",
       "error: json: cannot unmarshal number 1e3 into field count of type int64"},
      {"int64 overflow", R"({"count":9223372036854775808})",
       "error: json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {"negative into unsigned", R"({"big":-1})",
       "error: json: cannot unmarshal number -1 into field big of type uint64"},
      {"int32 overflow in a nested record", R"({"inner":{"n":2147483648}})",
       "error: json: cannot unmarshal number 2147483648 into field inner.n of type int32"},
      {"number into bool", R"({"flag":1})", "error: json: cannot unmarshal number 1 into field flag of type bool"},
      {"string into list", R"({"tags":"a"})", "error: json: cannot unmarshal string into field tags of type array"},
      {"wrong element", R"({"tags":["a",true]})",
       "error: json: cannot unmarshal bool into field tags of type string"},
      {"list into map", R"({"m":[]})", "error: json: cannot unmarshal array into field m of type object"},
      {"number into bytes", R"({"data":1})", "error: json: cannot unmarshal number 1 into field data of type []uint8"},
      {"number into string", R"({"id":1})", "error: json: cannot unmarshal number 1 into field id of type string"},
      {"array at top", "[]", "error: json: cannot unmarshal array into value of type object"},
      {"bytes with line breaks", R"({"data":"AAEC\r\n/w=="})",
       R"({"id":"","tags":[],"nums":null,"devices":null,"data":"AAEC/w=="})"},
      {"raw member kept byte for byte", "{\"raw\": [ 1 ,{\"a\" : \"\\u00e9\"} ]\n, \"id\":\"r\"}",
       R"({"id":"r","tags":[],"nums":null,"devices":null,"raw":[ 1 ,{"a" : "\u00e9"} ]})"},
      {"raw null kept as null", R"({"raw":null})", R"({"id":"","tags":[],"nums":null,"devices":null,"raw":null})"},
      {"truncated", R"({"id":"a")", "error: unexpected end of JSON input"},
      {"trailing garbage", R"({"id":"a"} x)", "error: invalid character 'x' after top-level value"},
      {"two values", R"({} {})", "error: invalid character '{' after top-level value"},
      {"single quotes", R"({"id":'a'})", "error: invalid character '\\'' looking for beginning of value"},
      {"empty input", "  ", "error: unexpected end of JSON input"},
      {"trailing comma", R"({"id":"a",})", "error: invalid character '}' looking for beginning of object key string"},
      {"leading zero", R"({"nums":[01]})", "error: invalid character '1' after array element"},
      {"control character in string", "{\"id\":\"a\x01\"}", "error: invalid character '\\x01' in string literal"},
      {"bad escape", R"({"id":"\q"})", "error: invalid character 'q' in string escape code"},
      {"bad unicode escape", R"({"id":"\u12x4"})", "error: invalid character 'x' in \\u hexadecimal character escape"},
      {"bad literal", R"({"flag":tru})", "error: invalid character '}' in literal true (expecting 'e')"},
      {"missing colon", R"({"id" "a"})", "error: invalid character '\"' after object key"},
      {"bare minus", R"({"count":-})", "error: invalid character '}' in numeric literal"},
      {"syntax is checked before types", R"({"count":"x",)", "error: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Rec r = c.prefilled ? Prefilled() : Rec{};
    auto st = json::DecodeInto(c.in, r, {.strict = c.strict});
    // Success is judged by encoding the record again, so members omitted from that text count as
    // empty.
    std::string got = st ? Enc(r) : "error: " + st.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JsonDecode, RawKeepsExactBytes) {
  const std::string in = "{\"raw\" :\t{\"b\": 1, \"a\": [true, \"\\u003c\\/x\"]} }";
  auto r = json::Decode<Rec>(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->raw.bytes, "{\"b\": 1, \"a\": [true, \"\\u003c\\/x\"]}");
  EXPECT_EQ(json::Decode<json::Raw>(" \"x\" ").value().bytes, "\"x\"");
}

// Two members whose names differ only in case: an exact match goes to its own member,
// a folded one to the first member in declaration order.
struct CaseTwins {
  int lower = 0;
  int upper = 0;
  BASE_JSON_FIELDS(Field("key", &CaseTwins::lower), Field("KEY", &CaseTwins::upper));
};

TEST(JsonDecode, ExactNameBeatsFolded) {
  // The exact match goes to the second member even though the first, declared earlier, would match
  // by folding.
  EXPECT_EQ(Enc(json::Decode<CaseTwins>(R"({"KEY":2})").value()), R"({"key":0,"KEY":2})");
  EXPECT_EQ(Enc(json::Decode<CaseTwins>(R"({"key":1})").value()), R"({"key":1,"KEY":0})");
  EXPECT_EQ(Enc(json::Decode<CaseTwins>(R"({"Key":3})").value()), R"({"key":3,"KEY":0})");
  // The Kelvin sign folds to K, as in Go.
  EXPECT_EQ(Enc(json::Decode<CaseTwins>(R"({"\u212aey":4})").value()), R"({"key":4,"KEY":0})");
  // A name that matches neither member is ignored outside strict mode, so both keep 0.
  EXPECT_EQ(Enc(json::Decode<CaseTwins>(R"({"kez":5})").value()), R"({"key":0,"KEY":0})");
}

TEST(JsonDecode, StringsDecodeLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\/\"\\\b\f\n\r\t")", "\xc3\xa9/\"\\\b\f\n\r\t"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"a\xff\xe2\x82" "b\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\"\xe2\x9c\x93\"", "\xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    auto s = json::Decode<std::string>(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.in;
  }
}

TEST(JsonDecode, PlainValues) {
  auto list = json::Decode<std::vector<Inner>>(R"([{"name":"a"},{"NAME":"b","n":2}])");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(Enc(*list), R"([{"name":"a"},{"name":"b","n":2}])");

  auto m = json::Decode<std::map<std::string, std::optional<int>>>(R"({"a":1,"b":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), 1);
  // A null element still creates its key, with an empty optional; at() would throw if the key were
  // missing.
  EXPECT_FALSE(m->at("b").has_value());

  EXPECT_EQ(json::Decode<int8_t>("-128").value(), -128);
  EXPECT_EQ(json::Decode<int8_t>("128").error().message(), "json: cannot unmarshal number 128 into value of type int8");
  EXPECT_EQ(json::Decode<uint16_t>("65536").error().message(),
            "json: cannot unmarshal number 65536 into value of type uint16");
  // This limit and the int64 one below need more digits than a double holds, so integers must not
  // pass through floating point.
  EXPECT_EQ(json::Decode<uint64_t>("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(json::Decode<int64_t>("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json::Decode<int64_t>("-0").value(), 0);

  EXPECT_EQ(json::Decode<double>("1.5e-3").value(), 1.5e-3);
  // Too small a number rounds to zero without an error, while one that is too large, such as 1e400
  // below, is refused.
  EXPECT_EQ(json::Decode<double>("1e-400").value(), 0.0);
  // Checks the sign bit because -0.0 == 0.0 is true, so a plain comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(json::Decode<double>("-0").value()));
  EXPECT_EQ(json::Decode<double>("1e400").error().message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(json::Decode<float>("1e39").error().message(),
            "json: cannot unmarshal number 1e39 into value of type float32");
  // Rounded straight to float32 like Go's ParseFloat(s, 32): the largest float as Go
  // writes it reads back; a literal past the half-way point to 2^128 does not.
  EXPECT_EQ(json::Decode<float>("3.4028235e+38").value(), std::numeric_limits<float>::max());
  EXPECT_EQ(json::Decode<float>("-3.4028235e38").value(), -std::numeric_limits<float>::max());
  EXPECT_FALSE(json::Decode<float>("3.4028236e38"));
  EXPECT_EQ(json::Decode<float>("0.1").value(), 0.1f);
  EXPECT_EQ(json::Decode<float>("1e-50").value(), 0.0f);

  EXPECT_EQ(json::Decode<base::Bytes>("null").value(), base::Bytes{});
  EXPECT_FALSE(json::Decode<base::Bytes>(R"("AAE")"));  // padding is required
}

TEST(JsonDecode, NestingDepthIsCapped) {
  // Builds depth opening brackets and as many closing ones: nested(3) is "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Only two depths are fixed here: 500 must pass and 100000 must fail. The exact limit in between
  // is not tested.
  EXPECT_TRUE(json::Valid(nested(500)));
  EXPECT_TRUE(json::Decode<nlohmann::json>(nested(500)));
  // Needs a name, since Parse does not accept a temporary std::string.
  const std::string deep = nested(100000);
  EXPECT_EQ(json::Parse(deep).error().message(), "exceeded max depth");
  // Text kept as a raw member is under the same limit, although it is not decoded further.
  EXPECT_EQ(json::Decode<Rec>(R"({"raw":)" + nested(100000) + "}").error().message(), "exceeded max depth");
}

// A parsed value refers into its text, so text that dies with the call is refused.
template <class S>
concept Parsable = requires(S&& s) { json::Parse(std::forward<S>(s)); };
template <class S>
concept PrefixParsable = requires(S&& s) { json::ParsePrefix(std::forward<S>(s)); };
// With S as a plain std::string, forward passes an rvalue, and the call must not compile. Const
// std::string is checked as well because a const rvalue could otherwise bind to an overload meant
// for named strings.
static_assert(!Parsable<std::string> && !Parsable<const std::string> && !PrefixParsable<std::string>);
// Named strings, views and literals are accepted; with a view, keeping the text alive remains the
// caller's duty.
static_assert(Parsable<std::string&> && Parsable<const std::string&> && Parsable<std::string_view> &&
              Parsable<const char (&)[3]> && PrefixParsable<const std::string&>);

TEST(JsonValue, FindMatchesLikeGo) {
  const std::string text = R"({"Name":1,"name":2,"other":4})";
  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  // "NAME" equals neither key exactly and folds to both, so the later one wins. The number is
  // returned as its literal text, hence the comparison with "2".
  EXPECT_EQ(v->Find("NAME")->number(), "2");  // the last match
  EXPECT_EQ(v->Find("Other")->number(), "4");
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(v->raw(), text);
  EXPECT_EQ(v->items()[2].key(), "other");
}

enum class Role { kNone, kUser, kAdmin };
// Stands at namespace scope because an array used as a template argument needs static storage.
inline constexpr std::pair<Role, std::string_view> kRoleNames[] = {
    {Role::kNone, ""}, {Role::kUser, "user"}, {Role::kAdmin, "admin"}};

}  // namespace

// A specialization of base::json::Adapter may not be declared inside the unnamed namespace, so
// that is closed before it and reopened after. It must come before Member, whose fields use it.
template <>
struct base::json::Adapter<Role> : base::json::EnumAdapter<Role, kRoleNames> {};

namespace {

struct Member {
  Role role = Role::kUser;
  nlohmann::json extra;
  Role granted = Role::kNone;
  BASE_JSON_FIELDS(Field("role", &Member::role), Field("extra", &Member::extra, OmitEmpty),
                   Field("granted", &Member::granted, OmitEmpty));
};

TEST(JsonAdapters, EnumAndDynamicMembers) {
  Member m;
  // Extra is left out because it is null, and granted because kNone is written as "".
  EXPECT_EQ(Enc(m), R"({"role":"user"})");
  // An enum written as text is empty for omit-empty only when its text is "".
  m.granted = Role::kUser;
  EXPECT_EQ(Enc(m), R"({"role":"user","granted":"user"})");
  m.granted = Role::kNone;
  m.role = Role::kAdmin;
  // Nlohmann reads a braced list of string-and-value pairs as an object and other lists as arrays,
  // so d is an array. The empty object needs object(), since {} would be null. Null as a member of
  // extra is written; only a null extra is omitted.
  m.extra = {{"b", "<&>"}, {"a", 1.0}, {"c", nullptr}, {"d", {1, 2.5, true, -3}}, {"e", nlohmann::json::object()}};
  EXPECT_EQ(Enc(m), R"({"role":"admin","extra":{"a":1,"b":"\u003c\u0026\u003e","c":null,"d":[1,2.5,true,-3],"e":{}}})");

  auto back = json::Decode<Member>(R"({"Role":"admin","extra":{"x":[1,-2,18446744073709551615,1.5,"s\u00e9"],"y":{},"x":0}})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->role, Role::kAdmin);
  EXPECT_EQ(back->extra["x"], 0);  // the last duplicate wins
  EXPECT_EQ(back->extra["y"], nlohmann::json::object());

  // A single number outside the double range fails the whole value; no partial result is returned.
  auto numbers = json::Decode<nlohmann::json>(R"([1,-2,18446744073709551615,1.5,"s\u00e9",1e400])");
  EXPECT_EQ(numbers.error().message(), "json: cannot unmarshal number 1e400 into value of type float64");
  auto ok = json::Decode<nlohmann::json>(R"([1,-2,18446744073709551615,1.5,"s\u00e9"])").value();
  EXPECT_TRUE(ok[0].is_number_integer());
  // 18446744073709551615 is above int64's maximum and so is kept as uint64, exactly; as a double
  // it would be rounded.
  EXPECT_TRUE(ok[2].is_number_unsigned());
  EXPECT_TRUE(ok[3].is_number_float());
  EXPECT_EQ(ok[4], "s\xc3\xa9");
  // Written back the way Go writes the float64 values it reads into an interface.
  EXPECT_EQ(Enc(json::Decode<nlohmann::json>("[0,-0,1.0,-0.0,1e2]").value()), "[0,-0,1,-0,100]");

  // Text that is not in the table is an error naming the field, not a silent fall back to a
  // default role.
  EXPECT_EQ(json::Decode<Member>(R"({"role":"root"})").error().message(), R"(json: field role: unknown value "root")");
  EXPECT_EQ(json::Decode<Member>(R"({"role":1})").error().message(),
            "json: cannot unmarshal number 1 into field role of type string");
  EXPECT_EQ(Enc(nlohmann::json(std::nan(""))), "error: json: unsupported value: NaN (float64)");
}

}  // namespace

namespace {

struct Pair {
  std::string A;
  int B = 0;
  BASE_JSON_FIELDS(Field("a", &Pair::A), Field("b", &Pair::B));
};

TEST(JsonDecodeFirst, TakesTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string want_a;
  };
  // In "garbage after" the extra text follows the closing brace directly, so the decoder must stop
  // at the end of the value without needing a separator. A value that is cut off or of the wrong
  // type still fails.
  const Case cases[] = {
      {"alone", R"({"a":"x","b":1})", true, "x"},
      {"leading space, second value", " \n{\"a\":\"y\"} {\"a\":\"z\"}", true, "y"},
      {"garbage after", R"({"a":"w"}not json at all)", true, "w"},
      {"cut off", R"({"a":"x","b)", false, ""},
      {"empty", "", false, ""},
      {"wrong type", R"({"a":1})", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    auto st = json::DecodeFirstInto(tc.text, p);
    EXPECT_EQ(st.has_value(), tc.ok);
    // After a failure the record's contents are left unchecked, so want_a in the failing rows is
    // only a filler.
    if (tc.ok) {
      EXPECT_EQ(p.A, tc.want_a);
    }
    // The whole-text decoder still refuses anything after the value.
    if (tc.name == "garbage after") {
      EXPECT_FALSE(json::DecodeInto(tc.text, p).has_value());
    }
  }
}

}  // namespace
