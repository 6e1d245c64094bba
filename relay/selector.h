// Relay selection: which relay the listener parks its connections at.
//
// `Fixed` names one relay given on the command line; `Ranked` holds relays ordered by
// measured connect time and moves on after repeated dial failures; `Rank` measures them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"

namespace pki {
class Identity;
}

namespace relay {

// A relay: its identity ID (may be empty) and the host:port of its TLS port (the same
// port number serves its UDP address probe).
struct RelayInfo {
  std::string ID;
  std::string Addr;

  // Same relay: both ID and address equal.
  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;

  BASE_JSON_FIELDS(Field("id", &RelayInfo::ID), Field("addr", &RelayInfo::Addr));
};

// Names the relay to use and hears how each dial went. Called from every keeper at once.
class Selector {
 public:
  virtual ~Selector() = default;
  virtual RelayInfo Current() = 0;
  virtual void Failed(const RelayInfo& relay) = 0;
  virtual void OK(const RelayInfo& relay) = 0;
};

// One relay address with no ID; reports change nothing.
class Fixed : public Selector {
 public:
  explicit Fixed(std::string addr) : addr_(std::move(addr)) {}
  RelayInfo Current() override { return RelayInfo{"", addr_}; }
  void Failed(const RelayInfo&) override {}
  void OK(const RelayInfo&) override {}

 private:
  const std::string addr_;
};

// Relays best first; after `Threshold` consecutive failed dials at the current relay it
// moves to the next one (wrapping), logs "relay failing; switching" and calls `OnSwitch`
// outside its lock. Set `Threshold` and `OnSwitch` before the selector is shared.
class Ranked : public Selector {
 public:
  Ranked() = default;
  explicit Ranked(std::vector<RelayInfo> list, int threshold = 3)
      : Threshold(threshold), list_(std::move(list)) {}

  int Threshold = 3;
  std::function<void(const RelayInfo& from, const RelayInfo& to)> OnSwitch;

  // list[i], or the empty RelayInfo when the list is empty.
  RelayInfo Current() override;
  // Counts a failure of the current relay; reports about other relays are ignored.
  void Failed(const RelayInfo& relay) override;
  // Resets the failure count when relay is the current one.
  void OK(const RelayInfo& relay) override;
  // Replaces the list (an empty one changes nothing) and makes its first relay current,
  // unless the current relay is in it and has no failures counted: then it stays current.
  void Update(std::vector<RelayInfo> list);

  // For tests and logs: the relays in order.
  std::vector<RelayInfo> List();

 private:
  std::mutex mu_;
  std::vector<RelayInfo> list_;
  size_t i_ = 0;
  int fails_ = 0;
};

// Measures every relay at once (TCP connect plus TLS handshake with the identity's relay
// configuration for that relay's ID, at most 3 seconds, cut short by stop) and returns the
// reachable ones, fastest first.
std::vector<RelayInfo> Rank(std::stop_token stop, const pki::Identity& id,
                            const std::vector<RelayInfo>& relays);

}  // namespace relay
