// Runs `dravok conformance` as an operator would: bad input, and a crashing engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "dravok/tests/run.h"
#include "testing/kit/real_llama.h"

namespace {

namespace fs = std::filesystem;
using runtest::Dravok;
using runtest::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kNeed[] = "conformance: need -specs FILE (valid), -id of an engine in it, and -engine-dir";

std::string TestsDir() {
  const char* d = std::getenv("DV_TESTS_DIR");
  return d ? d : "";
}

// A specs file with the fake engine in the given mode, plus any further engines.
fs::path WriteSpecs(const Scratch& dir, const std::string& mode, const std::string& extra = "") {
  fs::path p = dir / "engines.json";
  std::ofstream(p) << R"({"engines": [{"id": "fake", "version": "1.0", "roles": ["chat"],
      "exe": "fake-described-engine", "args": ["--port", "{port}", "--mode", ")"
                   << mode << R"("]})" << extra << "]}";
  return p;
}

TEST(ConformanceCommand, BadInputExitsTwo) {
  Scratch dir;
  fs::path good = WriteSpecs(dir, "crash");
  fs::path broken = dir / "broken.json";
  // One engine breaks the rules (exe outside its folder): the whole file is refused.
  std::ofstream(broken) << R"({"engines": [{"id": "fake", "version": "1.0", "roles": ["chat"],
      "exe": "fake-described-engine", "args": ["--port", "{port}"]},
      {"id": "bad", "version": "1.0", "roles": ["chat"], "exe": "../x", "args": ["{port}"]}]})";
  struct {
    std::string label;
    std::vector<std::string> args;
    std::string err_extra;  // what follows the need line, when anything
  } cases[] = {
      {"no flags", {"conformance"}, ""},
      {"unreadable specs", {"conformance", "-specs", (dir / "absent.json").string(), "-id", "fake", "-engine-dir", TestsDir()},
       "absent.json"},
      {"a rule broken elsewhere in the file", {"conformance", "-specs", broken.string(), "-id", "fake", "-engine-dir", TestsDir()},
       "engine bad"},
      {"unknown id", {"conformance", "-specs", good.string(), "-id", "other", "-engine-dir", TestsDir()}, ""},
      {"no engine dir", {"conformance", "-specs", good.string(), "-id", "fake"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Dravok(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.label << ": " << r.err;
    EXPECT_THAT(r.err, StartsWith(kNeed)) << c.label;
    if (c.err_extra.empty()) {
      EXPECT_EQ(r.err, std::string(kNeed) + "\n") << c.label;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_extra)) << c.label;
    }
    EXPECT_EQ(r.out, "") << c.label;
  }
}

TEST(ConformanceCommand, CrashingEngineFailsStart) {
  Scratch dir;
  auto r = Dravok({"conformance", "-specs", WriteSpecs(dir, "crash").string(), "-id", "fake", "-engine-dir", TestsDir()},
                  dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "PASS  description                passes the same checks the node and the client apply\n"
            "FAIL  start                      the engine kept exiting: fake engine: cannot load the model\n"
            "SKIP  loopback only              the engine did not start\n"
            "SKIP  role checks                the engine did not start\n"
            "SKIP  recovers after a kill      the engine did not start\n"
            "not checked here: that the engine never reaches out to the network by itself; its memory and VRAM "
            "peaks\n");
  // The supervisor's own lines go to standard error.
  EXPECT_THAT(r.err, HasSubstr("engine crash-looping; giving up"));
}

// The engine runs in its install folder; a model named relative to the operator's folder
// still reaches it.
TEST(ConformanceCommand, RelativeModelPathIsTheOperatorsFolder) {
  Scratch dir;
  fs::create_directories(dir / "m");
  std::ofstream(dir / "m" / "tiny.gguf") << "GGUF";
  fs::path specs = dir / "engines.json";
  std::ofstream(specs) << R"({"engines": [{"id": "fake", "version": "1.0", "roles": ["chat"],
      "exe": "fake-described-engine", "args": ["--port", "{port}", "--mode", "good", "--model", "{model}"]}]})";
  auto r = Dravok({"conformance", "-specs", specs.string(), "-id", "fake", "-engine-dir", TestsDir(), "-model",
                   "m/tiny.gguf"},
                  dir.path());
  EXPECT_THAT(r.out, HasSubstr("PASS  start ")) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("model loading error"))) << r.out;
}

// The rows as JSON; an engine that never turns healthy, given a short -load-timeout, ends
// the run as soon as a crashing one would without waiting out its restarts.
TEST(ConformanceCommand, JsonRows) {
  Scratch dir;
  auto r = Dravok({"conformance", "-json", "-specs", WriteSpecs(dir, "never-healthy").string(), "-id", "fake",
                   "-engine-dir", TestsDir(), "-load-timeout", "1s"},
                  dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  auto v = base::json::Parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  ASSERT_EQ(v->items().size(), 5u) << r.out;
  EXPECT_THAT(r.out, StartsWith("[\n  {\n    \"name\": \"description\""));
  for (const auto& row : v->items()) {
    const std::string status = row.Find("status")->str();
    const base::json::Value* took = row.Find("took_ns");
    ASSERT_NE(took, nullptr) << r.out;
    if (status == "skip") {
      EXPECT_EQ(took->number(), "0") << r.out;
    } else {
      EXPECT_NE(took->number(), "0") << r.out;
    }
  }
  EXPECT_EQ(v->items()[1].Find("detail")->str(), "not answering its health path after 1s") << r.out;
  EXPECT_EQ(r.out.find("not checked here"), std::string::npos);
}

// The suite against the real llama-server and the tiny model of DV_LLAMA_DIR: a chat engine
// and an embedding engine pass their role rows; the random-weight model answers the same to
// the same request at temperature 0, so the repeatability rows pass too.
TEST(RealLlamaConformance, ChatAndEmbeddingRowsPass) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the suite is not run against the real llama-server";
  struct Case {
    std::string id, role, extra_args;
    std::vector<std::string> rows;  // each must pass
  } cases[] = {
      {"llama-chat", "chat", "", {"start", "answer", "stream", "repeatable", "recovers after a kill"}},
      {"llama-embed", "embedding", R"(, "--embedding", "--pooling", "mean")",
       {"start", "embedding", "embedding repeatable", "recovers after a kill"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Scratch dir;
    fs::path specs = dir / "engines.json";
    std::ofstream(specs) << R"({"engines": [{"id": ")" << c.id << R"(", "version": "b0", "roles": [")" << c.role
                         << R"("], "exe": "llama-server", "determinism": "exact", "args": ["-m", "{model}",
        "--host", "{host}", "--port", "{port}", "-ngl", "0", "-t", "1", "-c", "1024", "--parallel", "2")"
                         << c.extra_args << "]}]}";
    auto r = Dravok({"conformance", "-specs", specs.string(), "-id", c.id, "-engine-dir", llama->bin.string(),
                     "-model", llama->model.string(), "-model-name", "tiny"},
                    dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& row : c.rows) {
      std::string line = "PASS  " + row + " ";
      EXPECT_THAT(r.out, HasSubstr(line)) << r.out;
    }
  }
}

}  // namespace
