// The gateway's addresses and the failover transport that tries the next address when
// one cannot be reached at all.
//
//   auto eps = velmor::OpenEndpoints(dir, {defaults.gateway});
//   eps->SetPrimary(store.Get().gateway);
//   auto chain = std::make_shared<velmor::Failover>(shared_client, eps);
//
// Only failures that show a request never reached a server are tried again elsewhere,
// so no request is sent twice to a server that may have acted on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "net/client.h"
#include "net/transport.h"

namespace velmor {

// Whether version a is newer than version b ("v0.4.0" against "0.3.9"): parts compared
// by position, a missing part counting as 0; a version with a part that is not a
// decimal integer counts as the single part -1.
bool versionNewer(std::string_view a, std::string_view b);

// The largest request body the failover keeps in memory to replay at another address.
inline constexpr size_t kMaxReplayBody = 8 * 1024 * 1024;

// Keeps, in order and without repeats, the entries that are https addresses with a host,
// no user information, no query and no path beyond "/", each as "https://" followed by
// the lower-cased host (and port).
std::vector<std::string> cleanEndpoints(const std::vector<std::string>& list);

// True when the error shows the request never reached a server: a failure to resolve
// the name, to open the connection, or to complete the TLS handshake.
bool notSent(const base::Error& e);

// The contents of endpoints.json.
struct EndpointsFile {
  std::string version;
  std::vector<std::string> urls;
  BASE_JSON_FIELDS(Field("version", &EndpointsFile::version), Field("urls", &EndpointsFile::urls));
};

// The gateway address list of a process.
class Endpoints {
 public:
  Endpoints(std::filesystem::path path, std::string version, std::vector<std::string> urls);

  // Takes the list of a release manifest whose signature verified: an empty cleaned list
  // changes nothing, nor does an offer older than the list held; otherwise the list is
  // replaced and endpoints.json written (a write failure is ignored).
  void Learn(std::string_view version, const std::vector<std::string>& urls);
  // The host (and port, as written) of the settings' gateway; an address that does not
  // parse changes nothing.
  void SetPrimary(std::string_view gateway);
  // The hosts to try for a request to host, in order; empty: no failover.
  std::vector<std::string> order(std::string_view host) const;
  // The host at which a failover request succeeded; it is tried first from now on.
  void worked(std::string_view host);

  std::string Version() const;
  std::vector<std::string> URLs() const;
  std::string Sticky() const;
  std::string Primary() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::string version_;
  std::vector<std::string> urls_;
  std::string sticky_;
  std::string primary_;
};

// Reads endpoints.json in the data folder (a missing or damaged file is ignored); when no
// clean address remains the cleaned default list stands in. Never fails.
std::shared_ptr<Endpoints> OpenEndpoints(const std::filesystem::path& dir, const std::vector<std::string>& defaults);

// The failover transport: requests for the gateway's hosts over https are tried at each
// host of order() in turn while the failure shows nothing was sent; others go straight
// through base.
class Failover : public net::Transport {
 public:
  Failover(std::shared_ptr<net::Transport> base, std::shared_ptr<Endpoints> eps);

  // How long one address may take to connect, TLS handshake included, before the next is
  // tried (within the request's own time limit).
  std::chrono::milliseconds connect_limit{std::chrono::seconds(8)};

  base::Result<net::ClientResponse> Do(const net::ClientRequest& req) override;
  base::Result<net::ClientResponse> Stream(const net::ClientRequest& req, const net::HeadCallback& on_head,
                                           const net::BodyCallback& on_body) override;

 private:
  template <class Send>
  base::Result<net::ClientResponse> Run(const net::ClientRequest& req, const Send& send);

  std::shared_ptr<net::Transport> base_;
  std::shared_ptr<Endpoints> eps_;
};

// Replaces the host (and port) of an address with host ("name", "name:port", "[v6]:port").
base::Result<std::string> WithHost(std::string_view url, std::string_view host);

}  // namespace velmor
