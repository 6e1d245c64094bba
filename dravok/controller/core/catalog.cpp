// The model catalog: entry and whole-catalog checks, the start-up reader, the catalog
// file, and the four operator routes that read and change the catalog.
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/core/catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "artifact/dek.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/clearance.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/scaling/scaling.h"
#include "dravok/wire/sdmodel.h"
#include "dravok/wire/tables.h"
#include "net/url.h"
#include "pki/ca.h"
#include "pki/http.h"

namespace controller {

namespace {

constexpr size_t kPutCap = 256 * 1024;
// A catalog file is a few hundred entries of a few KiB at most.
constexpr size_t kCatalogFileCap = size_t{64} << 20;

// The host as written between "//" and the path: the URL parser would take the first
// path segment of "https:///x" for the host.
bool HasWrittenHost(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view rest = address.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return !rest.empty() && rest[0] != ':';
}

bool IsHTTPS(std::string_view address) {
  auto u = net::ParseURL(address);
  return u && u->scheme == "https" && !u->host.empty() && HasWrittenHost(address);
}

// A file name that would put the weights outside the model folder: a root, a drive.
bool AbsoluteName(std::string_view file) {
  if (!file.empty() && (file[0] == '/' || file[0] == '\\')) return true;
  return file.size() >= 2 && std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':';
}

base::Status Fail(const wire::CatalogModel& m, std::string_view text) { return base::Err(base::StrCat(m.Name, text)); }

// Names unique and image models sound, walking the entries in order; with `each`, every
// entry is also checked by itself.
base::Status WalkEntries(const std::vector<wire::CatalogModel>& list, bool each) {
  std::set<std::string_view> names;
  for (const auto& m : list) {
    if (!names.insert(m.Name).second) return base::Err(base::StrCat("model ", m.Name, " is listed twice"));
    if (each) BASE_TRY(checkCatalogEntry(m));
    BASE_TRY(wire::validateSDModel(m));
  }
  return base::Ok();
}

// What a node keeps and checks of an entry: when any of it changes, a node holding the
// old file must not go on under the new entry.
bool SameFile(const wire::CatalogModel& a, const wire::CatalogModel& b) {
  return a.File == b.File && a.URL == b.URL && a.SHA256 == b.SHA256 && a.Size == b.Size &&
         a.Encrypted == b.Encrypted && a.PlainSHA256 == b.PlainSHA256 && a.WrappedDEK == b.WrappedDEK;
}

// What an assignment carries of its entry's files: when it differs from the entry, the
// node was placed under another version of the entry.
// An assignment that names no file at all is not compared.
bool HoldsFilesOf(const wire::Assignment& a, const wire::CatalogModel& m) {
  if (a.File.empty() && a.URL.empty()) return true;
  return a.File == m.File && a.URL == m.URL && a.Aux == m.Aux && a.Bundle == m.Bundle;
}

}  // namespace

bool Controller::releaseStaleFilesLocked(const Lock& held) {
  assertHeld(held);
  std::map<std::string, const wire::CatalogModel*> entries;  // the last entry of a name counts
  for (const auto& m : Catalog) entries[m.Name] = &m;
  std::set<std::string> stale;
  for (const auto& [node, a] : placement.assigned) {
    auto e = entries.find(a.Model);
    // Pipeline workers carry no file of their own; their head decides for them.
    if (e != entries.end() && a.Role != "rpc" && !HoldsFilesOf(a, *e->second)) stale.insert(a.Model);
  }
  if (stale.empty()) return false;
  for (auto it = placement.assigned.begin(); it != placement.assigned.end();) {
    if (!stale.contains(it->second.Model)) {
      ++it;
      continue;
    }
    const std::string node = it->first;
    base::log::Warn("assignment names another file than the catalog; released", {{"model", it->second.Model}, {"node", node}});
    it = placement.assigned.erase(it);
    placement.assignedAt.erase(node);
    placement.instances.erase(node);
    placement.migrating.erase(node);
    scaler.draining.erase(node);
  }
  return true;
}

base::Status checkCatalogEntry(const wire::CatalogModel& m) {
  if (!re2::RE2::FullMatch(m.Name, wire::CatalogNamePattern())) {
    return base::Err(base::StrCat("model name ", base::GoQuote(m.Name), ": letters, digits and . _ : - only, up to 64"));
  }
  if (!(m.VRAMGiB >= 0 && m.VRAMGiB <= 1024) || m.Replicas < 0 || m.Replicas > 64 || m.MaxReplicas < 0 ||
      m.MaxReplicas > 64) {
    return Fail(m, ": vram_gib, replicas or max_replicas out of range");
  }
  if (m.Kind != "comfyui") {
    if (m.File.empty() || m.File.find("..") != std::string::npos || AbsoluteName(m.File)) {
      return Fail(m, ": file is the name the nodes keep the weights under (no ..)");
    }
    if (!re2::RE2::FullMatch(m.SHA256, wire::DigestPattern()) || m.Size <= 0) {
      return Fail(m, ": sha256 (64 hex digits) and size are needed: a node checks the file against them");
    }
  }
  auto https = [&](const std::string& address) -> base::Status {
    if (address.empty() || IsHTTPS(address)) return base::Ok();
    return Fail(m, base::StrCat(": ", base::GoQuote(address), " is not an https address"));
  };
  BASE_TRY(https(m.URL));
  for (const auto& a : m.Aux) BASE_TRY(https(a.URL));
  if (m.Bundle) BASE_TRY(checkBundleEntry(m));
  for (const auto& a : m.Aux) {
    if (!re2::RE2::FullMatch(a.SHA256, wire::DigestPattern()) || a.Size <= 0) {
      return Fail(m, base::StrCat(": aux file ", a.File, " needs sha256 and size"));
    }
  }
  return base::Ok();
}

base::Status checkBundleEntry(const wire::CatalogModel& m) {
  if (!m.Kind.empty() || m.Embed) {
    return Fail(m, base::StrCat(": a folder model is a plain chat model, not kind ", base::GoQuote(m.Kind)));
  }
  if (m.Runtime.empty() || m.Runtime == "llama.cpp") {
    return Fail(m, ": a folder model needs a runtime that names a described engine (llama.cpp loads one file)");
  }
  if (m.File.find_first_of("/\\:") != std::string::npos || m.File == "." || m.File == ".." ||
      m.File == ".bundle-complete") {
    return Fail(m, ": a folder model's file is the folder's plain name, not a path");
  }
  if (m.URL.empty()) return Fail(m, ": a folder model needs the address of its index (url)");
  if (m.Encrypted || !m.Aux.empty() || m.Split > 1 || m.MaxSplit > 1) {
    return Fail(m, ": a folder model is not encrypted, split or given aux files");
  }
  return base::Ok();
}

base::Result<std::vector<wire::CatalogModel>> ParseCatalog(std::string_view text) {
  std::vector<wire::CatalogModel> list;
  BASE_TRY(base::json::DecodeInto(text, list));
  BASE_TRY(WalkEntries(list, true));
  BASE_TRY(validateTerritories(list));
  BASE_TRY(scaling::validateScaling(list));
  return list;
}

base::Result<std::vector<wire::CatalogModel>> LoadCatalog(const std::filesystem::path& path) {
  auto text = base::ReadFile(path, kCatalogFileCap);
  if (!text) return base::Err(text.error());
  auto list = ParseCatalog(*text);
  if (!list) return base::Err(list.error().Wrap(path.string()));
  return list;
}

base::Status Controller::validateCatalog(const std::vector<wire::CatalogModel>& list) const {
  BASE_TRY(WalkEntries(list, false));
  BASE_TRY(validateTerritories(list));
  BASE_TRY(scaling::validateScaling(list));
  if (CA) BASE_TRY(checkCatalogManifests(list, *CA));
  return base::Ok();
}

base::Status Controller::persistCatalog(const std::vector<wire::CatalogModel>& list) const {
  if (CatalogPath.empty()) return base::Ok();
  std::string text = BASE_TRY(base::json::EncodeIndent(list, "", "  "));
  text += '\n';
  if (auto old = base::ReadFile(CatalogPath, kCatalogFileCap)) {
    (void)base::WriteFileAtomic(CatalogPath + ".prev", *old, base::kModePrivate);
  }
  return base::WriteFileAtomic(CatalogPath, text, base::kModePrivate);
}

void Controller::catalogList(const net::Request&, net::ResponseWriter& w) {
  std::vector<wire::CatalogModel> copy;
  {
    Lock held(mu);
    copy = Catalog;
  }
  writeJSONResp(w, copy);
}

void Controller::catalogDigests(const net::Request&, net::ResponseWriter& w) {
  std::vector<ModelDigest> out;
  {
    Lock held(mu);
    for (const auto& m : Catalog) {
      if (m.SHA256.empty() || m.Encrypted || !m.Class.empty()) continue;
      out.push_back(ModelDigest{m.Name, base::ToLower(m.SHA256), m.Size});
    }
  }
  writeJSONResp(w, out);
}

void Controller::catalogPut(const net::Request& req, net::ResponseWriter& w) {
  std::string_view body = req.body;
  if (body.size() > kPutCap) body = body.substr(0, kPutCap);
  wire::CatalogModel entry;
  if (auto st = base::json::DecodeInto(body, entry, base::json::DecodeOptions{.strict = true}); !st) {
    return net::WriteError(w, 400, "not a catalog entry: " + st.error().message());
  }
  if (entry.Name != req.PathValue("name")) {
    return net::WriteError(w, 400, "the name in the entry and in the address differ");
  }
  if (auto st = checkCatalogEntry(entry); !st) return net::WriteError(w, 400, st.error().message());
  const std::string by = CallerID(req);
  if (entry.Encrypted) {
    // A start with the master key checks every sealed entry against it: one it cannot
    // open would keep the next start from coming up.
    Lock held(mu);
    if (!kek.empty()) {
      auto dek = artifact::UnwrapDEK(kek.span(), entry.WrappedDEK, entry.Name);
      if (!dek) {
        return net::WriteError(w, 422, "model " + entry.Name + ": the master key does not open its wrapped key (" +
                                           dek.error().message() + ")");
      }
      dek->Wipe();
    }
  }

  // Only catalog changes change the catalog, one at a time: what is read here is still
  // the catalog when the file is on disk and mu is taken again.
  std::lock_guard one_change(catalogMu);
  std::vector<wire::CatalogModel> next;
  {
    Lock held(mu);
    next = Catalog;
  }
  bool replaced = false;
  for (auto& m : next) {
    if (m.Name == entry.Name) {
      m = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) next.push_back(entry);
  if (auto st = validateCatalog(next); !st) return net::WriteError(w, 400, st.error().message());
  bool file_changed = false;
  bool entry_changed = false;  // any member: lifts the model's failure cooldown
  std::vector<wire::CatalogModel> old;  // the catalog while the model is left out of it
  {
    Lock held(mu);
    const wire::CatalogModel* before = nullptr;
    for (const auto& m : Catalog) {
      if (m.Name == entry.Name) before = &m;
    }
    file_changed = before && !SameFile(*before, entry);
    entry_changed = !before || base::json::Encode(*before) != base::json::Encode(entry);
    if (file_changed) {
      // The nodes holding the old file are freed, and that is on disk, before the new
      // catalog is: a kill in between then leaves no node on a file that neither file
      // names. Until the new entry is in, the model is out of the catalog, so nothing
      // places it under the old one meanwhile.
      std::vector<wire::CatalogModel> without;
      for (const auto& m : Catalog) {
        if (m.Name != entry.Name) without.push_back(m);
      }
      old = std::exchange(Catalog, std::move(without));
      dropUncataloguedLocked(held);
      if (auto st = saveLocked(held); !st) {
        Catalog = std::move(old);
        base::log::Error("saving controller state failed", {{"err", st.error()}});
        return net::WriteError(w, 500, "could not persist");
      }
    }
  }
  if (auto st = persistCatalog(next); !st) {
    base::log::Error("catalog file not written", {{"path", CatalogPath}, {"err", st.error()}});
    Lock held(mu);
    if (file_changed) Catalog = std::move(old);
    return net::WriteError(w, 500, "could not write the catalog file");
  }
  Lock held(mu);
  Catalog = std::move(next);
  if (entry_changed) liftCooldownLocked(held, entry.Name);
  if (file_changed) {
    // Nodes holding the old file drop it now rather than run it under the new entry.
    bool dropped = false;
    for (auto it = placement.assigned.begin(); it != placement.assigned.end();) {
      if (it->second.Model != entry.Name) {
        ++it;
        continue;
      }
      const std::string node = it->first;
      base::log::Info("model file changed in the catalog; assignment released", {{"model", entry.Name}, {"node", node}});
      it = placement.assigned.erase(it);
      placement.assignedAt.erase(node);
      placement.instances.erase(node);
      placement.migrating.erase(node);
      scaler.draining.erase(node);
      dropped = true;
    }
    if (dropped) saveLogged(held);
  }
  // A tightened entry (class, nodes, territories) releases the holders it now refuses.
  releaseRefusedHoldersLocked(held);
  if (!entry.Nodes.empty() &&
      std::none_of(entry.Nodes.begin(), entry.Nodes.end(), [&](const std::string& id) { return idents.nodes.contains(id); })) {
    // Most likely a mistaken list: no node may hold the model now.
    base::log::Warn("catalog: nodes names no registered node", {{"model", entry.Name}, {"by", by}});
    w.header().Set("Warning", "299 - \"nodes names no registered node; no node may hold the model\"");
  }
  base::log::Info("catalog: model saved", {{"model", entry.Name}, {"by", by}});
  writeJSONResp(w, entry);
}

void Controller::catalogDelete(const net::Request& req, net::ResponseWriter& w) {
  const std::string name = req.PathValue("name");
  const std::string by = CallerID(req);
  // As in catalogPut: the file is written between two holds of mu.
  std::lock_guard one_change(catalogMu);
  std::vector<wire::CatalogModel> next;
  bool found = false;
  {
    Lock held(mu);
    for (const auto& m : Catalog) {
      if (m.Name == name) {
        found = true;
      } else {
        next.push_back(m);
      }
    }
  }
  if (!found) return net::WriteError(w, 404, "no such model");
  if (auto st = persistCatalog(next); !st) {
    base::log::Error("catalog file not written", {{"path", CatalogPath}, {"err", st.error()}});
    return net::WriteError(w, 500, "could not write the catalog file");
  }
  Lock held(mu);
  Catalog = std::move(next);
  dropUncataloguedLocked(held);
  base::log::Info("catalog: model removed", {{"model", name}, {"by", by}});
  struct Removed {
    std::string Name;
    BASE_JSON_FIELDS(Field("removed", &Removed::Name));
  };
  writeJSONResp(w, Removed{name});
}

}  // namespace controller
