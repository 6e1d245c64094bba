/*
 * Tests an entry against the image server's rules one after another and returns the first broken
 * one, with the entry's name in front. The order decides which message an entry with several
 * faults gets.
 */
#include "dravok/wire/sdmodel.h"

#include "base/strings.h"
#include "dravok/wire/tables.h"

namespace wire {

base::Status validateSDModel(const CatalogModel& m) {
  if (m.Kind != "sdcpp") return base::Ok();
  auto fail = [&](std::string_view text) { return base::Err(base::StrCat(m.Name, text)); };
  if (m.Encrypted) return fail(": sdcpp models cannot be encrypted (the server needs the file on disk)");
  if (m.File.empty() || m.SHA256.empty()) return fail(": an sdcpp model needs file and sha256");
  // Missing parameters read as empty mode and frames, which pass, so the video rule applies only
  // when asked for.
  const std::string mode = m.SD ? m.SD->Mode : "";
  const std::string frames = m.SD ? m.SD->Frames : "";
  if (!mode.empty() && mode != "image" && mode != "video") return fail(": sd.mode must be image or video");
  if (!frames.empty() && frames != "wan") return fail(": sd.frames must be empty or wan");
  if (mode == "video") {
    bool vae = false, text = false;
    for (const auto& a : m.Aux) {
      vae = vae || a.Role == "vae";
      text = text || a.Role == "llm" || a.Role == "t5xxl";
    }
    if (!vae || !text) return fail(": a video model needs aux files with the roles vae and llm (or t5xxl)");
  }
  const auto& roles = AuxRoleFlags();
  for (const auto& a : m.Aux) {
    // The shared role table decides which roles exist. Sizes of zero or below count as missing.
    if (!roles.contains(a.Role) || a.File.empty() || a.SHA256.empty() || a.Size <= 0) {
      return fail(base::StrCat(": aux file ", base::GoQuote(a.Role), " is incomplete or its role is unknown"));
    }
  }
  return base::Ok();
}

}  // namespace wire
