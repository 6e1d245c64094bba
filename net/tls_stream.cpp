/*
 * Feeds OpenSSL ciphertext from memory instead of the socket. TlsStream appends what Asio received
 * to a TlsInput, and the next SSL call drains it through the read callback here. An empty buffer
 * asks for a retry, so the SSL call returns and the stream can start another socket read.
 */
#include "net/tls_stream.h"

#include <algorithm>

namespace net {

namespace {

int TlsInputRead(BIO* b, char* out, size_t n, size_t* got) {
  auto* in = static_cast<TlsInput*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  size_t avail = in->data.size() - in->pos;
  if (avail == 0) {
    // Zero with no retry flag means end of stream to OpenSSL.
    if (!in->eof) BIO_set_retry_read(b);
    return 0;
  }
  size_t k = std::min(n, avail);
  memcpy(out, in->data.data() + in->pos, k);
  in->pos += k;
  if (in->pos == in->data.size()) {
    in->data.clear();
    in->pos = 0;
  }
  *got = k;
  return 1;
}

long TlsInputCtrl(BIO* b, int cmd, long, void*) {
  auto* in = static_cast<TlsInput*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return in ? static_cast<long>(in->data.size() - in->pos) : 0;
    case BIO_CTRL_EOF:
      return in && in->eof && in->pos == in->data.size();
    default:
      return 0;
  }
}

}  // namespace

BIO_METHOD* TlsInputMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net tls input");
    BIO_meth_set_read_ex(bm, &TlsInputRead);
    BIO_meth_set_ctrl(bm, &TlsInputCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

}  // namespace net
