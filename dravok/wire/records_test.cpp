/*
 * Fixes the JSON form of catalog entries, assignments, descriptors and relay lists, since separate
 * programs exchange these texts. Full texts are decoded and encoded again and must not change, so
 * a member that is lost, renamed or moved shows up as a difference. Records filled by hand show
 * which members disappear when empty and which stay. Two tables check the rules that derive a
 * model's role and match required files.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/relays.h"

namespace wire {
namespace {

// Decodes text as T and writes it back; a golden text must come back byte for byte.
template <class T>
std::string RoundTrip(const std::string& text) {
  auto decoded = base::json::Decode<T>(text);
  EXPECT_TRUE(decoded) << decoded.error().message();
  // EXPECT_TRUE records a failure but goes on, so this return keeps a failed result from being
  // read. The empty text then fails the caller's comparison as well.
  if (!decoded) return "";
  auto encoded = base::json::Encode(*decoded);
  EXPECT_TRUE(encoded) << encoded.error().message();
  return encoded ? *encoded : "";
}

// These five keys are written even when they hold zero or false, so a reader can count on finding
// them.
TEST(CatalogModel, MinimalEntryKeepsItsFiveKeys) {
  const std::string text = R"({"name":"qwen","file":"qwen.gguf","vram_gib":4.5,"cpu_ok":false,"replicas":0})";
  EXPECT_EQ(RoundTrip<CatalogModel>(text), text);
  // Every optional member left at its empty value is left out.
  CatalogModel m;
  m.Name = "a";
  m.File = "a.gguf";
  EXPECT_EQ(*base::json::Encode(m), R"({"name":"a","file":"a.gguf","vram_gib":0,"cpu_ok":false,"replicas":0})");
}

// Every member set, in declaration order with the names nodes and operators use.
const std::string kFullEntry =
    R"({"name":"flux","file":"flux.owe","url":"https://models.example/flux.owe","vram_gib":12.5,"cpu_ok":true,)"
    R"("replicas":2,"nodes":["aa","bb"],"target":0.999,"max_replicas":8,)"
    R"("warm_schedule":[{"from":"08:00","to":"18:00","replicas":2}],"class":"confidential",)"
    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000001","size":123456789012,)"
    R"("encrypted":true,"plain_sha256":"0000000000000000000000000000000000000000000000000000000000000002",)"
    R"("wrapped_dek":"AQID","split":2,"max_split":4,"min_device_gib":16,)"
    R"("manifest":{"body":"eyJtb2RlbCI6ImZsdXgifQ==","signature":"BAUG"},"kind":"comfyui",)"
    R"("workflow":{"3":{"class_type":"KSampler","inputs":{"seed":1}}},"requires":["vae/ae.safetensors"],)"
    R"("min_vram_gib":10.5,"aux":[{"role":"vae","file":"ae.safetensors","url":"https://m.example/ae",)"
    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000003","size":335},)"
    R"({"role":"t5xxl","file":"t5.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000004","size":0}],)"
    R"("sd":{"cfg":3.5,"steps":20,"max_side":1024,"mode":"video","max_seconds":5,"frames":"wan","flow_shift":3,)"
    R"("negative":"blurry","keep_on_gpu":true},"volunteer_ok":true,"embed":true,"pooling":"mean","bundle":true,)"
    R"("serves":["image-default"],"quality":3,"ctx":8192,"parallel":4,"video":{"fps":16,"steps":30,"size":"832x480"},)"
    R"("license":"apache-2.0","license_url":"https://example/license","license_checked":"2026-01-01 by ops",)"
    R"("attribution":"Example Labs","excluded_territories":["EU","US"],"source":"hub","role":"image",)"
    R"("runtime":"comfyui"})";

// The round trip alone would miss two members whose keys were swapped, as the text would still
// match. The checks after it look at single members.
TEST(CatalogModel, FullEntryGolden) {
  EXPECT_EQ(RoundTrip<CatalogModel>(kFullEntry), kFullEntry);
  auto m = *base::json::Decode<CatalogModel>(kFullEntry);
  // AQID is the base64 form of the bytes 1, 2, 3, and BAUG below that of 4, 5, 6.
  EXPECT_EQ(m.WrappedDEK, (base::Bytes{1, 2, 3}));
  ASSERT_TRUE(m.Manifest);
  EXPECT_EQ(m.Manifest->signature, (base::Bytes{4, 5, 6}));
  ASSERT_TRUE(m.SD);
  EXPECT_EQ(m.SD->Mode, "video");
  // Too large for 32 bits, so a narrower member would fail here.
  EXPECT_EQ(m.Size, 123456789012);
  ASSERT_EQ(m.Aux.size(), 2u);
  // The second auxiliary file has no url key. It reads as an empty text and is left out again on
  // writing, while its size of 0 is kept.
  EXPECT_EQ(m.Aux[1].URL, "");
}

// The second rpc row keeps its empty addr and its epoch of 0, so those keys are not optional. The
// first epoch needs a 64-bit integer. The workflow is an array here, which shows that its shape is
// not checked.
TEST(Assignment, FullAssignmentGolden) {
  const std::string text =
      R"({"model":"big","file":"big.gguf","url":"https://m.example/big.gguf","engine":"cuda","gpu":true,)"
      R"("embed":true,"pooling":"cls","bundle":true,"max_class":"internal",)"
      R"("manifest":{"body":"e30=","signature":"AAE="},"role":"head","workers":["n2","n3"],)"
      R"("rpc":[{"node_id":"n2","addr":"127.0.0.1:5000","epoch":1700000000000000000},{"node_id":"n3","addr":"","epoch":0}],)"
      R"("head":"n1","device":"CUDA0","tensor_split":[24000,12000,8000],"rpc_cache":true,"kind":"sdcpp",)"
      R"("runtime":"sd.cpp","workflow":[1,{"a":null}],"aux":[{"role":"llm","file":"q.gguf","sha256":"ab","size":7}],)"
      R"("sd":{"steps":4},"ledger":"https://ledger.example","ctx":4096,"parallel":2,"video":{"fps":24}})";
  EXPECT_EQ(RoundTrip<Assignment>(text), text);

  Assignment a;
  a.Model = "m";
  // Only these four keys remain in an assignment that has nothing but its model set.
  EXPECT_EQ(*base::json::Encode(a), R"({"model":"m","file":"","engine":"","gpu":false})");
}

TEST(Assignment, WorkflowBytesGoFromEntryToAssignmentUnchanged) {
  // Spacing, member order, escapes and number spellings that a re-encoding would change.
  const std::string workflow = R"({ "9": {"inputs" : {"text":"caf\u00e9 <b>", "w": 1.50e3}} , "1" :[ ]})";
  // The workflow is pasted into the entry as text, so the decoder meets exactly these bytes and no
  // encoder has touched them before.
  auto entry = base::json::Decode<CatalogModel>(
      R"({"name":"c","file":"c","vram_gib":1,"cpu_ok":false,"replicas":1,"kind":"comfyui","workflow":)" + workflow +
      "}");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Workflow.bytes, workflow);

  Assignment a;
  a.Model = entry->Name;
  a.Kind = entry->Kind;
  // The raw bytes are handed over without being parsed, which is what keeps 1.50e3 from turning
  // into 1500 or the escape from turning into a letter.
  a.Workflow = entry->Workflow;
  std::string out = *base::json::Encode(a);
  // Searches the written text itself, because comparing decoded values would hide a change of
  // spacing or order.
  EXPECT_NE(out.find(R"("workflow":)" + workflow), std::string::npos) << out;
  auto back = *base::json::Decode<Assignment>(out);
  EXPECT_EQ(back.Workflow.bytes, workflow);
}

// A given role wins, then the embed flag, then the kind. An entry with none of them is a chat
// model.
TEST(CatalogModel, RoleName) {
  // Applies one edit to an empty entry, so each row shows just the members that matter to it.
  auto with = [](auto edit) {
    CatalogModel m;
    edit(m);
    return m;
  };
  struct Case {
    std::string name;
    CatalogModel m;
    std::string want;
  };
  // Video settings count only together with their kind: sdcpp looks at the mode in SD, comfyui at
  // whether Video is present at all, even if empty. Without a kind both are ignored and the role
  // stays chat.
  const Case cases[] = {
      {"plain text model", with([](CatalogModel&) {}), "chat"},
      {"role given wins", with([](CatalogModel& m) { m.Role = "asr"; m.Embed = true; }), "asr"},
      {"embeddings", with([](CatalogModel& m) { m.Embed = true; }), "embedding"},
      {"embed flag beats kind", with([](CatalogModel& m) { m.Embed = true; m.Kind = "sdcpp"; }), "embedding"},
      {"sdcpp without params", with([](CatalogModel& m) { m.Kind = "sdcpp"; }), "image"},
      {"sdcpp image mode", with([](CatalogModel& m) { m.Kind = "sdcpp"; m.SD = SDParams{.Mode = "image"}; }), "image"},
      {"sdcpp video mode", with([](CatalogModel& m) { m.Kind = "sdcpp"; m.SD = SDParams{.Mode = "video"}; }), "video"},
      {"comfyui", with([](CatalogModel& m) { m.Kind = "comfyui"; }), "image"},
      {"comfyui with empty video defaults",
       with([](CatalogModel& m) { m.Kind = "comfyui"; m.Video = VideoDefaults{}; }), "video"},
      {"video defaults without a kind", with([](CatalogModel& m) { m.Video = VideoDefaults{.FPS = 8}; }), "chat"},
      {"sd video mode without the kind", with([](CatalogModel& m) { m.SD = SDParams{.Mode = "video"}; }), "chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleName(c.m), c.want) << c.name;
}

TEST(Descriptor, WithoutOptionalKeys) {
  Descriptor d;
  d.Node = "box";
  d.OS = "linux";
  d.Arch = "amd64";
  // 120000000 ns is written as .12, without the trailing zeros.
  d.Probed = base::Time::FromUnix(1767323045, 120000000);
  d.RefModel = "ref.gguf";
  d.Backends.push_back(BackendStatus{.Engine = "cuda", .Status = "fail", .Reason = "no such file"});
  // With no reason set the key is left out, as the second backend in the expected text shows.
  d.Backends.push_back(BackendStatus{.Engine = "cpu", .Status = "ok"});
  // Machine, country, class, facts, roles and engines are unset and must not appear, not even as
  // null or empty lists.
  EXPECT_EQ(*base::json::Encode(d),
            R"({"node":"box","os":"linux","arch":"amd64","probed":"2026-01-02T03:04:05.12Z",)"
            R"("reference_model":"ref.gguf","backends":[{"engine":"cuda","status":"fail","reason":"no such file"},)"
            R"({"engine":"cpu","status":"ok"}]})");
}

// Covers both extremes of the time format, nine digits of fraction and none. The size 24564 MiB /
// 1024 = 23.98828125 GiB is exact in binary, so it comes back with the same digits. The derived
// role has no speeds and must not gain zero values.
TEST(Descriptor, FullGolden) {
  const std::string text =
      R"({"node":"box","os":"windows","arch":"amd64","probed":"2026-01-02T03:04:05.000000001Z",)"
      R"("reference_model":"ref.gguf","backends":[{"engine":"cuda","status":"ok","reason":"slow disk",)"
      R"("devices":[{"id":"CUDA0","backend":"CUDA","name":"RTX 4090","total_mib":24564,"free_mib":20000,"total_gib":23.98828125}],)"
      R"("bench":{"backend":"CUDA","pp_tok_s":5000.5,"tg_tok_s":150.25,"gpu_info":"RTX 4090"},"kind":"comfyui",)"
      R"("files":["checkpoints/a.safetensors","vae/b.safetensors"]}],"machine":"m-1","country":"DE","class":"ada-consumer",)"
      R"("facts":[{"vendor":"nvidia","name":"RTX 4090","cc":"8.9","driver":550,"total_b":25757220864}],)"
      R"("roles":[{"role":"chat","state":"ok","runtime":"llama.cpp","backend":"CUDA","tok_s":150.25,"prompt_tok_s":5000.5,)"
      R"("at":"2026-01-02T03:04:05Z"},{"role":"embedding","state":"derived","runtime":"llama.cpp","backend":"CUDA",)"
      R"("at":"2026-01-02T03:04:05Z"}],"engines":[{"id":"asr-x","version":"1.2","roles":["asr"],"determinism":"seeded",)"
      R"("max_parallel":2,"resume_fast":true}]})";
  EXPECT_EQ(RoundTrip<Descriptor>(text), text);
}

// A required path must equal a listed one as a whole, with its folder and letter case; the order
// of the required paths does not matter.
TEST(BackendStatus, HasFiles) {
  const BackendStatus comfy{.Engine = "comfyui", .Kind = "comfyui",
                            .Files = {"checkpoints/sdxl.safetensors", "loras/detail.safetensors", "vae/sdxl_vae.safetensors"}};
  struct Case {
    std::string name;
    std::vector<std::string> required;
    bool want;
  };
  // One missing path is enough for a no, even if the others are present.
  const Case cases[] = {
      {"nothing required", {}, true},
      {"first and last", {"checkpoints/sdxl.safetensors", "vae/sdxl_vae.safetensors"}, true},
      {"required out of order", {"vae/sdxl_vae.safetensors", "loras/detail.safetensors"}, true},
      {"one missing among present", {"checkpoints/sdxl.safetensors", "loras/missing.safetensors"}, false},
      {"folder alone is no file", {"checkpoints"}, false},
      {"other letter case", {"Checkpoints/sdxl.safetensors"}, false},
      {"file without its folder", {"sdxl.safetensors"}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(hasFiles(tc.required, comfy), tc.want);
  }
  // A backend that lists no files fails any requirement but still meets an empty one.
  EXPECT_FALSE(hasFiles({"checkpoints/sdxl.safetensors"}, BackendStatus{.Engine = "llama.cpp"}));
  EXPECT_TRUE(hasFiles({}, BackendStatus{.Engine = "llama.cpp"}));
}

// A list without relays is written as null and not as [], so readers must accept null there.
TEST(RelayList, EmptyListIsNull) {
  RelayList l;
  l.Issued = base::Time::FromUnix(1767323045);
  // Ten minutes after 03:04:05 gives the 03:14:05 in the expected text.
  l.Expires = l.Issued + std::chrono::minutes(10);
  EXPECT_EQ(*base::json::Encode(l), R"({"issued":"2026-01-02T03:04:05Z","expires":"2026-01-02T03:14:05Z","relays":null})");
  l.Relays.push_back({"r1", "relay.example:443"});
  EXPECT_EQ(*base::json::Encode(l),
            R"({"issued":"2026-01-02T03:04:05Z","expires":"2026-01-02T03:14:05Z","relays":[{"id":"r1","addr":"relay.example:443"}]})");
  // The two body bytes {} become e30= in base64 and the single byte 1 becomes AQ==. The empty
  // chain leaves no key behind.
  SignedRelayList s{.Body = {'{', '}'}, .Signature = {1}};
  EXPECT_EQ(*base::json::Encode(s), R"({"body":"e30=","signature":"AQ=="})");
}

}  // namespace
}  // namespace wire
