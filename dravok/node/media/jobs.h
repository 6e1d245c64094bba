// Image and video requests of the node's media front ends, and how a request fills a
// ComfyUI workflow: its placeholders replaced by the request's values.
//
//   auto f = media::fill(req, workflow);    // {"6": {"inputs": {"text": "{{prompt}}"}}}
//   if (f) submit(f->workflow);             // ... "text": "a red circle" ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "dravok/wire/catalog.h"

namespace media {

// POST /v1/images/generations.
struct ImageRequest {
  std::string Model;
  std::string Prompt;
  int64_t N = 0;
  std::string Size;
  std::optional<int64_t> Seed;
  int64_t Steps = 0;

  BASE_JSON_FIELDS(Field("model", &ImageRequest::Model), Field("prompt", &ImageRequest::Prompt),
                   Field("n", &ImageRequest::N), Field("size", &ImageRequest::Size),
                   Field("seed", &ImageRequest::Seed, OmitEmpty), Field("steps", &ImageRequest::Steps));
};

// POST /v1/videos/generations.
struct VideoRequest {
  std::string Model;
  std::string Prompt;
  double Seconds = 0;
  std::string Size;
  std::optional<int64_t> Seed;
  int64_t Steps = 0;

  BASE_JSON_FIELDS(Field("model", &VideoRequest::Model), Field("prompt", &VideoRequest::Prompt),
                   Field("seconds", &VideoRequest::Seconds), Field("size", &VideoRequest::Size),
                   Field("seed", &VideoRequest::Seed, OmitEmpty), Field("steps", &VideoRequest::Steps));
};

// Seeds lie in 0..2^53-1: a given one keeps its low 53 bits; none draws 8 random bytes.
inline constexpr uint64_t kSeedMask = (uint64_t{1} << 53) - 1;
int64_t randomSeed(std::optional<int64_t> seed);

// A placeholder's value: text for {{prompt}}, an integer for the others.
using placeholderValue = std::variant<std::string, int64_t>;

// Replaces every string value of the workflow that equals a key of values exactly
// (member names never); writes compact JSON with members in ascending key order.
// Numbers keep their literal text, so large integers come out exactly as they went in.
base::Result<std::string> substitute(std::string_view workflow, const std::map<std::string, placeholderValue>& values);

struct filledImage {
  std::string workflow;
  int64_t seed = 0;
};
base::Result<filledImage> fill(const ImageRequest& r, std::string_view workflow);

struct filledVideo {
  std::string workflow;
  double seconds = 0;  // the clip's length: frames / fps
};
base::Result<filledVideo> fill(const VideoRequest& r, const std::optional<wire::VideoDefaults>& defaults,
                               std::string_view workflow);

}  // namespace media
