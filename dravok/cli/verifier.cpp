#include "dravok/cli/verifier.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/verifier/crypto.h"
#include "dravok/verifier/http.h"
#include "dravok/verifier/service.h"
#include "dravok/verifier/snp.h"
#include "dravok/verifier/tdx.h"
#include "dravok/wire/envelope.h"
#include "dravok/wire/tables.h"
#include "net/server.h"
#include "pki/x509gen.h"

namespace cli {

namespace {

// Blocks the interrupt signals in the calling thread (and so in every thread it starts)
// for as long as it lives, so that one thread can wait for them with sigwait.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigemptyset(&set_);
    for (int s : wire::InterruptSignals()) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  void Wait() const {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
  }

 private:
  sigset_t set_, old_;
};

}  // namespace

base::Result<pki::CertPool> loadCertPool(const std::string& path) {
  std::string pem = BASE_TRY(base::ReadFile(path));
  pki::CertPool pool = pki::CertPool::FromPEM(pem);
  if (pool.Size() == 0) return base::Err(base::StrCat(path, ": no certificate found"));
  return pool;
}

base::Result<std::map<std::string, verifier::PublicKey>> loadNRASKeys(const std::string& path) {
  std::string text = BASE_TRY(base::ReadFile(path));
  auto members = base::json::Decode<std::map<std::string, std::string>>(text);
  if (!members || members->empty())
    return base::Err(base::StrCat(path, ": expected {\"kid\": \"PEM public key\", ...}"));
  std::map<std::string, verifier::PublicKey> keys;
  for (const auto& [kid, pem] : *members) {
    auto blocks = verifier::PemBlocks(pem, 1);
    if (blocks.empty()) return base::Err(base::StrCat(path, ": key ", kid, " is not PEM"));
    auto key = verifier::ParseSPKI(blocks[0].data);
    if (!key) return base::Err(key.error().Wrap(base::StrCat(path, ": key ", kid)));
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC)
      return base::Err(base::StrCat(path, ": key ", kid, " is not an ECDSA key"));
    keys.emplace(kid, std::move(*key));
  }
  return keys;
}

base::Status verifierCmd(std::span<const std::string> args) {
  base::FlagSet fs("verifier", base::ErrorHandling::kExitOnError);
  std::string* listen = fs.String("listen", ":18600", "address to serve on");
  std::string* id = fs.String("id", "", "verifier name, as the controller lists it (required)");
  std::string* key_path =
      fs.String("key", "verifier.key", "signing key file (created if missing; its public key is printed)");
  std::string* snp_roots =
      fs.String("snp-roots", "", "PEM file with AMD's ARK root certificate(s) (enables SEV-SNP)");
  std::string* tdx_roots = fs.String("tdx-roots", "", "PEM file with Intel's SGX root CA certificate (enables TDX)");
  bool* tdx_no_collateral = fs.Bool("tdx-allow-no-collateral", false,
                                    "DEVELOPMENT ONLY: accept TDX quotes without checking Intel's TCB status");
  std::string* nras_keys = fs.String(
      "nras-keys", "",
      "JSON file {kid: PEM public key} of NVIDIA's token signing keys (enables the NVIDIA GPU appraiser)");
  std::string* nras_issuer =
      fs.String("nras-issuer", kDefaultNRASIssuer, "accepted token issuer(s), comma-separated");
  base::Duration* max_ttl = fs.Duration("max-ttl", std::chrono::hours(1), "longest token this verifier signs");
  std::string* reference = fs.String("reference", "", "version label of the reference values (goes to the log)");
  BASE_TRY(fs.Parse(args));

  if (id->empty()) return base::Err("-id is required");
  verifier::VerifierService svc;
  svc.ID = *id;
  svc.Key = BASE_TRY(wire::loadOrCreateKey(*key_path));
  svc.MaxTTL = *max_ttl;
  svc.Reference = *reference;

  if (!snp_roots->empty()) {
    auto a = std::make_shared<verifier::SNPAppraiser>();
    a->Roots = BASE_TRY(loadCertPool(*snp_roots));
    a->Reference = *reference;
    svc.Appraisers.push_back(std::move(a));
  }
  if (!tdx_roots->empty()) {
    auto a = std::make_shared<verifier::TDXAppraiser>();
    a->Roots = BASE_TRY(loadCertPool(*tdx_roots));
    a->AllowNoCollateral = *tdx_no_collateral;
    a->Reference = *reference;
    svc.Appraisers.push_back(std::move(a));
  }
  if (!nras_keys->empty()) {
    auto a = std::make_shared<verifier::NVIDIAAppraiser>();
    a->Keys = BASE_TRY(loadNRASKeys(*nras_keys));
    a->Issuers = base::Split(*nras_issuer, ',');
    a->Reference = *reference;
    svc.Appraisers.push_back(std::move(a));
  }
  if (svc.Appraisers.empty()) return base::Err("no appraiser configured: give -snp-roots, -tdx-roots or -nras-keys");
  if (*tdx_no_collateral)
    base::log::Warn("TDX quotes are accepted without a TCB status check: development only");

  // Blocked before the server starts its threads, so only the wait below takes them.
  BlockedSignals signals;
  std::shared_ptr<const net::Router> router = svc.Handler();
  net::Server server(net::ServerOptions{.header_timeout = std::chrono::seconds(10), .idle_timeout = {}},
                     router->AsService());
  BASE_TRY(server.ListenTCP(*listen));
  base::log::Info("verifier ready",
                  {{"id", svc.ID},
                   {"listen", *listen},
                   {"controller_flag", base::StrCat(svc.ID, "=", base::HexEncode(pki::PublicHalf(svc.Key)))}});
  signals.Wait();
  server.Shutdown(std::chrono::seconds(5));
  return base::Ok();
}

int VerifierCommand(std::span<const std::string> args) {
  auto st = verifierCmd(args);
  if (st) return 0;
  std::string line = base::StrCat("verifier: ", st.error().message(), "\n");
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace cli
