/*
 * Decides whether engine descriptions are acceptable and turns a JSON document into a map of
 * accepted ones. Text is decoded into a list, each entry passes through the rule check, and only
 * then is it moved into the map under its ID. The first error ends the whole parse, so callers
 * never get a partial map. The rules run in a fixed order, which decides the message when a spec
 * breaks several. The patterns are built on first use and shared by later calls.
 */
#include "fit/engine_spec.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "fit/manifest.h"
#include "fit/text.h"

namespace fit {

namespace {

// Entries keep their braces because they are compared with whole matches such as "{port}".
constexpr std::string_view kPlaceholders[] = {"{host}", "{port}", "{model}", "{ctx}", "{parallel}"};

const RE2& IDPattern() {
  // One leading character plus up to 63 more allows 1 to 64 characters. In RE2 the $ matches only
  // at the very end of the text, so "lite\n" is refused.
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,63}$");
  return re;
}

const RE2& PlaceholderPattern() {
  // The group encloses the braces, so the match can go straight into an error message. Only
  // lower-case names count as placeholders: "{PORT}" is plain text.
  static const RE2 re("(\\{[a-z_]+\\})");
  return re;
}

// A version names a folder below the engine's: letters, digits and . _ + - only,
// starting with a letter or digit, and never "..".
const RE2& VersionPattern() {
  // The pattern alone would accept "1..2", which is why Check looks for ".." separately.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$");
  return re;
}

// The first placeholder in s that is not a known one; empty when all are known.
std::string UnknownPlaceholder(std::string_view s) {
  re2::StringPiece in(s.data(), s.size());
  std::string found;
  // Each match moves the input past itself. For "{host}:{gpu}" the first round finds "{host}",
  // leaving ":{gpu}", and the second returns "{gpu}".
  while (RE2::FindAndConsume(&in, PlaceholderPattern(), &found)) {
    if (std::find(std::begin(kPlaceholders), std::end(kPlaceholders), found) == std::end(kPlaceholders))
      return found;
  }
  return "";
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

base::Status Check(const EngineSpec& spec) {
  const std::string& id = spec.ID;
  // Puts the ID into the message unquoted, which is fine only after the ID has matched its
  // pattern; the ID rule therefore builds its own message with a quoted ID.
  auto fail = [&](std::string_view what) { return base::Err(base::StrCat("engine ", id, ": ", what)); };
  if (!RE2::PartialMatch(id, IDPattern()))
    return base::Err(base::StrCat("engine id ", base::GoQuote(id), ": lower-case letters, digits, . _ - only"));
  if (spec.Version.empty()) return fail("no pinned version");
  if (spec.Roles.empty()) return fail("no roles");
  const std::string& exe = spec.Exe;
  // A NUL byte would cut the text short when the engine starts: what was checked here
  // would not be what runs.
  const std::string_view nul("\0", 1);
  if (exe.empty() || Contains(exe, "/") || Contains(exe, "\\") || Contains(exe, nul) || exe == "." || exe == "..")
    return fail(base::StrCat("exe ", base::GoQuote(exe), " must be a program name inside the engine folder"));
  if (spec.Egress) return fail("an engine that reaches out to the network by itself is not accepted");
  if (!spec.HealthPath.empty() && spec.HealthPath.front() != '/')
    return fail(base::StrCat("health_path ", base::GoQuote(spec.HealthPath), " must start with /"));
  // Zero, the default when the member is absent, is accepted.
  if (spec.MaxParallel < 0 || spec.MaxParallel > 256)
    return fail(base::StrCat("max_parallel ", spec.MaxParallel, " out of range"));
  for (const std::string& role : spec.Roles)
    if (std::find(kRoles.begin(), kRoles.end(), role) == kRoles.end())
      return fail(base::StrCat(base::GoQuote(role), " is not a role"));
  const std::string& det = spec.Determinism;
  if (!det.empty() && det != "none" && det != "exact" && det != "seeded")
    return fail(base::StrCat("determinism ", base::GoQuote(det), " is not exact, seeded or none"));
  bool uses_port = false;
  for (const std::string& arg : spec.Args) {
    if (Contains(arg, nul)) return fail(base::StrCat("argument ", base::GoQuote(arg), " holds a NUL byte"));
    std::string unknown = UnknownPlaceholder(arg);
    if (!unknown.empty()) return fail("unknown placeholder " + unknown);
    // A plain substring test, not address parsing: "--host=::1" is refused too, although it names
    // the loopback address.
    if (Contains(arg, "0.0.0.0") || Contains(arg, "::"))
      return fail(base::StrCat("argument ", base::GoQuote(arg), " listens beyond this machine"));
    if (Contains(arg, "{port}")) uses_port = true;
  }
  // Can be judged only after all arguments are seen, so a fault in any argument is reported ahead
  // of a missing port.
  if (!uses_port) return fail("the arguments never use {port}");
  for (const std::string& entry : spec.Env) {
    if (Contains(entry, nul))
      return fail(base::StrCat("environment entry ", base::GoQuote(entry), " holds a NUL byte"));
    if (!Contains(entry, "="))
      return fail(base::StrCat("environment entry ", base::GoQuote(entry), " is not NAME=value"));
    std::string unknown = UnknownPlaceholder(entry);
    if (!unknown.empty()) return fail("unknown placeholder " + unknown);
  }
  // The version becomes a folder name when the engine is installed.
  if (Contains(spec.Version, "..") || !RE2::PartialMatch(spec.Version, VersionPattern()))
    return fail(base::StrCat("version ", base::GoQuote(spec.Version),
                             " must be a plain version text, not a path"));
  return base::Ok();
}

namespace {

struct Document {
  std::vector<EngineSpec> engines;
  BASE_JSON_FIELDS(Field("engines", &Document::engines));
};

}  // namespace

base::Result<std::map<std::string, EngineSpec>> ParseEngineSpecs(std::string_view data) {
  auto doc = base::json::Decode<Document>(data);
  if (!doc) return base::Err(doc.error().Wrap("engine specs"));
  std::map<std::string, EngineSpec> out;
  for (EngineSpec& spec : doc->engines) {
    if (auto st = Check(spec); !st) return base::Err(st.error().Wrap("engine specs"));
    // Copied first because the spec may already be moved from when the duplicate message needs the
    // ID.
    std::string id = spec.ID;
    if (!out.emplace(id, std::move(spec)).second)
      return base::Err("engine specs: duplicate engine " + base::GoQuote(id));
  }
  return out;
}

base::Result<std::map<std::string, EngineSpec>> ParseEngineSpecs(std::span<const uint8_t> data) {
  // Views the same bytes without copying them; the resulting specs own their strings, so data need
  // not outlive the call.
  return ParseEngineSpecs(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace fit
