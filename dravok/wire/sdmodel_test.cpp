// The catalog rules for stable-diffusion.cpp entries.
#include "dravok/wire/sdmodel.h"

#include <gtest/gtest.h>

#include <string>

namespace wire {
namespace {

// 64 characters, the length of a SHA-256 digest in hex. The rules only ask that it is not empty.
const std::string kHash(64, 'a');

// A complete auxiliary file whose role the caller picks, so a row can break one member and leave
// the rest valid.
AuxFile Aux(std::string role) { return AuxFile{.Role = std::move(role), .File = "f", .SHA256 = kHash, .Size = 1}; }

// The smallest entry that passes as sdcpp. It has no SD parameters, which shows that the mode may
// be left out.
CatalogModel Image() { return CatalogModel{.Name = "img", .File = "m.gguf", .SHA256 = kHash, .Size = 9, .Kind = "sdcpp"}; }

// Sets the video mode but adds no auxiliary files of its own, so each row decides whether decoder
// and text encoder are there.
CatalogModel Video(std::vector<AuxFile> aux) {
  CatalogModel m = Image();
  m.SD = SDParams{.Mode = "video"};
  m.Aux = std::move(aux);
  return m;
}

TEST(SDModel, Rules) {
  struct Case {
    std::string name;
    CatalogModel model;
    std::string want;  // "" passes
  };
  // Starts each row from a valid entry, so the expected error can only come from the change made.
  auto with = [](auto change) {
    CatalogModel m = Image();
    change(m);
    return m;
  };
  const std::string kVideoAux = "img: a video model needs aux files with the roles vae and llm (or t5xxl)";
  // Rows with two faults fix the order of the checks: sealing is reported before a missing file,
  // and the missing text encoder before the unknown role bogus. Mode names are compared exactly,
  // so Video with a capital is unknown. The clip_l file has no part in the video rule, so vae with
  // clip_l still lacks a text encoder.
  const Case cases[] = {
      {"other kinds pass unchecked", CatalogModel{.Name = "x", .Encrypted = true, .Kind = "comfyui"}, ""},
      {"plain text model passes", CatalogModel{.Name = "x"}, ""},
      {"a complete image model", Image(), ""},
      {"sealed", with([](CatalogModel& m) { m.Encrypted = true; }),
       "img: sdcpp models cannot be encrypted (the server needs the file on disk)"},
      {"sealed comes before a missing file", with([](CatalogModel& m) { m.Encrypted = true, m.File.clear(); }),
       "img: sdcpp models cannot be encrypted (the server needs the file on disk)"},
      {"no file", with([](CatalogModel& m) { m.File.clear(); }), "img: an sdcpp model needs file and sha256"},
      {"no digest", with([](CatalogModel& m) { m.SHA256.clear(); }), "img: an sdcpp model needs file and sha256"},
      {"mode image", with([](CatalogModel& m) { m.SD = SDParams{.Mode = "image"}; }), ""},
      {"unknown mode", with([](CatalogModel& m) { m.SD = SDParams{.Mode = "Video"}; }),
       "img: sd.mode must be image or video"},
      {"wan frames", with([](CatalogModel& m) { m.SD = SDParams{.Frames = "wan"}; }), ""},
      {"unknown frames", with([](CatalogModel& m) { m.SD = SDParams{.Frames = "hunyuan"}; }),
       "img: sd.frames must be empty or wan"},
      {"video with vae and llm", Video({Aux("vae"), Aux("llm")}), ""},
      {"video with vae and t5xxl", Video({Aux("t5xxl"), Aux("vae")}), ""},
      {"video without a text encoder", Video({Aux("vae"), Aux("clip_l")}), kVideoAux},
      {"video without vae", Video({Aux("llm")}), kVideoAux},
      {"video without aux", Video({}), kVideoAux},
      {"unknown role", with([](CatalogModel& m) { m.Aux = {Aux("vae"), Aux("lora")}; }),
       "img: aux file \"lora\" is incomplete or its role is unknown"},
      {"aux without file", with([](CatalogModel& m) { m.Aux = {Aux("clip_g")}, m.Aux[0].File.clear(); }),
       "img: aux file \"clip_g\" is incomplete or its role is unknown"},
      {"aux without digest", with([](CatalogModel& m) { m.Aux = {Aux("audio_vae")}, m.Aux[0].SHA256.clear(); }),
       "img: aux file \"audio_vae\" is incomplete or its role is unknown"},
      {"aux of size 0", with([](CatalogModel& m) { m.Aux = {Aux("vae")}, m.Aux[0].Size = 0; }),
       "img: aux file \"vae\" is incomplete or its role is unknown"},
      {"aux of negative size", with([](CatalogModel& m) { m.Aux = {Aux("vae")}, m.Aux[0].Size = -1; }),
       "img: aux file \"vae\" is incomplete or its role is unknown"},
      {"video rule comes before aux completeness", Video({Aux("vae"), Aux("bogus")}), kVideoAux},
  };
  for (const Case& tc : cases) {
    // Adds the row's name to any failure in this turn of the loop.
    SCOPED_TRACE(tc.name);
    auto st = validateSDModel(tc.model);
    // Success is turned into an empty text, so one comparison serves passing and failing rows, and
    // an unexpected error shows its message.
    EXPECT_EQ(st ? "" : st.error().message(), tc.want);
  }
}

}  // namespace
}  // namespace wire
