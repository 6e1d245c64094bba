/*
 * Turns the text that nvidia-smi prints into data, and judges which reference models a set of
 * devices can hold. SMIArgs builds a query from a field list, and ParseNvidiaSMI reads the answer
 * by column position, so both must be given the same list. ParseTopo reads the link matrix into a
 * Topology, whose Islands groups the GPUs by link strength. Capacity is separate from the parsing
 * and goes through the planner's pools and bestFor. Nothing here runs a command; the callers pass
 * its output in.
 */
#include "fit/smi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "fit/text.h"

namespace fit {

namespace {

// A finite number above 0 written in the whole cell.
bool PositiveNumber(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "24564 MiB", and isfinite refuses "inf", which
  // strtod accepts. On failure *out is left untouched.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || !(v > 0)) return false;
  *out = v;
  return true;
}

// Tells a matrix row from the header line: after "GPU0" a row continues with a link token, the
// header with another column title.
bool isLinkToken(std::string_view s) {
  return s == "X" || s == "PIX" || s == "PXB" || s == "PHB" || s == "NODE" || s == "SYS" ||
         (s.size() > 2 && s.substr(0, 2) == "NV");
}

// The number in "NV4" is dropped. An unknown token reads as None, the same as a GPU's own "X"
// cell.
Link parseLink(std::string_view s) {
  if (s == "X") return Link::None;
  if (s.substr(0, 2) == "NV") return Link::NVLink;
  if (s == "PIX") return Link::PIX;
  if (s == "PXB") return Link::PXB;
  if (s == "PHB") return Link::PHB;
  if (s == "NODE") return Link::NODE;
  if (s == "SYS") return Link::SYS;
  return Link::None;
}

// Model weights at 4.89 bits per weight, truncated to whole bytes. Whole numbers
// throughout, so no rounding error takes a byte off.
Model Reference(std::string name, int64_t billions, int layers) {
  Model m;
  m.Name = std::move(name);
  m.Quant = *QuantByName("Q4_K_M");
  m.Arch = "reference";
  m.Layers = layers;
  m.KVHeads = 8;
  m.HeadDim = 128;
  m.CtxMax = 131072;
  m.ParamsB = static_cast<double>(billions);
  // 489/800 is 4.89 bits over 8. Multiplying first keeps the digits: 8 billion gives 4890000000,
  // and 405 billion stays far within int64_t before the division.
  m.SizeBytes = billions * 1000000000 * 489 / 800;
  return m;
}

}  // namespace

// Runs from the fullest query to the barest, each set dropping one field of the one before.
const std::vector<std::vector<std::string>>& SMIFieldSets() {
  static const std::vector<std::vector<std::string>> sets{
      {"name", "memory.total", "compute_cap", "driver_version"},
      {"name", "memory.total", "driver_version"},
      {"name", "memory.total"},
  };
  return sets;
}

// The parser relies on both format options: a header line would be read as a device, and a unit
// after the number would void the memory size.
std::array<std::string, 2> SMIArgs(const std::vector<std::string>& fields) {
  return {"--query-gpu=" + base::Join(fields, ","), "--format=csv,noheader,nounits"};
}

std::vector<HWFacts> ParseNvidiaSMI(std::string_view output, const std::vector<std::string>& fields) {
  std::vector<HWFacts> out;
  for (const std::string& raw_line : base::Split(output, '\n')) {
    std::string_view line = base::TrimSpace(raw_line);
    if (line.empty()) continue;
    std::vector<std::string> cells = base::Split(line, ',');
    // Cells are matched to fields by index, so a line with another cell count is dropped whole,
    // including one whose name contains a comma.
    if (cells.size() != fields.size()) continue;
    HWFacts f;
    f.Vendor = "nvidia";
    for (size_t i = 0; i < cells.size(); ++i) {
      std::string cell(base::TrimSpace(cells[i]));
      if (!cell.empty() && cell.front() == '[') continue;  // "[N/A]" and the like
      const std::string& field = fields[i];
      if (field == "name") {
        f.Name = cell;
      } else if (field == "compute_cap") {
        HWFacts probe;
        probe.CC = cell;
        probe.Vendor = "-";  // a vendor other than nvidia: the text alone, no name inference
        if (probe.CCNum() > 0) f.CC = cell;
      } else if (field == "memory.total") {
        double mib = 0;
        // The bound lies just under the int64_t maximum, as converting a larger double would be
        // undefined. "24564" becomes 25757220864 bytes.
        if (PositiveNumber(cell, &mib) && mib * 1048576.0 < 9.2e18)
          f.TotalB = static_cast<int64_t>(mib * 1048576.0);
      } else if (field == "driver_version") {
        int major = 0;
        // Only the part before the first dot counts: "550.54.14" gives 550.
        if (text::ParseDigits(std::string_view(cell).substr(0, cell.find('.')), &major) && major > 0)
          f.Driver = major;
      }
    }
    // The name is the one required field; other cells that could not be read just leave their
    // values unset.
    if (!f.Name.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::string String(Link l) {
  switch (l) {
    case Link::SYS: return "SYS";
    case Link::NODE: return "NODE";
    case Link::PHB: return "PHB";
    case Link::PXB: return "PXB";
    case Link::PIX: return "PIX";
    case Link::NVLink: return "NVLink";
    default: return "-";
  }
}

std::pair<Topology, base::Status> ParseTopo(std::string_view output) {
  // Lines split at line feeds; a carriage return before one is white space to the
  // field splitting, as is every other.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The next whitespace-separated field of line at i (empty at the end).
  auto next_field = [&](std::string_view line, size_t& i) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  std::vector<std::string_view> rows;
  // The <= lets a last line without a line feed through; the loop ends once pos passes the size.
  for (size_t pos = 0; pos <= output.size();) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    pos = nl + 1;
    size_t i = 0;
    std::string_view first = next_field(line, i);
    int index = 0;
    if (first.size() <= 3 || first.substr(0, 3) != "GPU" || !text::ParseDigits(first.substr(3), &index)) continue;
    if (!isLinkToken(next_field(line, i))) continue;
    rows.push_back(line);
  }
  Topology t;
  if (rows.empty()) return {t, base::Err("no GPU rows in the topology output")};
  // The row count defines the matrix size, so rows are collected first and their cells read in a
  // second pass.
  t.N = static_cast<int>(rows.size());
  // Each row is allocated only once it has read whole, so the matrix never outgrows the
  // text that describes it.
  t.Links.reserve(rows.size());
  std::vector<Link> links;
  for (std::string_view line : rows) {
    size_t i = 0;
    std::string_view name = next_field(line, i);
    links.clear();
    // Reading stops after N cells, which leaves trailing columns such as CPU affinity out of the
    // matrix.
    for (std::string_view cell; links.size() < rows.size() && !(cell = next_field(line, i)).empty();)
      links.push_back(parseLink(cell));
    if (links.size() < rows.size()) {
      size_t entries = links.size();
      while (!next_field(line, i).empty()) ++entries;
      // The returned topology keeps N and the rows read so far, so its matrix can be smaller than
      // N.
      return {t, base::Err(base::StrCat("row ", name, " has ", entries, " entries for ", t.N, " GPUs"))};
    }
    t.Links.push_back(links);
  }
  return {t, base::Ok()};
}

std::vector<Island> Topology::Islands(fit::Link min) const {
  if (N <= 0) return {};
  std::vector<int> parent(N);
  for (int i = 0; i < N; ++i) parent[i] = i;
  auto find = [&](int x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // A matrix smaller than N (from a failed parse) reads as no link.
  auto link = [&](int a, int b) {
    if (a < static_cast<int>(Links.size()) && b < static_cast<int>(Links[a].size())) return Links[a][b];
    return Link::None;
  };
  // Joins GPUs by union-find, reading only cells above the diagonal. The >= here and std::min
  // below rely on the order of the Link enumerators.
  for (int i = 0; i < N; ++i)
    for (int j = i + 1; j < N; ++j)
      if (link(i, j) >= min) parent[find(i)] = find(j);
  std::vector<std::vector<int>> groups(N);
  for (int i = 0; i < N; ++i) groups[find(i)].push_back(i);
  std::vector<Island> out;
  for (std::vector<int>& g : groups) {
    if (g.empty()) continue;
    std::sort(g.begin(), g.end());
    Island isl;
    if (g.size() > 1) {
      // Membership is transitive, so the weakest pair inside the island is recorded and can be
      // below min: with 0-1 and 1-2 on NVLink but 0-2 on SYS, the three form one island marked
      // SYS. A lone GPU keeps the default link.
      isl.Link = Link::NVLink;
      for (size_t a = 0; a < g.size(); ++a)
        for (size_t b = a + 1; b < g.size(); ++b) isl.Link = std::min(isl.Link, link(g[a], g[b]));
    }
    isl.GPUs = std::move(g);
    out.push_back(std::move(isl));
  }
  // Which GPU ends up as a group's root depends on the joins, so sorting by lowest GPU gives a
  // stable order. Empty groups were skipped, so GPUs[0] exists.
  std::sort(out.begin(), out.end(), [](const Island& a, const Island& b) { return a.GPUs[0] < b.GPUs[0]; });
  return out;
}

// Must stay in ascending size, because Capacity reports the last model that fits as the largest.
const std::vector<Model>& ReferenceModels() {
  static const std::vector<Model> models{
      Reference("4B", 4, 36),    Reference("8B", 8, 36),   Reference("14B", 14, 40),
      Reference("32B", 32, 64),  Reference("70B", 70, 80), Reference("120B", 120, 96),
      Reference("405B", 405, 126),
  };
  return models;
}

std::pair<std::vector<std::string>, std::string> Capacity(const std::vector<Device>& devices,
                                                          int64_t ram_bytes, bool split) {
  Machine m;
  m.Devices = devices;
  m.RAMB = ram_bytes;
  m.SplitGroup = split;
  std::vector<pool> ps = pools(m);
  if (ps.empty()) return {};
  // Asks for the least: 8192 context, one slot, the whole model on the accelerator. KV must be
  // filled, since the default is empty and bestFor would find no candidate. The default speed
  // floor stays on, so a model that fits but decodes below 12 tokens/s is left out.
  Requirements q = DefaultRequirements();
  q.Ctx = q.MinCtx;
  q.Slots = 1;
  q.AllowOffload = false;
  q.KV = {"f16", "q8_0"};
  std::vector<std::string> names;
  std::string largest;
  for (const Model& model : ReferenceModels()) {
    // Only the first backend's pool is judged. The 8B model, for example, needs about 6.31 GB with
    // f16, or 5.74 GB with q8_0.
    if (bestFor(m, ps[0], model, q)) {
      names.push_back(model.Name);
      largest = model.Name;
    }
  }
  return {names, largest};
}

}  // namespace fit
