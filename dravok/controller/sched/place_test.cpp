// Candidate filtering, the order of preference, the role gate and the replanning pass
// that drives them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dravok/controller/sched/place.h"
#include "dravok/controller/sched/testkit.h"
#include "dravok/wire/tables.h"

namespace controller {
namespace {

using testing::Box;
using testing::CPU;
using testing::GPU;
using testing::LogCapture;

// Builds small fleets of node descriptors and catalog models, then checks which nodes place() and
// candidates() pick, what the role gate lets through, and what a replanning pass assigns. The pure
// placement tests compare results with literal tables. The replanning tests drive a controller
// through a fixture and hold its mutex while they touch its placements. The role gate is
// process-wide state that remembers its mode and its past warnings, so tests that depend on it
// reset it before use and again at the end. Picks reduce an offer to node, engine and GPU flag,
// which keeps the expected tables short while still checking order.
struct Pick {
  std::string node;
  std::string engine;
  bool gpu = false;
  friend bool operator==(const Pick&, const Pick&) = default;
};

// Lets a failed comparison print a pick in readable form, such as a/cuda/gpu or a/cpu/cpu.
std::ostream& operator<<(std::ostream& os, const Pick& p) {
  return os << p.node << "/" << p.engine << (p.gpu ? "/gpu" : "/cpu");
}

// A model without a kind, so its need is tested against VRAMGiB on a single device, and CPU
// backends qualify only once a test sets CPUOK. With replicas at 0, place() returns no offers at
// all.
wire::CatalogModel Model(double vram, int replicas = 1) {
  return wire::CatalogModel{.Name = "m", .File = "m.gguf", .VRAMGiB = vram, .Replicas = replicas};
}

// Takes the model by value, so the shared base models below stay unchanged when a case derives a
// variant from them. The callback edits the copy in place and its return value is ignored.
template <class F>
wire::CatalogModel With(wire::CatalogModel m, F f) {
  f(m);
  return m;
}

// The default state "ok" counts as holding the role, as does "derived". The gate tests below
// expect "failed" and an empty state to count as lacking it.
wire::RoleCert Cert(std::string role, std::string state = "ok") {
  return wire::RoleCert{.Role = std::move(role), .State = std::move(state)};
}

// Replaces the whole role list. A node left with an empty list passes the gate even in enforce
// mode, so a test of refusal must give the node at least one certificate.
wire::Descriptor WithRoles(wire::Descriptor d, std::vector<wire::RoleCert> roles) {
  d.Roles = std::move(roles);
  return d;
}

// Starts from a GPU backend so that it has a bench, without which it would be skipped. The 33
// never affects ranking, because backends of models with a kind are emitted with speed 0. An empty
// free_mib gives a backend without devices, which a kind model rejects.
wire::BackendStatus Comfy(std::vector<int64_t> free_mib, std::vector<std::string> files) {
  wire::BackendStatus b = GPU("comfyui", 33, std::move(free_mib));
  b.Kind = "comfyui";
  b.Files = std::move(files);
  return b;
}

TEST(Place, CandidatesAndOrder) {
  using Nodes = std::map<std::string, wire::Descriptor>;
  const wire::CatalogModel m8 = Model(8);  // needs 8192 MiB on one device
  wire::BackendStatus failed = GPU("cuda", 90, {24576});
  failed.Status = "fail";
  // No candidate, since visitNode demands a bench, yet hasUsableGPU ignores the bench. The
  // embedding case relies on that difference: this backend makes its node count as a GPU node
  // although only the node's CPU backend can be picked.
  wire::BackendStatus unbenched = GPU("cuda", 90, {24576});
  unbenched.Bench.reset();
  wire::BackendStatus comfy_kind_for_plain = GPU("cuda", 90, {24576});
  comfy_kind_for_plain.Kind = "comfyui";
  // MinVRAMGiB stays unset here, so free memory is not tested and even a device with 0 MiB free
  // qualifies. VRAMGiB plays no part for a model with a kind.
  const wire::CatalogModel comfy = With(Model(0), [](auto& m) {
    m.Kind = "comfyui";
    m.Requires = {"checkpoints/a.safetensors", "vae/b.safetensors"};
  });
  // Turns the memory test on with 8192 MiB. Devices of {4096, 8192} pass because one of them is
  // large enough, while a lone 8191 fails.
  const wire::CatalogModel comfy_min8 = With(comfy, [](auto& m) { m.MinVRAMGiB = 8; });
  const wire::CatalogModel embed = With(Model(1, 2), [](auto& m) {
    m.Embed = true;
    m.CPUOK = true;
  });
  // Paired with a node in DE that also lacks the chat role. The territory test returns before the
  // gate is asked, so the case expects no offer and no warning. Asking the gate first would log
  // one.
  const wire::CatalogModel chat_shadowed = With(Model(8), [](auto& m) { m.ExcludedTerritories = {"EU"}; });
  const wire::Descriptor lacks_chat = WithRoles(Box({GPU("cuda", 90, {24576})}, "DE"), {Cert("image")});
  wire::Descriptor lists_engine = Box({GPU("cuda", 50, {24576})});
  // The runtime ID is compared exactly, so only this node offers "vx-engine". The other two nodes
  // are faster, at 90 and 99 against 50, and would rank ahead if the runtime test let them in.
  lists_engine.Engines = {wire::EngineReport{.ID = "vx-engine"}};
  wire::Descriptor lists_other = Box({GPU("cuda", 90, {24576})});
  lists_other.Engines = {wire::EngineReport{.ID = "VX-engine"}};

  struct Case {
    std::string name;
    Nodes nodes;
    std::set<std::string> busy;
    wire::CatalogModel model;
    std::vector<Pick> want;  // in the order of preference
    // Checked in every case, so a case that leaves it at 0 also asserts that the gate stayed
    // silent.
    size_t want_gate_warnings = 0;
  };
  // Memory example: Model(16) needs 16384 MiB, and two devices of 12288 fail although they total
  // 24576. With CPUOK the same node is still picked through its CPU backend, since each backend is
  // judged on its own.
  const Case cases[] = {
      {"one device holds exactly the need", {{"a", Box({GPU("cuda", 50, {8192})})}}, {}, m8, {{"a", "cuda", true}}},
      {"one MiB short", {{"a", Box({GPU("cuda", 50, {8191})})}}, {}, m8, {}},
      {"devices are never added up",
       {{"a", Box({GPU("cuda", 90, {12288, 12288})})}}, {}, Model(16), {}},
      {"the CPU backend of a node whose GPUs are too small",
       {{"a", Box({GPU("cuda", 90, {12288, 12288}), CPU("cpu", 5)})}}, {},
       With(Model(16), [](auto& m) { m.CPUOK = true; }), {{"a", "cpu", false}}},
      {"CPU backend without cpu_ok", {{"a", Box({CPU("cpu", 5)})}}, {}, m8, {}},
      {"backend not ok", {{"a", Box({failed})}, {"b", Box({GPU("cuda", 10, {8192})})}}, {}, m8, {{"b", "cuda", true}}},
      {"backend without a bench", {{"a", Box({unbenched})}}, {}, m8, {}},
      {"backend kind differs from the model's", {{"a", Box({comfy_kind_for_plain})}}, {}, m8, {}},
      {"plain backend for a kind model",
       {{"a", Box({GPU("cuda", 90, {24576})})}}, {}, comfy, {}},
      {"kind model: every required file, any free memory",
       {{"a", Box({Comfy({0}, {"checkpoints/a.safetensors", "loras/x", "vae/b.safetensors"})})}}, {}, comfy,
       {{"a", "comfyui", true}}},
      {"kind model: a required file missing",
       {{"a", Box({Comfy({24576}, {"checkpoints/a.safetensors"})})}}, {}, comfy, {}},
      {"kind model: no device", {{"a", Box({Comfy({}, {"checkpoints/a.safetensors", "vae/b.safetensors"})})}}, {},
       comfy, {}},
      {"kind model: min_vram_gib on some device",
       {{"a", Box({Comfy({4096, 8192}, {"checkpoints/a.safetensors", "vae/b.safetensors"})})},
        {"b", Box({Comfy({8191}, {"checkpoints/a.safetensors", "vae/b.safetensors"})})}},
       {}, With(comfy_min8, [](auto& m) { m.Replicas = 2; }), {{"a", "comfyui", true}}},
      {"territory excluded",
       {{"a", Box({GPU("cuda", 90, {24576})}, "FR")}, {"b", Box({GPU("cuda", 10, {24576})}, "US")}}, {},
       With(m8, [](auto& m) { m.ExcludedTerritories = {"EU"}; }), {{"b", "cuda", true}}},
      {"territory is tested before the gate", {{"a", lacks_chat}}, {}, chat_shadowed, {}, 0},
      {"the shadow gate lets a node through and warns",
       {{"a", lacks_chat}}, {}, m8, {{"a", "cuda", true}}, 1},
      {"described runtime listed exactly",
       {{"a", lists_engine}, {"b", lists_other}, {"c", Box({GPU("cuda", 99, {24576})})}}, {},
       With(m8, [](auto& m) {
         m.Runtime = "vx-engine";
         // Asks for as many replicas as there are nodes, so a wrongly admitted node would show up
         // in the result instead of being cut off by the count.
         m.Replicas = 3;
       }),
       {{"a", "cuda", true}}},
      {"built-in runtime needs no engine entry", {{"c", Box({GPU("cuda", 99, {24576})})}}, {},
       With(m8, [](auto& m) { m.Runtime = "llama.cpp"; }), {{"c", "cuda", true}}},
      {"nodes list: only listed, live IDs",
       {{"a", Box({GPU("cuda", 90, {24576})})}, {"b", Box({GPU("cuda", 10, {24576})})}}, {},
       With(m8, [](auto& m) {
         // "gone" is not in the node map and is skipped without an error. Node a is faster but
         // unlisted, so it must not appear despite the spare replicas.
         m.Nodes = {"b", "gone"};
         m.Replicas = 3;
       }),
       {{"b", "cuda", true}}},
      {"GPU before a faster CPU, then speed, then node ID",
       {{"a", Box({CPU("cpu", 500)})},
        {"b", Box({GPU("cuda", 40, {8192})})},
        {"c", Box({GPU("cuda", 60, {8192})})},
        {"0", Box({GPU("cuda", 40, {8192})})}},
       {}, With(m8, [](auto& m) {
         // The GPU flag is compared before speed, so the CPU node at 500 comes last. Among the
         // GPUs 60 beats 40, and the tie at 40 goes to "0" before "b" by node ID.
         m.CPUOK = true;
         m.Replicas = 9;
       }),
       {{"c", "cuda", true}, {"0", "cuda", true}, {"b", "cuda", true}, {"a", "cpu", false}}},
      {"one node, two qualifying backends: one assignment with the better",
       {{"a", Box({CPU("cpu", 500), GPU("z-cuda", 40, {8192}), GPU("a-vk", 40, {8192})})}}, {},
       With(m8, [](auto& m) {
         m.CPUOK = true;
         // Both GPU backends tie at 40 on the same node, so the engine name decides and "a-vk"
         // precedes "z-cuda". The node is then taken, and three wanted replicas still yield one
         // offer.
         m.Replicas = 3;
       }),
       {{"a", "a-vk", true}}},
      {"embedding: GPU-less nodes first, a node with a usable GPU counts as GPU",
       {{"a", Box({unbenched, CPU("cpu", 80)})}, {"b", Box({CPU("cpu", 10)})}, {"c", Box({GPU("cuda", 300, {8192})})}},
       {}, With(embed, [](auto& m) { m.Replicas = 3; }),
       {{"b", "cpu", false}, {"c", "cuda", true}, {"a", "cpu", false}}},
      {"busy best node is passed over",
       {{"a", Box({GPU("cuda", 90, {24576})})}, {"b", Box({GPU("cuda", 10, {24576})})}}, {"a"}, m8,
       {{"b", "cuda", true}}},
      {"wanted count caps the result",
       {{"a", Box({GPU("cuda", 90, {24576})})}, {"b", Box({GPU("cuda", 10, {24576})})}}, {},
       Model(8, 1), {{"a", "cuda", true}}},
      {"count of 0", {{"a", Box({GPU("cuda", 90, {24576})})}}, {}, Model(8, 0), {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The gate warns once per node and role, and these cases reuse node IDs, so a warning left
    // over from an earlier run would hide the expected one. No case sets a mode; the shadow case
    // relies on the mode that the reset restores.
    wire::RoleGate().ResetForTest();
    LogCapture log;
    const Offers got = place(tc.nodes, tc.busy, tc.model);
    std::vector<Pick> picks;
    // Keeps the order of the offers, so the comparison below checks the preference as well as the
    // set of nodes.
    for (const auto& [id, a] : got) picks.push_back({id, a.Engine, a.GPU});
    EXPECT_EQ(picks, tc.want);
    EXPECT_EQ(log.With("role gate (shadow)").size(), tc.want_gate_warnings);
  }
  wire::RoleGate().ResetForTest();
}

TEST(Place, CandidateSpeedIsTheBenchForPlainModelsAndZeroForKinds) {
  const std::map<std::string, wire::Descriptor> nodes = {
      {"a", Box({GPU("cuda", 42, {8192}), CPU("cpu", 7)})},
      {"b", Box({Comfy({1024}, {}), GPU("cuda", 42, {8192})})},
  };
  // candidates() promises no particular order. Node and engine together are unique in this data,
  // so sorting by them gives one fixed sequence to compare.
  auto sorted = [](std::vector<candidate> v) {
    std::sort(v.begin(), v.end(), [](const candidate& x, const candidate& y) {
      return std::tie(x.node, x.engine) < std::tie(y.node, y.engine);
    });
    return v;
  };
  EXPECT_EQ(sorted(candidates(nodes, With(Model(8), [](auto& m) { m.CPUOK = true; }))),
            (std::vector<candidate>{{"a", "cpu", false, 7}, {"a", "cuda", true, 42}, {"b", "cuda", true, 42}}));
  // The comfyui backend has a bench of 33 but reports 0, as every kind backend does. The "cuda"
  // backends drop out because their kind is empty.
  EXPECT_EQ(candidates(nodes, With(Model(0), [](auto& m) { m.Kind = "comfyui"; })),
            (std::vector<candidate>{{"b", "comfyui", true, 0}}));
}

TEST(Place, AssignmentCopiesTheModelFields) {
  // Sets the fields that wholeReplica copies to values of their own, so a forgotten copy shows as
  // a difference. A field added to the assignment needs a value here and in the expected
  // assignment.
  wire::CatalogModel m = Model(4);
  m.URL = "https://models.example/m.gguf";
  m.Kind = "sdcpp";
  m.Runtime = "sd.cpp";
  m.Workflow = base::json::Raw{R"({"1":{}})"};
  m.Aux = {wire::AuxFile{.Role = "vae", .File = "vae.safetensors"}};
  m.SD = wire::SDParams{.Steps = 20, .Mode = "video"};
  m.Ctx = 8192;
  m.Parallel = 4;
  m.Video = wire::VideoDefaults{.FPS = 24};
  m.Embed = true;
  m.Pooling = "mean";
  m.Bundle = true;
  m.Encrypted = true;  // not an assignment field
  wire::BackendStatus sd = GPU("sd-cuda", 3, {8192});
  // Must equal the model's kind, or visitNode skips the backend and there is no offer to inspect.
  sd.Kind = "sdcpp";
  const Offers got = place({{"a", Box({sd})}}, {}, m);
  // Stops the test here when there is no offer, since got[0] is read below.
  ASSERT_EQ(got.size(), 1u);
  const wire::Assignment want{.Model = "m", .File = "m.gguf", .URL = m.URL, .Engine = "sd-cuda", .GPU = true,
                              .Embed = true, .Pooling = "mean", .Bundle = true, .Kind = "sdcpp",
                              .Runtime = "sd.cpp", .Workflow = m.Workflow, .Aux = m.Aux, .SD = m.SD,
                              .Ctx = 8192, .Parallel = 4, .Video = m.Video};
  EXPECT_EQ(*base::json::Encode(got[0].second), *base::json::Encode(want));
}

TEST(Place, MemoryNeedIsTruncatedOnce) {
  struct Case {
    double gib;
    int64_t want;
  };
  // 40.0 / 3 GiB is 13653.33 MiB and drops to 13653; 0.0009 GiB is 0.92 MiB and drops to 0. The
  // negative value is clamped to 0, so it never becomes a negative need.
  for (const Case& tc : {Case{8, 8192}, Case{40.0 / 3, 13653}, Case{0.0009, 0}, Case{0, 0}, Case{-1, 0}}) {
    SCOPED_TRACE(tc.gib);
    EXPECT_EQ(mibOf(tc.gib), tc.want);
  }
}

TEST(RoleGate, NeededRoleAndCountingStates) {
  const wire::CatalogModel chat = Model(1);
  const wire::CatalogModel embedding = With(Model(1), [](auto& m) { m.Embed = true; });
  // Embed and Kind would each point to another role; the explicit Role must win over both.
  const wire::CatalogModel asr = With(Model(1), [](auto& m) {
    m.Role = "asr";
    m.Embed = true;
    m.Kind = "comfyui";
  });
  // The video defaults are present but hold nothing, which shows that their presence alone turns
  // the needed role from image to video.
  const wire::CatalogModel comfy_video = With(Model(1), [](auto& m) {
    m.Kind = "comfyui";
    m.Video = wire::VideoDefaults{};
  });
  const wire::CatalogModel comfy_image = With(Model(1), [](auto& m) { m.Kind = "comfyui"; });
  // For sdcpp the mode in the SD parameters selects video; the Video field is left unset.
  const wire::CatalogModel sd_video = With(Model(1), [](auto& m) {
    m.Kind = "sdcpp";
    m.SD = wire::SDParams{.Mode = "video"};
  });
  const wire::CatalogModel sd_image = With(Model(1), [](auto& m) { m.Kind = "sdcpp"; });

  struct Case {
    std::string name;
    std::vector<wire::RoleCert> certs;
    wire::CatalogModel model;
    std::string mode;
    bool want;
  };
  const Case cases[] = {
      {"no certificates, enforce", {}, chat, "enforce", true},
      {"derived chat", {Cert("chat", "derived")}, chat, "enforce", true},
      {"ok chat", {Cert("image"), Cert("chat")}, chat, "enforce", true},
      {"failed chat counts as lacking", {Cert("chat", "failed")}, chat, "enforce", false},
      {"empty state counts as lacking", {Cert("chat", "")}, chat, "enforce", false},
      {"embedding model needs embedding", {Cert("chat")}, embedding, "enforce", false},
      {"embedding present", {Cert("embedding")}, embedding, "enforce", true},
      {"role wins over everything", {Cert("embedding"), Cert("image")}, asr, "enforce", false},
      {"asr present", {Cert("asr")}, asr, "enforce", true},
      {"comfyui with video defaults", {Cert("image")}, comfy_video, "enforce", false},
      {"comfyui video present", {Cert("video")}, comfy_video, "enforce", true},
      {"comfyui without video defaults", {Cert("image")}, comfy_image, "enforce", true},
      {"sdcpp video mode", {Cert("image")}, sd_video, "enforce", false},
      {"sdcpp video present", {Cert("video", "derived")}, sd_video, "enforce", true},
      {"sdcpp image", {Cert("image")}, sd_image, "enforce", true},
      {"off ignores certificates", {Cert("image")}, chat, "off", true},
      {"shadow lets it through", {Cert("image")}, chat, "shadow", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    wire::RoleGate().ResetForTest();
    ASSERT_TRUE(setRoleGate(tc.mode));
    // Starts capturing after the mode is set, so the count covers only what roleAllowed logs. The
    // expected count takes every shadow case with certificates to lack the role, so a shadow case
    // whose node holds it would need a different condition.
    LogCapture log;
    wire::Descriptor d = WithRoles(Box({}), tc.certs);
    EXPECT_EQ(roleAllowed("n1", d, tc.model), tc.want);
    // Only shadow mode ever logs, and only for a node lacking the role.
    EXPECT_EQ(log.With("role gate").size(), tc.mode == "shadow" && !tc.certs.empty() ? 1u : 0u);
  }
  wire::RoleGate().ResetForTest();
}

TEST(RoleGate, ShadowWarnsOncePerNodeAndRole) {
  wire::RoleGate().ResetForTest();
  LogCapture log;
  const wire::Descriptor d = WithRoles(Box({}), {Cert("chat"), Cert("image", "failed")});
  const wire::CatalogModel image = With(Model(1), [](auto& m) {
    m.Name = "img-a";
    m.Kind = "comfyui";
  });
  // Differs from the first image model only by name, which shows that warnings are keyed by node
  // and role and not by model.
  const wire::CatalogModel image2 = With(image, [](auto& m) { m.Name = "img-b"; });
  const wire::CatalogModel video = With(image, [](auto& m) {
    m.Name = "vid";
    m.Video = wire::VideoDefaults{};
  });
  // Six calls need the image role on n1 and produce one line, naming img-a because it asked first.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(roleAllowed("n1", d, image));
    EXPECT_TRUE(roleAllowed("n1", d, image2));
  }
  // A new role on n1 and a new node for image each add one line. The repeated video call adds
  // none, which makes three in total.
  EXPECT_TRUE(roleAllowed("n1", d, video));
  EXPECT_TRUE(roleAllowed("n2", d, image));
  EXPECT_TRUE(roleAllowed("n1", d, video));

  const auto lines = log.With("role gate (shadow): the node does not report the role this model needs; placed anyway");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("node=n1 model=img-a role=image reports=chat:ok,image:failed"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos);
  EXPECT_NE(lines[1].find("node=n1 model=vid role=video"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("node=n2 model=img-a role=image"), std::string::npos) << lines[2];
  wire::RoleGate().ResetForTest();
}

// The faster node reports only image and is refused for a chat model. The slower one reports no
// roles, so it passes, and two wanted replicas yield a single offer.
TEST(RoleGate, EnforceGivesNoCandidateAndNoLog) {
  wire::RoleGate().ResetForTest();
  ASSERT_TRUE(setRoleGate("enforce"));
  LogCapture log;
  const std::map<std::string, wire::Descriptor> nodes = {
      {"fast", WithRoles(Box({GPU("cuda", 90, {24576})}), {Cert("image")})},
      {"slow", Box({GPU("cuda", 10, {24576})})},
  };
  const Offers got = place(nodes, {}, Model(8, 2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "slow");
  EXPECT_TRUE(candidates({{"fast", nodes.at("fast")}}, Model(8)).empty());
  EXPECT_TRUE(log.With("role gate").empty());
  wire::RoleGate().ResetForTest();
}

TEST(RoleGate, SetRoleGateAcceptsOnlyTheThreeModes) {
  struct Case {
    std::string value;
    std::string want_err;  // empty: accepted
  };
  const Case cases[] = {
      {"off", ""},
      {"enforce", ""},
      {"shadow", ""},
      {"Enforce", R"(-role-gate: "Enforce" is not off, shadow or enforce)"},
      {"", R"(-role-gate: "" is not off, shadow or enforce)"},
      {" off", R"(-role-gate: " off" is not off, shadow or enforce)"},
      {"on\n\"x\"", R"(-role-gate: "on\n\"x\"" is not off, shadow or enforce)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    wire::RoleGate().ResetForTest();
    // Starts from a mode other than the one a reset leaves, so the check after a refused value
    // proves that the mode was kept and not put back to its default.
    ASSERT_TRUE(setRoleGate("off"));
    auto st = setRoleGate(tc.value);
    if (tc.want_err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(wire::RoleGate().Mode(), tc.value);
    } else {
      // Matching is exact: a capital letter or a leading space is refused. The message quotes the
      // value with newlines and quotes escaped, so it stays on one line.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.want_err);
      EXPECT_EQ(wire::RoleGate().Mode(), "off");
    }
  }
  wire::RoleGate().ResetForTest();
}

class PlaceReplan : public testing::PlacementTest {};

// The need of 40960 MiB exceeds any one device of 24576, so each replica takes a pair. With one
// pair in place and two replicas wanted, the pass must add one pair and end with four holders.
// Counting the worker as a replica would leave it at two.
TEST_F(PlaceReplan, HeadsCountAsReplicasWorkersDoNot) {
  struct Case {
    std::string name;
    wire::CatalogModel model;
    size_t want_holders;  // after the replan
  };
  const Case cases[] = {
      // One pipeline of two is in place; one more is wanted.
      {"fixed split", wire::CatalogModel{.Name = "big", .File = "big.gguf", .VRAMGiB = 40, .Replicas = 2, .Split = 2},
       4},
      {"grouped", wire::CatalogModel{.Name = "big", .File = "big.gguf", .VRAMGiB = 40, .Replicas = 2, .MaxSplit = 2},
       4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a new controller, so assignments from the previous case cannot count as
    // replicas.
    c_ = testing::NewTestController(clock_);
    c_->MinGain = 0;
    c_->Catalog = {tc.model};
    // Six equal nodes leave room for a third pair, so placing too many would show as six holders.
    for (const char* id : {"n1", "n2", "n3", "n4", "n5", "n6"}) AddNode(id, Box({GPU("cuda", 50, {24576})}));
    {
      // The placements are guarded by this mutex and replanLocked takes the lock as proof that it
      // is held. The block releases it before the results are read.
      Lock held(c_->mu);
      // A pipeline is recorded from both ends: the head lists its workers and each worker names
      // its head.
      c_->placement.assigned["n1"] = wire::Assignment{.Model = "big", .Role = "head", .Workers = {"n2"}};
      c_->placement.assigned["n2"] = wire::Assignment{.Model = "big", .Role = "rpc", .Head = "n1"};
      c_->placement.assignedAt["n1"] = c_->placement.assignedAt["n2"] = clock_.Now();
      c_->replanLocked(held);
    }
    EXPECT_EQ(Holders("big").size(), tc.want_holders);
    EXPECT_EQ(At("n3").Role, "head");  // the next pipeline takes the next nodes by ID
    EXPECT_EQ(At("n4").Head, "n3");
  }
}

// Models are served in catalog order, and a node holds at most one assignment. Every node could
// hold any of the three models, so "third" goes without only because "first" takes the fastest
// node and "second" takes the other two.
TEST_F(PlaceReplan, EarlierModelsMakeTheirNodesBusy) {
  c_->MinGain = 0;
  c_->Catalog = {wire::CatalogModel{.Name = "first", .File = "a.gguf", .VRAMGiB = 8, .Replicas = 1},
                 wire::CatalogModel{.Name = "second", .File = "b.gguf", .VRAMGiB = 8, .Replicas = 2},
                 wire::CatalogModel{.Name = "third", .File = "c.gguf", .VRAMGiB = 8, .Replicas = 1}};
  AddNode("fast", Box({GPU("cuda", 90, {24576})}));
  AddNode("mid", Box({GPU("cuda", 50, {24576})}));
  AddNode("slow", Box({GPU("cuda", 10, {24576})}));
  {
    Lock held(c_->mu);
    c_->replanLocked(held);
  }
  EXPECT_EQ(Holders("first"), std::vector<std::string>{"fast"});
  EXPECT_EQ(Holders("second"), (std::vector<std::string>{"mid", "slow"}));
  EXPECT_TRUE(Holders("third").empty());
  EXPECT_EQ(At("fast").Engine, "cuda");
  EXPECT_TRUE(At("fast").GPU);
}

}  // namespace
}  // namespace controller
