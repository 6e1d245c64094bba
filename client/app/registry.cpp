/*
 * Fetches, verifies and keeps the signed registry. A refresh asks the sources in order, puts each
 * answer through the same verification as the saved file, keeps the highest serial, writes that
 * document to disk and then swaps the registry in memory. Readers go through current(), which
 * loads the file when nothing is in memory yet. Two locks split the work: accept_mu_ covers a
 * whole acceptance and is taken first, while mu_ guards cur_ and the class callback.
 */
#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "client/app/registry_store.h"
#include "client/app/update.h"
#include "net/client.h"
#include "net/transport.h"
#include "pki/x509gen.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

// Keeps the first of equal entries and the order of the rest: {"x", "", "x", "y"} gives {"x",
// "y"}. The order matters because Refresh favours earlier sources on a tie.
std::vector<std::string> Dedupe(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in)
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

std::string WithoutSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> DefaultSources(const Defaults& d) {
  return {d.registry_mirror, WithoutSlashes(d.gateway) + "/client/registry.json"};
}

// Gives the engine list the enclosing object it needs to be encoded again for
// fit::ParseEngineSpecs.
struct EngineList {
  std::vector<fit::EngineSpec> engines;
  BASE_JSON_FIELDS(Field("engines", &EngineList::engines));
};

base::Status CheckRuntimes(const Registry& r) {
  for (const auto& [key, build] : r.runtimes) {
    const std::string q = base::GoQuote(key);
    // Lookup joins its arguments with two slashes, so a two-part key such as "llamacpp/linux"
    // could never be found.
    if (base::Split(key, '/').size() != 3 || build.version.empty() || build.assets.empty())
      return base::Err("registry: entry " + q + " is incomplete");
    for (const RuntimeAsset& a : build.assets) {
      // A SHA-256 digest written in hex has 64 characters.
      if (!a.url.starts_with("https://") || a.sha256.size() != 64 || a.size <= 0)
        return base::Err("registry: " + q + " has an asset without an https address, hash or size");
      for (const std::string& m : a.mirrors)
        if (!m.starts_with("https://")) return base::Err("registry: " + q + " has a mirror that is not https");
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Registry> VerifyRegistryAny(const std::vector<base::Bytes>& keys, std::string_view registry,
                                         std::string_view signature) {
  auto body = base::Base64Decode(registry);
  if (!body) return base::Err("registry: unreadable");
  auto sig = base::Base64Decode(signature);
  if (!sig || sig->size() != 64) return base::Err("registry: unreadable signature");
  // One matching key is enough; with an empty key list any_of is false and the document is
  // refused.
  const bool signed_by_key = std::any_of(keys.begin(), keys.end(),
                                         [&](const base::Bytes& k) { return pki::VerifyEd25519(k, *body, *sig); });
  if (!signed_by_key) return base::Err("registry: the signature is not a release key's");
  // The body is parsed only after its signature holds, and from the very bytes that were signed.
  Registry r = BASE_TRY(base::json::Decode<Registry>(base::AsString(*body)));
  // A body without a serial keeps the default 0 and is refused here too.
  if (r.serial <= 0) return base::Err("registry: no serial");
  BASE_TRY(CheckRuntimes(r));
  // The fit library checks its own types from JSON text, so the entries are encoded again and
  // parsed; the parsed result is dropped and only an error counts.
  if (!r.engines.empty()) {
    std::string doc = BASE_TRY(base::json::Encode(EngineList{r.engines}));
    BASE_TRY_WRAP("registry", fit::ParseEngineSpecs(doc));
  }
  if (!r.gpu_classes.empty()) {
    // The builds go along because classes refer to them by id.
    std::string doc = BASE_TRY(base::json::Encode(fit::Manifest{r.builds, r.gpu_classes}));
    BASE_TRY_WRAP("registry", fit::ParseManifest(doc));
  }
  return r;
}

std::vector<std::string> RegistrySources(std::string_view env, const std::vector<std::string>& gateways,
                                         const Defaults& defaults) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(env, ',')) {
    std::string_view p = base::TrimSpace(piece);
    // Pieces with another scheme are dropped without an error, so a list of only such pieces
    // leaves the gateways and defaults.
    if (p.starts_with("https://")) out.emplace_back(p);
  }
  for (const std::string& g : gateways) {
    // An empty address would only give a source without a host.
    if (!g.empty()) out.push_back(WithoutSlashes(g) + "/client/registry.json");
  }
  for (std::string& d : DefaultSources(defaults)) out.push_back(std::move(d));
  return Dedupe(out);
}

RegistryStore::RegistryStore(std::vector<std::string> urls, std::vector<base::Bytes> pubs, fs::path path)
    : URLs(std::move(urls)), Pubs(std::move(pubs)), Path(std::move(path)) {}

// A failed load is not remembered: cur_ stays null and the next call reads the file again. Once
// cur_ is set, the file is no longer read here.
std::shared_ptr<const Registry> RegistryStore::current() {
  std::lock_guard l(mu_);
  if (cur_ || Path.empty()) return cur_;
  auto text = base::ReadFileIfExists(Path, kMaxRegistryBytes);
  if (!text || !*text) return nullptr;
  auto doc = base::json::Decode<SignedRegistry>(**text);
  if (!doc) return nullptr;
  auto reg = VerifyRegistryAny(Pubs, doc->registry, doc->signature);
  if (!reg) return nullptr;
  cur_ = std::make_shared<const Registry>(std::move(*reg));
  // Under the lock, so that classes are applied in the order registries come into force.
  if (useClasses) useClasses(*cur_);
  return cur_;
}

std::optional<RuntimeBuild> RegistryStore::Lookup(std::string_view kind, std::string_view os,
                                                  std::string_view accelerator) {
  auto cur = current();
  if (!cur) return std::nullopt;
  auto it = cur->runtimes.find(base::StrCat(kind, "/", os, "/", accelerator));
  if (it == cur->runtimes.end()) return std::nullopt;
  // Returns a copy, which stays valid when a refresh replaces the registry.
  return it->second;
}

base::Result<RegistryStore::Fetched> RegistryStore::fetch(std::stop_token stop, const std::string& url) {
  if (!Client) return base::Err("no web client");
  auto got = BASE_TRY(getCapped(*Client, std::move(stop), url, ClientTimeout, kMaxRegistryBytes));
  if (got.status != 200) return base::Err(StatusLine(got.status));
  auto doc = base::json::Decode<SignedRegistry>(got.body);
  if (!doc) return base::Err("unreadable");
  Registry reg = BASE_TRY(VerifyRegistryAny(Pubs, doc->registry, doc->signature));
  // The raw text travels with the parsed registry because Refresh saves the received bytes, not a
  // new encoding.
  return Fetched{std::move(got.body), std::move(reg)};
}

base::Status RegistryStore::Refresh(std::stop_token stop) {
  std::vector<std::string> failures;
  std::optional<Fetched> best;
  for (const std::string& url : URLs) {
    auto got = fetch(stop, url);
    if (!got) {
      failures.push_back(url + ": " + got.error().message());
      continue;
    }
    // The strict comparison lets the earlier source win a tie: with serials 5 and 5 the first
    // stays.
    if (!best || got->reg.serial > best->reg.serial) best = std::move(*got);
  }
  if (!best) return base::Err("registry: no source answered (" + base::Join(failures, "; ") + ")");

  // One acceptance at a time, so that the file and the registry in force always come
  // from the same document.
  std::lock_guard accept(accept_mu_);
  // Must come before mu_ is taken, since current() locks it itself. It also loads the saved file,
  // so a fresh process compares against the serial on disk.
  auto held = current();
  if (held && best->reg.serial < held->serial)
    return base::Err(base::StrCat("registry: serial ", best->reg.serial, " is older than the ", held->serial,
                                  " already held"));
  // Written before the swap: if the write fails, the registry in memory stays as it was.
  BASE_TRY(base::WriteFileAtomic(Path, best->raw, base::kModePublic));
  std::lock_guard l(mu_);
  cur_ = std::make_shared<const Registry>(std::move(best->reg));
  if (useClasses) useClasses(*cur_);
  return base::Ok();
}

std::unique_ptr<RegistryStore> NewRegistryStore(const std::vector<std::string>& sources, std::string_view keys,
                                                const fs::path& dir, const Defaults& defaults) {
  auto pubs = ParsePubKeys(keys);
  if (pubs.empty()) return nullptr;
  std::vector<std::string> urls = Dedupe(sources);
  if (urls.empty()) urls = Dedupe(DefaultSources(defaults));
  auto s = std::make_unique<RegistryStore>(std::move(urls), std::move(pubs), dir / "registry.json");
  s->Client = std::make_shared<net::Client>(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  return s;
}

}  // namespace velmor
