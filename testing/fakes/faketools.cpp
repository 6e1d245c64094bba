/*
 * Gives one shared program many scripted identities: a symlink carries the tool's name, and the
 * program finds its script and logs beside the path it was started under. Install writes the
 * script, the started tool appends to the logs, and Calls and Pids read them back. Installing
 * again replaces link and script but keeps earlier log lines.
 */
#include "testing/fakes/faketools.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace faketools {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "faketools: %s\n", what.c_str());
  std::abort();
}

fs::path Program() {
  const char* dir = std::getenv("DV_TESTS_DIR");
  if (dir == nullptr) Fail("DV_TESTS_DIR is not set");
  return fs::path(dir) / "fake_tool";
}

std::string Base(const fs::path& dir, std::string_view name) { return (dir / std::string(name)).string(); }

}  // namespace

void Install(const fs::path& dir, std::string_view name, const std::vector<Case>& cases) {
  const std::string base = Base(dir, name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_symlink fails on an existing name, so the old entry goes first; ec then holds only the
  // link's result.
  fs::remove(base, ec);
  fs::create_symlink(Program(), base, ec);
  if (ec) Fail("link " + base + ": " + ec.message());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json j = {
        {"stdout", c.out}, {"stderr", c.err}, {"exit", c.exit}, {"delay_ms", c.delay_ms}, {"linger", c.linger}};
    // Left out, the case matches any arguments; an empty list matches only a call without
    // arguments.
    if (c.args) j["args"] = *c.args;
    list.push_back(std::move(j));
  }
  std::ofstream out(base + ".fake.json", std::ios::trunc);
  out << nlohmann::json{{"cases", list}}.dump();
  if (!out.flush()) Fail("write " + base + ".fake.json");
}

std::vector<std::vector<std::string>> Calls(const fs::path& dir, std::string_view name) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(Base(dir, name) + ".fake.calls");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_array()) calls.push_back(j.get<std::vector<std::string>>());
  }
  return calls;
}

std::vector<pid_t> Pids(const fs::path& dir, std::string_view name) {
  std::vector<pid_t> pids;
  std::ifstream in(Base(dir, name) + ".fake.pids");
  // Splits on any whitespace, so lines "120 121" and "130" give {120, 121, 130}.
  long pid;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

}  // namespace faketools
