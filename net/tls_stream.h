// TLS over a socket with OpenSSL directly (no BIO pair, buffers released while idle), as an
// Asio stream. Internal to the server.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12)

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/ossl.h"
#include "net/read_hint.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kTlsChunk = 4096;  // ciphertext read size

// Received ciphertext waiting for OpenSSL. Reads go through Asio (which reads speculatively
// and keeps the descriptor registered), writes straight to the socket.
struct TlsInput {
  std::string data;
  size_t pos = 0;
  bool eof = false;
  std::vector<char> chunk;  // the buffer of the pending socket read
};

// The BIO through which OpenSSL reads a TlsInput.
BIO_METHOD* TlsInputMethod();

class TlsStream {
 public:
  using executor_type = LoopSocket::executor_type;

  TlsStream(LoopSocket sock, SSL* ssl)
      : sock_(std::move(sock)), ssl_(ssl), mu_(std::make_unique<std::mutex>()), in_(std::make_unique<TlsInput>()) {
    error_code ec;
    sock_.non_blocking(true, ec);
    BIO* rbio = BIO_new(TlsInputMethod());
    BIO_set_data(rbio, in_.get());
    BIO* wbio = BIO_new_socket(sock_.native_handle(), BIO_NOCLOSE);
    SSL_set_bio(ssl_.get(), rbio, wbio);
    SSL_set_accept_state(ssl_.get());
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_read_ahead(ssl_.get(), 1);  // one read(2) per burst instead of two per record
  }

  executor_type get_executor() { return sock_.get_executor(); }
  LoopSocket& socket() { return sock_; }
  SSL* ssl() { return ssl_.get(); }
  // Held around every OpenSSL call on this session: a writer thread may write directly
  // while the connection's strand reads.
  std::mutex& mutex() { return *mu_; }

  // With mutex() held: writes what fits now. False on a failed session.
  bool WriteNowLocked(std::string_view data, size_t* n) {
    while (*n < data.size()) {
      ERR_clear_error();
      size_t k = 0;
      int r = SSL_write_ex(ssl_.get(), data.data() + *n, data.size() - *n, &k);
      if (r == 1) {
        *n += k;
        continue;
      }
      int e = SSL_get_error(ssl_.get(), r);
      ERR_clear_error();
      // The rest goes through the strand, which retries with the same bytes.
      return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
    }
    return true;
  }

  // One step of an OpenSSL call: >0 done, 0 wait (want set), <0 error (ec set).
  int Step(int r, tcp::socket::wait_type* want, error_code* ec) {
    if (r == 1) return 1;
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      *want = tcp::socket::wait_read;
      return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      *want = tcp::socket::wait_write;
      return 0;
    }
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) *ec = asio::error::eof;
    else *ec = asio::error::connection_reset;
    return -1;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<Buffers, true>{this, buffers}, token, sock_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<Buffers, false>{this, buffers}, token, sock_);
  }

  // The handshake, as a coroutine.
  asio::awaitable<error_code> Handshake() {
    for (;;) {
      tcp::socket::wait_type want{};
      error_code ec;
      int s;
      {
        std::lock_guard l(*mu_);
        ERR_clear_error();
        s = Step(SSL_do_handshake(ssl_.get()), &want, &ec);
      }
      if (s > 0) co_return error_code{};
      if (s < 0) co_return asio::error::connection_refused;
      if (want == tcp::socket::wait_read) {
        if (in_->chunk.empty()) in_->chunk.resize(kTlsChunk);
        size_t n = co_await sock_.async_read_some(asio::buffer(in_->chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        std::lock_guard l(*mu_);
        in_->data.append(in_->chunk.data(), n);
      } else {
        co_await sock_.async_wait(want, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
      }
    }
  }

  // With no operation pending: frees the received-ciphertext buffers (OpenSSL frees its
  // own once they are empty, SSL_MODE_RELEASE_BUFFERS).
  void ReleaseBuffers() {
    std::lock_guard l(*mu_);
    std::vector<char>().swap(in_->chunk);
    if (in_->pos == in_->data.size()) {
      std::string().swap(in_->data);
      in_->pos = 0;
    }
  }

  // Sends close_notify without waiting.
  void ShutdownQuietly() {
    std::lock_guard l(*mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  template <class Buffers, bool kRead>
  struct IoOp {
    TlsStream* s;
    Buffers buffers;
    int state = 0;  // 0 first call, 1 after a wait, 2 finished early (posted), 3 socket read
    size_t done = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t got = 0) {
      if (state == 2) {
        self.complete(error_code{}, done);
        return;
      }
      if (state == 3) {
        state = 1;
        if (!ec && got < s->in_->chunk.size()) MarkDrained(s->sock_);
        std::lock_guard l(*s->mu_);
        s->in_->data.append(s->in_->chunk.data(), got);
        if (ec == asio::error::eof) {
          s->in_->eof = true;
          ec = {};
        }
      }
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
      while (it != end && asio::buffer_size(*it) == 0) ++it;
      if (it == end) {
        self.complete(error_code{}, 0);
        return;
      }
      size_t n = 0;
      tcp::socket::wait_type want{};
      error_code err;
      int st;
      {
        std::lock_guard l(*s->mu_);
        ERR_clear_error();
        int r;
        if constexpr (kRead) {
          asio::mutable_buffer b = *it;
          r = SSL_read_ex(s->ssl_.get(), b.data(), b.size(), &n);
        } else {
          asio::const_buffer b = *it;
          r = SSL_write_ex(s->ssl_.get(), b.data(), b.size(), &n);
        }
        st = s->Step(r, &want, &err);
      }
      if (st > 0) {
        if (state == 0) {  // never complete inside the initiating call
          state = 2;
          done = n;
          asio::post(s->sock_.get_executor(), std::move(self));
          return;
        }
        self.complete(error_code{}, n);
        return;
      }
      if (st < 0) {
        if (state == 0) {
          state = 1;
          auto ex = s->sock_.get_executor();
          asio::post(ex, [self = std::move(self), err]() mutable { self.complete(err, 0); });
          return;
        }
        self.complete(err, 0);
        return;
      }
      if (want == tcp::socket::wait_read) {
        state = 3;
        if (s->in_->chunk.empty()) s->in_->chunk.resize(kTlsChunk);
        s->sock_.async_read_some(asio::buffer(s->in_->chunk), std::move(self));
        return;
      }
      state = 1;
      s->sock_.async_wait(want, std::move(self));
    }
  };

  LoopSocket sock_;
  ossl::SslPtr ssl_;
  std::unique_ptr<std::mutex> mu_;
  std::unique_ptr<TlsInput> in_;
};

inline LoopSocket& Lowest(LoopSocket& s) { return s; }
inline LoopSocket& Lowest(TlsStream& s) { return s.socket(); }

}  // namespace net
