#include "dravok/node/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "dravok/node/engine/described.h"

namespace node {
namespace {

TEST(EngineOf, Table) {
  std::map<std::string, fit::EngineSpec> specs;
  specs["vx"].ID = "vx";
  enum Want { kLlama, kSpec, kOther };
  struct Case {
    const char* runtime;
    const char* kind;
    Want want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", kLlama},
           {"unknown", "", kLlama},  // a runtime not in the table runs llama.cpp
           {"vx", "", kSpec},
           {"vx", "sdcpp", kOther},
           {"", "sdcpp", kOther},
           {"", "comfyui", kOther},
           {"", "something", kLlama},
       }) {
    wire::Assignment a;
    a.Runtime = c.runtime;
    a.Kind = c.kind;
    auto k = engineOf(a, specs);
    Want got = dynamic_cast<llamaKind*>(k.get()) ? kLlama : dynamic_cast<specKind*>(k.get()) ? kSpec : kOther;
    EXPECT_EQ(got, c.want) << "runtime " << c.runtime << ", kind " << c.kind;
  }
}

TEST(EngineOf, KindsNotBuiltFailTheirPrepare) {
  for (const char* kind : {"sdcpp", "comfyui"}) {
    wire::Assignment a;
    a.Kind = kind;
    auto k = engineOf(a, {});
    prep p{.a = a};
    prepResult r = k->prepare({}, p);
    EXPECT_FALSE(r.ready);
    EXPECT_NE(r.fail, "") << kind;
  }
  wire::Assignment a;
  a.Kind = "sdcpp";
  EXPECT_EQ(engineOf(a, {})->dir("sdcpp:/opt/sd"), "/opt/sd");
}

TEST(SpecKind, WaitsThenReadyUnderTheEngineRoot) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "runtime-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path tmp = tmpl;
  fit::EngineSpec s;
  s.ID = "vx";
  s.Version = "2";
  s.Exe = "vx-serve";
  std::map<std::string, fit::EngineSpec> specs = {{"vx", s}};
  wire::Assignment a;
  a.Runtime = "vx";
  auto k = engineOf(a, specs);
  base::Time since;
  prep p{.a = a, .dir = (tmp / "table-dir").string(), .installDir = (tmp / "req").string(),
         .engineRoot = (tmp / "engines").string(), .since = &since, .now = base::Time::FromUnix(1700000000)};
  prepResult r = k->prepare({}, p);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.wait, "waiting for the client to install an engine: vx");
  // The engine table's folder does not count once an engine root is set.
  std::filesystem::create_directories(tmp / "table-dir");
  std::ofstream(tmp / "table-dir" / "vx-serve") << "x";
  EXPECT_FALSE(k->prepare({}, p).ready);
  std::filesystem::create_directories(tmp / "engines" / "vx" / "2");
  std::ofstream(tmp / "engines" / "vx" / "2" / "vx-serve") << "x";
  EXPECT_TRUE(k->prepare({}, p).ready);
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace node
