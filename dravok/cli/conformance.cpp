/*
 * Turns command-line flags into one conformance run against a single described engine, then prints
 * the resulting rows as text or JSON. Input is settled first: paths, the engine's description, the
 * port and the expected words. Bad input ends the command before the suite starts. The rows then
 * feed both the printed output and the exit code.
 */
#include "dravok/cli/conformance.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <string>
#include <system_error>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/cli/commands.h"
#include "dravok/conformance/conformance.h"
#include "dravok/node/engine/described.h"
#include "platform/system.h"

namespace cli {

namespace fs = std::filesystem;

using conformance::ConformCheck;
using conformance::ConformOptions;
using conformance::formatConformRows;
using conformance::runConformance;

int ConformanceCommand(std::span<const std::string> args) {
  base::FlagSet fs("conformance", base::ErrorHandling::kExitOnError);
  std::string* specs = fs.String("specs", "", "the engine descriptions file (-engine-specs)");
  std::string* id = fs.String("id", "", "the engine to check");
  std::string* dir = fs.String("engine-dir", "", "the folder the engine is installed in");
  std::string* model = fs.String("model", "", "a model file for it to load");
  std::string* model_name = fs.String("model-name", "default", "the model name sent in requests");
  int64_t* port = fs.Int("port", 0, "port to start it on (default: a free one)");
  bool* as_json = fs.Bool("json", false, "print the result as JSON");
  std::string* audio = fs.String("audio", "", "a speech sample for an asr engine");
  std::string* expect = fs.String("expect", "", "comma-separated words the sample contains");
  base::Duration* load = fs.Duration("load-timeout", std::chrono::minutes(10), "how long the engine may take to come up");
  if (!fs.Parse(args).has_value()) return 2;

  // The engine runs in its install folder: paths given relative to ours are made absolute.
  for (std::string* path : {dir, model}) {
    if (path->empty()) continue;
    std::error_code ec;
    // The local flag set is also called fs, but a name before :: is looked up only among
    // namespaces, types and templates, so this still means std::filesystem. If the path can't be
    // resolved, it stays as given.
    fs::path abs = fs::absolute(*path, ec);
    if (!ec) *path = abs.string();
  }
  auto table = node::loadEngineSpecs(*specs);
  // Points into the loaded table, so the table must outlive the run below.
  const fit::EngineSpec* spec = nullptr;
  // Two checks: the load succeeded, and the pointer it holds is not null.
  if (table && *table) {
    if (auto it = (**table).find(*id); it != (**table).end()) spec = &it->second;
  }
  if (!table || !spec || dir->empty()) {
    std::string msg = "conformance: need -specs FILE (valid), -id of an engine in it, and -engine-dir";
    if (!table) msg += " " + table.error().message();
    std::cerr << msg << "\n";
    return 2;
  }
  // Checked while still 64-bit, so the cast to int below can't change the value. Zero passes and
  // means a free port is picked.
  if (*port < 0 || *port > 65535) {
    std::cerr << "conformance: -port " << *port << " is not a port\n";
    return 2;
  }
  ConformOptions opts{.Port = static_cast<int>(*port), .Model = *model, .ModelName = *model_name,
                      .LoadTimeout = *load, .Audio = *audio};
  // Blank items are dropped: "red, blue,," gives "red" and "blue".
  for (const std::string& w : base::Split(*expect, ',')) {
    std::string_view t = base::TrimSpace(w);
    if (!t.empty()) opts.Expect.emplace_back(t);
  }
  if (opts.Port == 0) {
    auto free = platform::FreeLoopbackPort();
    if (!free) {
      std::cerr << "conformance: " << free.error().message() << "\n";
      return 2;
    }
    opts.Port = *free;
  }
  // A default-made stop token never signals a stop, so nothing here can cancel the run.
  auto rows = runConformance(std::stop_token(), *dir, *spec, std::move(opts));
  std::string out;
  if (*as_json) {
    auto enc = base::json::EncodeIndent(rows, "", "  ");
    out = enc ? *enc + "\n" : "[]\n";
  } else {
    out = formatConformRows(rows);
  }
  if (!PrintResult(out).has_value()) return 1;
  // Only "fail" counts: rows with another status, or no rows, give 0.
  bool failed = std::any_of(rows.begin(), rows.end(), [](const ConformCheck& r) { return r.Status == "fail"; });
  return failed ? 1 : 0;
}

}  // namespace cli
