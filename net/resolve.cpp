/*
 * Runs a blocking lookup on a detached thread while the caller sleeps until the result, the
 * deadline or a stop. Resolve tries the host as a numeric address, then takes one of a limited
 * number of slots and starts the thread. The thread stores its result in a shared Lookup before it
 * wakes the caller, which reads it under the same mutex. The slot belongs to the thread, not the
 * caller, so an abandoned lookup holds it until it ends.
 */
#include "net/resolve.h"

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/strings.h"

namespace net {

namespace {

base::Result<std::vector<ResolvedAddr>> GetAddrInfo(const std::string& host, uint16_t port, int socktype,
                                                    int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | flags;
  // A null host with AI_PASSIVE yields the wildcard address, fit for bind.
  if (host.empty()) hints.ai_flags |= AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res) return base::Err(rc == 0 ? std::string("no address") : std::string(::gai_strerror(rc)));
  std::vector<ResolvedAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Keeps the copy below within the fixed-size storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddr a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Err("no address");
  return out;
}

std::mutex lookup_mu;
LookupFunc lookup_override;

// Returns a copy, so the lock is not held during a lookup and a later replacement leaves running
// ones alone.
LookupFunc CurrentLookup() {
  std::lock_guard l(lookup_mu);
  if (lookup_override) return lookup_override;
  return [](const std::string& host, uint16_t port, int socktype) { return GetAddrInfo(host, port, socktype, 0); };
}

std::atomic<size_t> lookups{0};

// What a lookup thread and its caller share; the thread may outlive the caller.
struct Lookup {
  std::mutex mu;
  bool done = false;
  base::Result<std::vector<ResolvedAddr>> result = base::Err("no address");
  std::stop_source wake;
};

}  // namespace

LookupFunc SetLookupForTesting(LookupFunc f) {
  std::lock_guard l(lookup_mu);
  auto old = std::move(lookup_override);
  lookup_override = std::move(f);
  return old;
}

base::Result<std::vector<ResolvedAddr>> Resolve(std::string_view host_view, uint16_t port, int socktype,
                                                base::Clock& clock, base::Time deadline,
                                                std::stop_token stop) {
  std::string host(host_view);
  auto fail = [&](std::string_view why) { return base::Err(base::StrCat("lookup ", host, ": ", why)); };
  // An address, not a name: nothing to wait for.
  if (auto numeric = GetAddrInfo(host, port, socktype, AI_NUMERICHOST)) return numeric;
  if (stop.stop_requested()) return fail("use of closed network connection");
  // Adding before checking keeps two callers from both taking the last slot. With 64 running,
  // fetch_add returns 64 and this caller takes its count back.
  if (lookups.fetch_add(1) >= kMaxLookups) {
    lookups.fetch_sub(1);
    return fail("too many lookups in progress");
  }
  auto shared = std::make_shared<Lookup>();
  try {
    std::thread([shared, host, port, socktype, lookup = CurrentLookup()] {
      base::Result<std::vector<ResolvedAddr>> r = base::Err("no address");
      // An exception that left the thread's function would end the process.
      try {
        r = lookup(host, port, socktype);
      } catch (const std::exception& e) {
        r = base::Err(e.what());
      }
      {
        std::lock_guard l(shared->mu);
        shared->result = std::move(r);
        shared->done = true;
      }
      shared->wake.request_stop();
      lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so the slot must be given back here.
    lookups.fetch_sub(1);
    return fail(e.what());
  }
  {
    // The caller's stop ends the same sleep as a result does; if it was already requested, the
    // callback runs at once.
    std::stop_callback on_stop(stop, [shared] { shared->wake.request_stop(); });
    clock.SleepUntil(deadline, shared->wake.get_token());
  }
  std::lock_guard l(shared->mu);
  // A finished result wins over a stop or deadline that came meanwhile.
  if (shared->done) {
    if (!shared->result) return fail(shared->result.error().message());
    return std::move(shared->result);
  }
  if (stop.stop_requested()) return fail("use of closed network connection");
  return fail("i/o timeout");
}

}  // namespace net
