/*
 * Runs an HTTP/3 server on the loop of a UDP transport. OnPacket finds the connection by its
 * connection id, or Accept makes one, and the ngtcp2 callbacks pass stream data, acknowledgements
 * and closes on to nghttp3. Dispatch runs a request's handler on a pool worker or on the loop; its
 * output comes back through Kick to OnKick, which submits the head and wakes the body reader. The
 * connection tables belong to the loop thread, so other threads reach them with Post or RunOnLoop.
 * Serve installs the sink, waits, then drains and tears down in a fixed order.
 */
#include "relay/h3_server.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "pki/cert.h"
#include "pki/identity.h"
#include "relay/h3_credentials.h"
#include "relay/h3_internal.h"
#include "relay/h3_writer.h"

namespace relay {

using h3::Credentials;
using h3::kAutoFlush;
using h3::kWriteBacklog;
using h3::Stream;
using h3::Writer;
using h3::Guard;
using h3::ReadData;
using h3::Timestamp;

namespace {

using namespace std::chrono_literals;

// Short-header packets do not carry the length of their connection id, so OnPacket has to assume
// this one. Each id the server issues must therefore be 18 bytes long; ngtcp2 asks
// GetNewConnectionID for ids as long as the first one from Accept.
constexpr size_t kCIDLen = 18;
// How long a Retry token stays good: the client answers a Retry at once.
constexpr std::chrono::nanoseconds kRetryTokenLife = std::chrono::seconds(10);
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Turns a Timestamp value back into a time point. ngtcp2 gives UINT64_MAX when no timer is set;
// cast to a signed count it would become -1, a moment long past, and the loop would wake at once,
// so it maps to the far future.
std::chrono::steady_clock::time_point FromTimestamp(ngtcp2_tstamp t) {
  if (t == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(t))));
}

void Random(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

std::string Key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The client's IP address without the port (IPv4-mapped IPv6 addresses as IPv4).
std::string SourceOf(const UDPAddr& a) {
  std::string s = a.String();
  size_t colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(0, colon);
}

bool HopByHop(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "te";
}

// Name-value storage that nghttp3 reads while a header section is submitted.
struct NVList {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<nghttp3_nv> nv;

  void Add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
  // Call this after the last Add: the entries point into the strings in fields, and a growing
  // vector moves those. The NVList must also outlive the submit call that reads the list.
  const nghttp3_nv* Build() {
    nv.clear();
    for (auto& [n, v] : fields) {
      nv.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                              n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    }
    return nv.data();
  }
};

}  // namespace

namespace {

// ---- ngtcp2 callbacks ----

void RandCb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { Random(dest, destlen); }

// Registers a fresh random id in by_cid, where OnPacket looks it up, and in the connection's own
// cids, from which Remove clears the table. The reset token is derived from reset_secret and the
// id, so it need not be stored.
int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = static_cast<h3::Conn*>(user_data);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->srv->reset_secret,
                                                   sizeof c->srv->reset_secret, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto k = Key(cid->data, cid->datalen);
  c->cids.push_back(k);
  c->srv->by_cid[k] = c;
  return 0;
}

int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = static_cast<h3::Conn*>(user_data);
  auto k = Key(cid->data, cid->datalen);
  c->srv->by_cid.erase(k);
  std::erase(c->cids, k);
  return 0;
}

int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t datalen, void* user_data, void*) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (!c->h3) return 0;
  auto n = nghttp3_conn_read_stream(c->h3, stream_id, data, datalen,
                                    (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &c->last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // n leaves out body bytes that nghttp3 passed on to its body callback. For a DATA frame with
  // 1000 bytes of body n covers just the 3-byte frame header, so only that much credit goes back
  // to the client here.
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(c->q, static_cast<uint64_t>(n));
  return 0;
}

int AckedStreamDataOffset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t datalen,
                          void* user_data, void*) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, stream_id, datalen) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                void* user_data, void*) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
  if (c->h3) {
    int rv = nghttp3_conn_close_stream(c->h3, stream_id, app_error_code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      ngtcp2_connection_close_error_set_application_error(
          &c->last_error, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  // The client's stream limit is cumulative, so each request stream that closes must raise it by
  // one. It starts at 100: after 5 closes the client may have opened 105 in all, still 100 at a
  // time. Without this the connection would take no requests after the first 100.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(c->q, stream_id))
    ngtcp2_conn_extend_max_streams_bidi(c->q, 1);
  return 0;
}

// Only the request side ends here: the handler is asked to stop, but the stream is not marked
// gone, so an answer can still go out.
int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, stream_id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The client gave up on the request.
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) it->second->stop.request_stop();
  return 0;
}

// Unlike a reset, this marks the stream gone, which also wakes a writer waiting on the stream's
// condition variable.
int StreamStopSending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, stream_id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The client no longer reads the answer.
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) it->second->MarkGone();
  return 0;
}

int ExtendMaxRemoteStreamsBidi(ngtcp2_conn*, uint64_t max_streams, void* user_data) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (c->h3) nghttp3_conn_set_max_client_streams_bidi(c->h3, max_streams);
  return 0;
}

int ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = static_cast<h3::Conn*>(user_data);
  if (c->h3 && nghttp3_conn_unblock_stream(c->h3, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int RecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user_data) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  auto* c = static_cast<h3::Conn*>(user_data);
  return c->SetupHTTP3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
  auto* c = static_cast<h3::Conn*>(user_data);
  c->srv->HandshakeEnded(c);
  return 0;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<h3::Conn*>(ref->user_data)->q; }

}  // namespace


// ---------------------------------------------------------------------------

H3Server::Impl::Impl(std::shared_ptr<pki::Identity> id_, UDPTransport& tr_, net::Service svc_,
                     H3Settings st_)
    : id(std::move(id_)), tr(tr_), svc(std::move(svc_)), st(st_),
      pool(std::make_unique<net::WorkerPool>(std::min(2, std::max(1, st.max_workers)), std::max(1, st.max_workers))) {
  Random(reset_secret, sizeof reset_secret);
  Random(token_secret, sizeof token_secret);
  kicks->srv = this;
}

H3Server::Impl::~Impl() { pool->Stop(); }

// Returns the new connection, or null when the packet is dropped or answered with a Retry. The
// cheap checks come before any TLS work, and the connection enters the tables and counters only at
// the end, so an early return leaves no entry to undo: ~Conn frees what was made so far.
h3::Conn* H3Server::Impl::Accept(std::span<const uint8_t> pkt, const UDPAddr& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
  const auto* remote = reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss);
  // A Retry token proves the client's address; a forged or stale one is dropped.
  ngtcp2_cid odcid{};
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                                         hd.version, remote, from.len, &hd.dcid,
                                         static_cast<ngtcp2_duration>(kRetryTokenLife.count()), Timestamp()) != 0)
      return nullptr;
    validated = true;
  }
  // Below retry_after open handshakes clients are taken directly; from there on they must first
  // show a Retry token, and at max_handshakes even those are dropped. With limits of 50 and 200,
  // the 51st handshake costs its client one more round trip and the 201st gets no reply.
  if (!validated && handshaking >= st.retry_after) {
    SendRetry(hd, from);
    return nullptr;
  }
  std::string source = SourceOf(from);
  if (handshaking >= st.max_handshakes) return nullptr;
  if (auto it = handshakes_by_source.find(source);
      it != handshakes_by_source.end() && it->second >= st.max_handshakes_per_source)
    return nullptr;
  auto c = std::make_unique<h3::Conn>();
  c->srv = this;
  c->local = tr.LocalAddr();
  ngtcp2_connection_close_error_default(&c->last_error);
  auto cred = Credentials(*id);
  if (!cred) {
    base::log::Warn("direct path: no tls credentials", {{"err", cred.error().message()}});
    return nullptr;
  }
  c->cred = *cred;

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = Guard<RecvStreamData, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.acked_stream_data_offset = Guard<AckedStreamDataOffset, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.stream_close = Guard<StreamClose, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.rand = RandCb;
  cb.get_new_connection_id = Guard<GetNewConnectionID, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.remove_connection_id = Guard<RemoveConnectionID, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = Guard<StreamReset, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.extend_max_remote_streams_bidi = Guard<ExtendMaxRemoteStreamsBidi, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.extend_max_stream_data = Guard<ExtendMaxStreamData, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = Guard<StreamStopSending, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_tx_key = Guard<RecvTxKey, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.handshake_completed = Guard<HandshakeCompleted, NGTCP2_ERR_CALLBACK_FAILURE>::Call;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Timestamp();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(st.handshake_timeout).count());
  settings.max_window = 6 << 20;
  settings.max_stream_window = 4 << 20;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1 << 20;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(st.idle_timeout).count());
  params.active_connection_id_limit = 7;
  params.stateless_reset_token_present = 1;
  // After a Retry the packet's destination id is the one SendRetry chose, and the client's first
  // one comes out of the token. The client compares both parameters with what it saw and ends the
  // handshake if they differ.
  if (validated) {
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }

  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret,
                                                   sizeof reset_secret, &scid) != 0)
    return nullptr;

  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&c->local.ss));
  path.local.addrlen = c->local.len;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss));
  path.remote.addrlen = from.len;
  if (ngtcp2_conn_server_new(&c->q, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, c.get()) != 0)
    return nullptr;

  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) !=
      0)
    return nullptr;
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return nullptr;
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) return nullptr;
  c->ref.get_conn = GetConn;
  c->ref.user_data = c.get();
  // CheckPeer and GetConn read this pointer. It points into the Conn, which stays at one heap
  // address for its whole life.
  gnutls_session_set_ptr(c->tls, &c->ref);
  if (gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->cred) != 0) return nullptr;
  gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c->q, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(st.keep_alive).count()));

  h3::Conn* raw = c.get();
  // The client addresses packets to the id it picked itself until it learns ours, so both must
  // lead here; otherwise a repeated first packet would start a second connection.
  for (const auto& cid : {hd.dcid, scid}) {
    auto k = Key(cid.data, cid.datalen);
    raw->cids.push_back(k);
    by_cid[k] = raw;
  }
  raw->handshaking = true;
  raw->source = std::move(source);
  handshaking++;
  handshakes_by_source[raw->source]++;
  conns.push_back(std::move(c));
  return raw;
}

// Keeps no state for the client: the token carries its first connection id and the time, and is
// bound to its address, so Accept can check it when the client returns. On failure nothing is sent
// and the client's own retransmission tries again.
void H3Server::Impl::SendRetry(const ngtcp2_pkt_hd& hd, const UDPAddr& from) {
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, token_secret, sizeof token_secret, hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss),
      from.len, &scid, &hd.dcid, Timestamp());
  if (tokenlen < 0) return;
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  if (n < 0) return;
  (void)tr.SendTo(std::span<const uint8_t>(buf, static_cast<size_t>(n)), from);
}

// The flag makes a second call do nothing, as Remove calls this also for connections whose
// handshake completed long ago. A source is erased at zero so the map holds only addresses with
// open handshakes.
void H3Server::Impl::HandshakeEnded(h3::Conn* c) {
  if (!c->handshaking) return;
  c->handshaking = false;
  handshaking--;
  auto it = handshakes_by_source.find(c->source);
  if (it != handshakes_by_source.end() && --it->second == 0) handshakes_by_source.erase(it);
}

// Cuts the connection loose from what refers to it, then frees it, so c must not be used
// afterwards. Workers may still hold its streams: a null conn makes later kicks return early, and
// MarkGone wakes waiting writers and asks handlers to stop.
void H3Server::Impl::Remove(h3::Conn* c) {
  HandshakeEnded(c);
  for (const auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  int closed = 0;
  for (auto& [id, s] : c->streams) {
    s->conn = nullptr;
    s->MarkGone();
    if (s->dispatched) closed++;
  }
  c->streams.clear();
  if (closed) {
    std::lock_guard<std::mutex> l(mu);
    // Serve's drain waits for this count, so requests cut off with the connection must be taken
    // out of it.
    open_requests -= closed;
    cv.notify_all();
  }
  conns.remove_if([c](const std::unique_ptr<h3::Conn>& p) { return p.get() == c; });
}

void H3Server::Impl::OnPacket(std::span<const uint8_t> pkt, const UDPAddr& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCIDLen) != 0) return;
  auto it = by_cid.find(Key(vc.dcid, vc.dcidlen));
  h3::Conn* c = it != by_cid.end() ? it->second : nullptr;
  if (!c) {
    if (!accepting) return;
    c = Accept(pkt, from);
    if (!c) return;
  }
  c->Read(pkt, from);
}

void H3Server::Impl::OnTick() {
  // Removal waits until the walk ends, since Remove erases from the same list.
  std::vector<h3::Conn*> dead;
  for (auto& c : conns) {
    c->HandleExpiry();
    c->Write();
    if (c->dead) dead.push_back(c.get());
  }
  for (h3::Conn* c : dead) Remove(c);
}

std::chrono::steady_clock::time_point H3Server::Impl::NextDeadline() {
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& c : conns) next = std::min(next, FromTimestamp(ngtcp2_conn_get_expiry(c->q)));
  return next;
}

void H3Server::Impl::Kick(const std::shared_ptr<Stream>& s) {
  tr.Post([this, s] { OnKick(s); });
}

void H3Server::Impl::OnKick(const std::shared_ptr<Stream>& s) {
  bool aborted, head_out, finished, flushed, has_trailers;
  int status;
  size_t pending_bytes;
  {
    // Copies the shared state in one step so that this lock is not held during the library calls
    // below. kick_pending is cleared under the same lock, so a change made after this copy can ask
    // for another kick.
    std::lock_guard<std::mutex> l(s->mu);
    s->kick_pending = false;
    aborted = s->aborted;
    head_out = s->head_out;
    finished = s->finished;
    flushed = s->flushed;
    status = s->status == 0 ? 200 : s->status;
    has_trailers = finished && !s->trailers.empty();
    pending_bytes = s->pending_bytes;
  }
  h3::Conn* c = s->conn;
  if (!c || !c->h3 || c->dead) return;
  if (aborted) {
    ngtcp2_conn_shutdown_stream(c->q, s->id, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  if (!s->submitted && head_out) {
    NVList nv;
    nv.Add(":status", std::to_string(status));
    bool has_length = false;
    for (const auto& [name, value] : s->header.fields()) {
      std::string lower = base::ToLower(name);
      if (HopByHop(lower)) continue;
      if (lower == "content-length") has_length = true;
      nv.Add(std::move(lower), value);
    }
    // These answers have no body by definition. They are submitted without a reader, so nghttp3
    // ends the stream after the head, and eof keeps the resume below away from them.
    bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200) ||
                    s->req.method == "HEAD";
    // The length is known only when the handler finished before anything was sent, as the whole
    // body is then in pending: a handler that wrote 12 bytes and returned gets a content-length of
    // 12. A flushed answer gets none added, and the end of the stream marks its end.
    if (!flushed && finished && !has_length && !bodyless)
      nv.Add("content-length", std::to_string(pending_bytes));
    nghttp3_data_reader dr{Guard<ReadData, NGHTTP3_ERR_CALLBACK_FAILURE>::Call};
    const nghttp3_nv* list = nv.Build();
    if (nghttp3_conn_submit_response(c->h3, s->id, list, nv.nv.size(), bodyless ? nullptr : &dr) !=
        0) {
      ngtcp2_conn_shutdown_stream(c->q, s->id, NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    s->submitted = true;
    if (bodyless) s->eof = true;
  }
  if (!s->submitted) return;
  if (finished && has_trailers && !s->trailers_sent) {
    NVList nv;
    for (const auto& [name, value] : s->trailers.fields()) nv.Add(base::ToLower(name), value);
    const nghttp3_nv* list = nv.Build();
    nghttp3_conn_submit_trailers(c->h3, s->id, list, nv.nv.size());
    s->trailers_sent = true;
  }
  // nghttp3 stops asking a reader that had nothing to give; new chunks or the end of the body need
  // this call to be fetched.
  if (!s->eof) nghttp3_conn_resume_stream(c->h3, s->id);
}

void H3Server::Impl::Dispatch(std::shared_ptr<Stream> s, net::Handler h) {
  s->dispatched = true;
  {
    std::lock_guard<std::mutex> l(mu);
    open_requests++;
  }
  // A handler the service marks as never blocking (a health check: a short answer, no
  // flush) is answered here on the loop, so it never waits behind busy workers.
  if (svc.run_inline && svc.run_inline(s->req)) {
    Writer w(s);
    try {
      h(s->req, w);
    } catch (...) {
      w.Abort();
    }
    if (!w.parked()) w.Finish();
    return;
  }
  // Back-pressure: past the workers and the waiting room, or past the connection's share,
  // the request is refused at once, here on the loop (the short reply never blocks),
  // instead of queueing without bound.
  std::shared_ptr<std::atomic<int>> conn_busy = s->conn ? s->conn->busy : nullptr;
  // Without a setting one connection may use a quarter of the workers, and at least one: 16
  // workers give 4, and 2 give 0, raised to 1.
  const int per_conn =
      st.max_busy_per_connection > 0 ? st.max_busy_per_connection : std::max(1, st.max_workers / 4);
  // With 8 workers and 16 waiting, the 25th unfinished handler is refused. Only the loop raises
  // these counters and workers only lower them, so nothing can push them over the limit between
  // this check and the increments.
  if (busy.load() >= std::max(1, st.max_workers) + std::max(0, st.max_waiting) ||
      (conn_busy && conn_busy->load() >= per_conn)) {
    Writer w(s);
    net::WriteError(w, 503, "server busy");
    w.Finish();
    return;
  }
  // Counted before the job is queued, so waiting requests take a place too. The counts drop when
  // the handler returns, so a parked answer holds no place.
  busy++;
  if (conn_busy) ++*conn_busy;
  pool->Submit([this, s, h = std::move(h), conn_busy] {
    {
      Writer w(s);
      try {
        h(s->req, w);
      } catch (...) {
        // A handler that throws leaves a cut-off answer.
        w.Abort();
      }
      if (!w.parked()) w.Finish();
    }
    if (conn_busy) --*conn_busy;
    busy--;
  });
}

void H3Server::Impl::RunOnLoop(std::function<void()> fn) {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  tr.Post([&] {
    try {
      fn();
    } catch (...) {
    }
    // The waiter can leave only after this lock is released, so done_cv still exists when it is
    // notified. An exception from fn is dropped above so that done is set in any case.
    std::lock_guard<std::mutex> l(m);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  while (!done) {
    // The loop may end with the job still queued, and then nobody would signal; hence the short
    // waits and this check.
    if (tr.LoopDone()) {
      l.unlock();
      fn();
      return;
    }
    done_cv.wait_for(l, 50ms);
  }
}

// Blocks until a stop request or until the transport closes, then shuts down. It serves once per
// object: accepting and kicks->srv are not set back, and the pool is stopped.
base::Status H3Server::Impl::Serve(std::stop_token stop) {
  if (auto cred = Credentials(*id); !cred) {
    return base::Err(base::StrCat("http3: ", cred.error().message()));
  } else {
    gnutls_certificate_free_credentials(*cred);
  }
  if (tr.Closed()) return base::Err("http3: direct path closed");
  tr.SetSink(this);
  // The pool grows when every worker is busy and work waits; this looks every few ms.
  std::jthread watch([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv_watch;
    std::unique_lock<std::mutex> l(m);
    while (!st.stop_requested()) {
      cv_watch.wait_for(l, st, net::WorkerPool::kGrowAfter, [] { return false; });
      pool->Check();
    }
  });
  {
    // A stop request ends the wait at once; a closed transport signals nothing here and is noticed
    // within about 100 ms.
    std::mutex m;
    std::condition_variable_any wait;
    std::unique_lock<std::mutex> l(m);
    while (!stop.stop_requested() && !tr.Closed()) wait.wait_for(l, stop, 100ms, [] { return false; });
  }
  // Read before the teardown, so a transport that closes while a requested stop drains does not
  // turn the result into an error.
  const bool stopped = stop.stop_requested();
  // No new connections; ask clients to open no new requests.
  RunOnLoop([this] {
    accepting = false;
    for (auto& c : conns) {
      if (!c->h3) continue;
      // The notice warns clients that the end is near, and the shutdown then sets the actual
      // limit; requests already open go on.
      nghttp3_conn_submit_shutdown_notice(c->h3);
      nghttp3_conn_shutdown(c->h3);
    }
    OnTick();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, st.drain, [&] { return open_requests <= 0 || tr.Closed(); });
  }
  // Remove shortens the list, so taking the front each time ends the loop. It also wakes waiting
  // writers and asks running handlers to stop, which lets pool->Stop finish below.
  RunOnLoop([this] {
    while (!conns.empty()) {
      h3::Conn* c = conns.front().get();
      ngtcp2_connection_close_error_set_application_error(&c->last_error, NGHTTP3_H3_NO_ERROR,
                                                          nullptr, 0);
      c->SendClose();
      Remove(c);
    }
  });
  {
    std::lock_guard<std::mutex> l(kicks->mu);
    kicks->srv = nullptr;
  }
  // Wake-ups posted before the cut run before the sink goes.
  tr.SetSink(nullptr);
  // The watcher uses the pool, so it ends first.
  watch.request_stop();
  watch.join();
  pool->Stop();
  if (stopped) return base::Ok();
  return base::Err("http3: direct path closed");
}

H3Server::H3Server(std::shared_ptr<pki::Identity> id, UDPTransport& tr, net::Service service,
                   H3Settings settings)
    : impl_(std::make_unique<Impl>(std::move(id), tr, std::move(service), settings)) {}

H3Server::~H3Server() = default;

base::Status H3Server::Serve(std::stop_token stop) { return impl_->Serve(stop); }

}  // namespace relay
