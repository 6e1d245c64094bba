/*
 * Finds the addresses under which this node's UDP socket may be reached, sends punch datagrams
 * towards a peer and serves HTTP/3, with one transport carrying all of it. Candidates puts the
 * reflector's answer from Reflexive ahead of the interface addresses that CandidateList lets
 * through. answerPunch writes that list to the relay connection and starts a background thread
 * that runs punch. Those threads are kept in punches_ under tasks_mu_ and watch closing_, so Close
 * can stop and join them before it closes the transport they send on. Probe and punch timing runs
 * on clock_.
 */
#include "relay/direct.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"
#include "relay/h3_server.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// With a resend every 300 ms, a probe that gets no reply goes out at about 0, 300, 600, 900 and
// 1200 ms before Reflexive gives up at 1500 ms.
constexpr base::Duration kProbeTotal = 1500ms;
constexpr base::Duration kProbeResend = 300ms;
constexpr base::Duration kPunchEvery = 100ms;
constexpr base::Duration kPunchFor = 4s;
constexpr base::Duration kCandsTimeout = 3s;
constexpr size_t kReplyBuffer = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields are views into s, so s must outlive them. Runs of white space count as one separator,
// and empty or blank input gives no fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string ProbeDatagram(std::string_view token) {
  // The length is spelled out because the text starts with a zero byte, at which a plain C string
  // would end: 1 + 10 for the name + 1 for the space = 12.
  return base::StrCat(std::string_view("\0ONDREL-WHO ", 12), token);
}

std::optional<std::string> ParseProbeReply(std::string_view datagram, std::string_view token) {
  auto f = Fields(datagram);
  if (f.size() != 3) return std::nullopt;
  // The zero byte is not white space, so it stays part of the first field. Comparing the token
  // drops replies meant for an earlier probe. The address itself is passed on unchecked.
  if (f[0] != std::string_view("\0ONDREL-YOU", 11) || f[1] != token) return std::nullopt;
  return std::string(f[2]);
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return base::StrCat("[", host, "]:", port);
  return base::StrCat(host, ":", port);
}

std::vector<std::string> CandidateList(const std::optional<std::string>& reflexive,
                                       const std::vector<std::string>& interface_ips, int port) {
  std::vector<std::string> out;
  // Comparing texts is enough for interface addresses, since inet_ntop below spells equal
  // addresses alike. Without NAT the reflexive address may equal an interface address and is then
  // listed once.
  auto add = [&out](std::string c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  if (reflexive) add(*reflexive);
  for (const auto& ip : interface_ips) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
      // already IPv4
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence offset 12. Other
      // IPv6 addresses and unparsable texts are skipped below.
      std::memcpy(&v4, reinterpret_cast<const uint8_t*>(&v6) + 12, 4);
    } else {
      continue;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    if (b[0] == 169 && b[1] == 254) continue;  // link-local
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, text, sizeof text);
    add(JoinHostPort(text, port));
  }
  return out;
}

base::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Err(base::StrCat("interfaces: ", std::strerror(errno)));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::shared_ptr<Direct>> NewDirect(std::shared_ptr<pki::Identity> id, int port,
                                                base::Clock* clock) {
  auto tr = BASE_TRY(UDPTransport::Open(port));
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use. The clock is held by reference and must outlive the Direct.
  return std::shared_ptr<Direct>(
      new Direct(std::move(id), std::move(tr), clock ? *clock : base::SystemClock()));
}

Direct::Direct(std::shared_ptr<pki::Identity> id, std::unique_ptr<UDPTransport> tr,
               base::Clock& clock)
    : id_(std::move(id)), tr_(std::move(tr)), clock_(clock) {}

Direct::~Direct() { (void)Close(); }

base::Status Direct::Close() {
  // The stop is requested before tasks_mu_ is taken. An answerPunch that gets the lock first has
  // its thread collected by the swap; one that gets it later sees the stop and starts none.
  // Joining happens outside the lock, so answerPunch is not held up by it.
  closing_.request_stop();
  std::vector<Task> punches;
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    punches.swap(punches_);
  }
  punches.clear();  // joins
  tr_->Close();
  return base::Ok();
}

int Direct::LocalPort() const { return tr_->LocalPort(); }

base::Result<std::string> Direct::Reflexive(std::stop_token stop, std::string_view relay_addr) {
  auto relay = BASE_TRY(ResolveUDPAddr(relay_addr, clock_, clock_.Now() + kProbeTotal, stop));
  // Replies come from the transport's shared datagram queue, and the loop below discards what does
  // not match its token, so two probes at once would eat each other's replies. The 1.5 s start
  // once the lock is held.
  std::lock_guard<std::mutex> who(whoM_);
  const base::Time end = clock_.Now() + kProbeTotal;
  uint8_t raw[8];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    return base::Err("probe: no random bytes");
  // One token serves all resends of this call, so a late reply to the first probe still counts
  // after the second went out.
  const std::string token = base::HexEncode(raw);
  const std::string probe = ProbeDatagram(token);
  while (!stop.stop_requested() && clock_.Now() < end) {
    BASE_TRY(tr_->SendTo(base::AsBytes(probe), relay));
    const base::Time window = std::min(clock_.Now() + kProbeResend, end);
    // A datagram that does not match neither ends the window nor triggers a resend; reading goes
    // on until the window closes.
    while (auto d = tr_->ReadDatagram(clock_, window, stop)) {
      std::string_view data = d->data;
      if (data.size() > kReplyBuffer) data = data.substr(0, kReplyBuffer);
      if (auto addr = ParseProbeReply(data, token)) return *addr;
    }
    if (tr_->Closed()) break;
  }
  return base::Err("relay did not reflect our address");
}

std::vector<std::string> Direct::Candidates(std::stop_token stop, std::string_view relay_addr) {
  std::optional<std::string> reflexive;
  // A failed probe or interface listing just shortens the result, which can therefore be empty.
  if (auto r = Reflexive(stop, relay_addr)) reflexive = *r;
  std::vector<std::string> ips;
  if (auto list = InterfaceAddresses()) ips = std::move(*list);
  return CandidateList(reflexive, ips, LocalPort());
}

void Direct::punch(const std::vector<std::string>& candidates, base::Duration d,
                   std::stop_token stop) {
  // Joins the caller's stop and Close into one token for resolving and sleeping. The callbacks
  // refer to wake, so they must be declared after it and be destroyed first.
  std::stop_source wake;
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  std::stop_callback on_close(closing_.get_token(), [&wake] { wake.request_stop(); });
  // Taken before resolving, so slow name lookups use up part of d instead of extending it.
  const base::Time start = clock_.Now();
  std::vector<UDPAddr> targets;
  for (const auto& c : candidates) {
    if (auto a = ResolveUDPAddr(c, clock_, start + d, wake.get_token())) targets.push_back(*a);
  }
  while (clock_.Now() - start < d) {
    for (const auto& t : targets) (void)tr_->SendTo(base::AsBytes(kPunchDatagram), t);
    if (!clock_.SleepFor(kPunchEvery, wake.get_token())) return;
  }
}

void Direct::answerPunch(std::stop_token stop, Conn& conn, std::string_view relay_addr,
                         std::string_view peer_candidates) {
  auto mine = Candidates(stop, relay_addr);
  // Set after the candidates are gathered, because the probe may take over a second; the 3 seconds
  // cover the write alone. A failed write does not prevent the punching below.
  conn.SetDeadline(clock_.Now() + kCandsTimeout);
  (void)conn.Write(base::StrCat("CANDS ", base::Join(mine, ","), "\n"));
  conn.Close();
  std::vector<std::string> peer = base::Split(peer_candidates, ',');
  std::lock_guard<std::mutex> l(tasks_mu_);
  if (closing_.stop_requested()) return;
  // Finished punch tasks are joined on the way.
  std::erase_if(punches_, [](const Task& t) { return t.done->load(); });
  // The thread and its Task share the flag, so it stays valid while the vector moves or erases
  // tasks. The thread watches its own stop token and closing_, not the stop passed to answerPunch,
  // and it uses this, so it must be joined before the Direct is destroyed.
  auto done = std::make_shared<std::atomic<bool>>(false);
  punches_.push_back(Task{done, std::jthread([this, done, peer = std::move(peer)](std::stop_token st) {
                            punch(peer, kPunchFor, st);
                            done->store(true);
                          })});
}

base::Status Direct::ServeHTTP3(std::stop_token stop, net::Handler handler) {
  return ServeHTTP3(stop, net::Service{std::move(handler), nullptr});
}

base::Status Direct::ServeHTTP3(std::stop_token stop, net::Service service) {
  net::Service wrapped;
  wrapped.body_limit = service.body_limit;
  wrapped.handler = [h = std::move(service.handler)](const net::Request& req,
                                                     net::ResponseWriter& w) {
    // Checked ahead of the handler, so a handler that refuses the peer cannot turn a health check
    // into an error.
    if (req.path == kHealthPath) {
      net::WriteNoContent(w);
      return;
    }
    h(req, w);
  };
  // The server works on this object's transport and Serve blocks, so the Direct must stay alive
  // until this returns.
  H3Server server(id_, *tr_, std::move(wrapped), H3Settings{});
  return server.Serve(stop);
}

}  // namespace relay
