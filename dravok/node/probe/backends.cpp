/*
 * Asks two kinds of engine for their state and puts the answer, good or bad, into a
 * wire::BackendStatus, so a failed probe is a status with a reason and not an error. probeComfy
 * makes its HTTP calls in order: system stats, the list of model folders, then the files of each
 * folder. A failure in the first two ends the probe, while a folder that cannot be listed is
 * skipped. probeSD makes no calls and looks only at the disk.
 */
#include "dravok/node/probe/backends.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "dravok/node/probe/run.h"
#include "net/writer.h"

namespace node {
namespace {

struct ComfySystem {
  std::string comfyui_version;
  BASE_JSON_FIELDS(Field("comfyui_version", &ComfySystem::comfyui_version));
};

struct ComfyDevice {
  std::string name;
  std::string type;
  // Bytes, as ComfyUI reports them; probeComfy turns them into the megabytes of wire::Device.
  int64_t vram_total = 0;
  int64_t vram_free = 0;
  BASE_JSON_FIELDS(Field("name", &ComfyDevice::name), Field("type", &ComfyDevice::type),
                   Field("vram_total", &ComfyDevice::vram_total), Field("vram_free", &ComfyDevice::vram_free));
};

struct ComfyStats {
  ComfySystem system;
  std::vector<ComfyDevice> devices;
  BASE_JSON_FIELDS(Field("system", &ComfyStats::system), Field("devices", &ComfyStats::devices));
};

}  // namespace

base::Result<std::string> getJSONBody(std::stop_token stop, net::Client& client, const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  req.stop = std::move(stop);
  req.max_body = kJSONReplyCap;
  net::ClientResponse resp = BASE_TRY(client.Do(req));
  // The body of any other reply is dropped; only the URL, the code and its standard text go into
  // the error.
  if (resp.status != 200) return base::Err(base::StrCat(url, ": ", resp.status, " ", net::StatusText(resp.status)));
  return std::move(resp.body);
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a%20b%2Fé" with
// the é written as %C3%A9. Slash and percent are escaped too, so a name cannot add a path segment.
std::string PathSegmentEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would give a negative index into kHex. For 0xC3 the
  // high half is 12, "C", and the low half is 3, "3".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                       c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

wire::BackendStatus probeComfy(std::stop_token stop, std::string_view engine, const std::string& base) {
  wire::BackendStatus st;
  st.Engine = engine;
  st.Kind = "comfyui";
  // The time limit holds for each call, so a probe that lists three folders makes five calls and
  // may take up to five times the limit.
  net::Client client(net::ClientOptions{.timeout = kComfyProbeTimeout, .max_body = kJSONReplyCap});

  ComfyStats stats;
  if (auto r = getJSON(stop, client, base + "/system_stats", stats); !r) {
    st.Status = "fail";
    st.Reason = base::StrCat("comfyui: ", r.error().message());
    return st;
  }
  for (size_t i = 0; i < stats.devices.size(); ++i) {
    const auto& d = stats.devices[i];
    if (d.type == "cpu") continue;
    wire::Device dev;
    // The number is the position in ComfyUI's own list. With a CPU at 0 and a GPU at 1, the only
    // device reported is Comfy1.
    dev.ID = base::StrCat("Comfy", i);
    dev.Name = d.name;
    // Divides by 1,048,576 and rounds down: 25,769,803,776 bytes become 24576.
    dev.TotalMB = d.vram_total >> 20;
    dev.FreeMB = d.vram_free >> 20;
    st.Devices.push_back(std::move(dev));
  }

  std::vector<std::string> folders;
  if (auto r = getJSON(stop, client, base + "/models", folders); !r) {
    st.Status = "fail";
    st.Reason = base::StrCat("comfyui models: ", r.error().message());
    return st;
  }
  for (const auto& folder : folders) {
    std::vector<std::string> files;
    // One unreadable folder costs only its own files; the status does not mention it.
    if (!getJSON(stop, client, base + "/models/" + PathSegmentEscape(folder), files)) continue;
    for (const auto& f : files) st.Files.push_back(base::StrCat(folder, "/", f));
  }
  std::sort(st.Files.begin(), st.Files.end());

  // Tested last, so a backend without a GPU still reports the files it has.
  if (st.Devices.empty()) {
    st.Status = "fail";
    st.Reason = "comfyui reports no GPU";
    return st;
  }
  st.Status = "ok";
  // front() is valid here because an empty device list has returned above.
  st.Bench = wire::BenchResult{.Backend = base::StrCat("ComfyUI ", stats.system.comfyui_version),
                               .GPUInfo = st.Devices.front().Name};
  return st;
}

wire::BackendStatus probeSD(std::string_view engine, const std::filesystem::path& folder) {
  wire::BackendStatus st;
  st.Engine = engine;
  st.Kind = "sdcpp";
  struct stat info;
  // A directory of that name does not count as the server; a symbolic link to a regular file does,
  // since stat follows links.
  if (::stat(exe(folder, "sd-server").c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    st.Status = "ok";
  } else if (::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
    // Reached only when the folder itself is absent. A folder that exists without the server, or
    // one that cannot be examined for another reason, is a failure.
    st.Status = "ok";
    st.Reason = "not installed yet: fetched when a model needs it";
  } else {
    st.Status = "fail";
    st.Reason = base::StrCat("sd-server not found in ", folder.string());
    return st;
  }
  st.Bench = wire::BenchResult{.Backend = "stable-diffusion.cpp"};
  return st;
}

}  // namespace node
