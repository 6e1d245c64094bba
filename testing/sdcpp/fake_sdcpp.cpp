// Stand-ins for stable-diffusion.cpp's sd-server and sd-cli and for ffmpeg, chosen by the
// name the program is started under (tests link this program under each name). Each
// reads "<program path>.fake.json" when present:
//
//   sd-server: {"image": "png" | "jpeg" | "garbage", "record": "/tmp/x/server.log"}
//              (png: a PNG with a tEXt chunk; the record gets "server <arguments>")
//   sd-cli:    {"fail": true, "delay_ms": 200, "record": "/tmp/x/cli.log"}
//   ffmpeg:    {"fail": true}
//
// sd-cli writes "<-o>.webm"; ffmpeg copies its -i file to its last argument. The
// record file gets one line per run: "start <ms> end <ms> <arguments>".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A missing file and one that is not valid JSON both give an empty object, so every lookup falls
// back to its default. The false argument makes parse return a discarded value instead of
// throwing.
json Script(const std::string& self) {
  std::ifstream in(self + ".fake.json");
  if (!in) return json::object();
  json j = json::parse(in, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

// Returns the argument after the first match of name. The loop stops one short of the end, so a
// name in last place has no value and yields def; writing i + 1 on the left also keeps an empty
// list from underflowing.
std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& def = "") {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return def;
}

// Steady clock: the values do not step back, but they count from an arbitrary point and are no
// wall-clock times.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Lays out a PNG chunk: length as four big-endian bytes, type, data, then four bytes where the
// checksum belongs. 26 bytes of data give the length 00 00 00 1A. The checksum is a fixed text, so
// the result suits readers that walk the chunks by length, not decoders that verify them.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string c;
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((n >> s) & 0xFF));
  return c + type + data + "CRC!";
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  // One or two bytes may remain, and padding fills the group to four characters: "M" becomes
  // "TQ==", "Ma" becomes "TWE=".
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += rest == 2 ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Server(const std::vector<std::string>& args, const json& script) {
  const std::string kind = script.value("image", "png");
  // Written before the server listens, so the line is there once a client can connect. The stream
  // must close in this block, because a successful start never returns from this function.
  if (script.contains("record")) {
    std::ofstream out(script["record"].get<std::string>(), std::ios::app);
    out << "server";
    for (const auto& a : args) out << " " << a;
    out << "\n";
  }
  net::Router r;
  r.Handle("GET", "/v1/models", [](const net::Request&, net::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"data":[{"id":"sd"}]})");
  });
  r.Handle("POST", "/v1/images/generations", [kind](const net::Request& req, net::ResponseWriter& w) {
    json body = json::parse(req.body, nullptr, false);
    int n = body.is_discarded() ? 1 : body.value("n", 1);
    std::string pic;
    if (kind == "png") {
      // The lengths are explicit because the tEXt data has a zero byte between keyword and text:
      // 10 + 1 + 15 = 26. IHDR data is 13 bytes long by the PNG format.
      pic = std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", std::string(13, '\1')) +
            Chunk("tEXt", std::string("parameters\0prompt and seed", 26)) + Chunk("IDAT", "pixels") + Chunk("IEND", "");
    } else if (kind == "jpeg") {
      // Only the leading marker bytes are those of a JPEG, which is enough for code that tells
      // formats by their first bytes.
      pic = "\xFF\xD8\xFF\xE0 a jpeg";
    } else {
      pic = "garbage bytes";
    }
    json data = json::array();
    for (int i = 0; i < n; ++i) data.push_back({{"b64_json", Base64(pic)}});
    w.header().Set("Content-Type", "application/json");
    // The parsed request goes back under "echo", so a test can see what its client sent.
    w.Write(json{{"created", 1700000000}, {"data", data}, {"echo", body}}.dump());
  });
  net::Server srv(net::ServerOptions{}, r.AsService());
  auto addr = srv.ListenTCP(Arg(args, "-l", "127.0.0.1") + ":" + Arg(args, "--listen-port", "7860"));
  if (!addr) {
    std::fprintf(stderr, "fake sd-server: %s\n", addr.error().message().c_str());
    return 1;
  }
  // Printed only after the listen succeeded, so a parent reading stderr can take this line as the
  // sign that the port is open.
  std::fprintf(stderr, "fake sd-server: listening on %s\n", addr->c_str());
  std::fflush(stderr);
  // Keeps srv alive, since returning would destroy it. pause comes back after a handled signal,
  // hence the loop.
  for (;;) ::pause();
}

// Called at the end of a run, so the end time includes the scripted delay, and failed runs are
// recorded too. Two lines whose start and end ranges overlap, such as 100 to 300 and 250 to 400,
// show runs that were active together.
void Record(const json& script, int64_t start, const std::vector<std::string>& args) {
  if (!script.contains("record")) return;
  std::ofstream out(script["record"].get<std::string>(), std::ios::app);
  out << "start " << start << " end " << NowMs();
  for (const auto& a : args) out << " " << a;
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string self = argv[0];
  const std::string name = fs::path(self).filename().string();
  // The script is looked up by the full path as started, while the role depends on the file name
  // alone; links in different directories can thus behave differently.
  const json script = Script(self);
  if (name == "sd-server") return Server(args, script);
  int64_t start = NowMs();
  // Comes before the failure check, so a run can be both slow and failing; it applies to ffmpeg as
  // well as sd-cli.
  if (script.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(script["delay_ms"].get<int>()));
  int status = 0;
  if (script.value("fail", false)) {
    std::fprintf(stderr, "%s: scripted failure\n", name.c_str());
    status = 2;
  } else if (name == "sd-cli") {
    // The suffix is appended, not substituted: "-o /tmp/x/clip" writes /tmp/x/clip.webm.
    std::ofstream(Arg(args, "-o") + ".webm") << "CLIP FRAMES";
  } else if (name == "ffmpeg") {
    std::ifstream in(Arg(args, "-i"), std::ios::binary);
    std::ofstream out(args.empty() ? "out.mp4" : args.back(), std::ios::binary);
    // The added text shows that a file passed through here: "CLIP FRAMES" becomes "CLIP FRAMES as
    // mp4". With a missing or empty input, inserting the buffer sets the stream's failbit, so the
    // suffix is dropped too and the output stays empty.
    out << in.rdbuf() << " as mp4";
  }
  Record(script, start, args);
  return status;
}
