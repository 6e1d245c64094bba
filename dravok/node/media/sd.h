// stable-diffusion.cpp pieces: command lines of sd-server, sd-cli and ffmpeg, the size
// and frame rules of its image and video front ends, and the PNG scrubber that passes on
// only the chunks that carry the picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dravok/wire/catalog.h"
#include "net/writer.h"

namespace media {

// Splits "WxH" at the first "x"; both parts decimal integers (a sign is accepted).
bool parseSize(std::string_view text, int64_t& width, int64_t& height);

// Keeps IHDR, PLTE, tRNS, IDAT and IEND byte for byte and drops every other chunk;
// bytes after IEND are dropped. CRCs are neither checked nor recomputed.
base::Result<std::string> scrubPNG(std::string_view png);

// The shortest decimal text that reads back as v (1, 4.5, 0.1).
std::string shortestDecimal(double v);

// v raised to the next multiple of to.
int64_t alignUp(int64_t v, int64_t to);

// Arguments of sd-server for an image model listening on port.
std::vector<std::string> sdArgs(int port, const wire::Assignment& a);

// Frames of a clip of the given seconds at 24 fps: 4k+1 under "wan", else 17k+5.
int64_t sdFramesFor(double seconds, std::string_view frames_rule);

std::vector<std::string> sdVideoArgs(const std::string& prompt_file, const std::string& out, int64_t width,
                                     int64_t height, int64_t frames, int64_t seed, int64_t steps,
                                     const wire::Assignment& a);
std::vector<std::string> ffmpegArgs(const std::string& in, const std::string& out, int64_t width, int64_t height);

// The OpenAI-style JSON error reply: {"error":{"message":...,"type":"invalid_request_error"}}.
void openAIErr(net::ResponseWriter& w, int status, std::string_view message);

}  // namespace media
