// ComfyUI's replies as the front end reads them (`node_media`): any submission, history
// or queue reply decodes or is refused without a crash, and the workflow filler turns any
// accepted workflow into JSON that parses again with its placeholders replaced.
#include "dravok/node/media/comfy.h"
#include "dravok/node/media/jobs.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  media::comfySubmitted sub;
  (void)base::json::DecodeInto(in, sub);
  media::comfyHistory hist;
  if (base::json::DecodeInto(in, hist)) {
    for (const auto& [id, e] : hist)
      for (const auto& [node, o] : e.Outputs) FUZZ_CHECK(o.Images.size() + o.Videos.size() + o.Gifs.size() < size + 1);
  }
  media::comfyQueue q;
  (void)base::json::DecodeInto(in, q);
  auto out = media::substitute(in, {{"{{seed}}", int64_t{7}}, {"{{prompt}}", std::string("p")}});
  if (out) {
    auto v = base::json::Parse(*out);
    FUZZ_CHECK(v.has_value());
    FUZZ_CHECK(out->find("\"{{seed}}\"") == std::string::npos || in.find("{{seed}}") != std::string_view::npos);
    auto twice = media::substitute(*out, {{"{{seed}}", int64_t{7}}, {"{{prompt}}", std::string("p")}});
    FUZZ_CHECK(twice.has_value() && *twice == *out);
  }
  return 0;
}
