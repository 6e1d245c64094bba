// Spares the receive that finds nothing. Asio tries every read at once before waiting for
// the socket, which after a request that came whole is a recv(2) returning EAGAIN each
// time. A read that returned less than asked for left the socket empty, so the next read
// can wait for readiness straight away: the reactor sets its "try first" mark again by
// itself when the socket reports new bytes. Internal to net/.
//
// Asio offers no way to say this (its wait for readability re-arms epoll each time, a
// system call as well), so this sets the reactor's per-descriptor mark of the one Boost
// version we build with (Debian 12); elsewhere it does nothing and reads stay as they were.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net {

// A socket bound to one io_context's executor rather than a polymorphic one: the socket
// and every operation pending on it are smaller (an idle connection holds both).
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// In the completion handler of a socket read that got fewer bytes than asked for: the
// socket was empty, so the next read waits for readiness without a receive first.
//
// The socket's io_context must run on one thread, and this must be called in the read's
// own completion handler, not in something it posts: then the completion runs before the
// reactor handles any event reported after that receive (the loop runs its queue in
// order), and such an event sets the mark again. Called later, it could clear the mark
// an event had already set and the read would wait for bytes that have come.
void MarkDrained(LoopSocket& s);

// Undoes MarkDrained: the next read tries the socket first. For a read whose result must
// not be missed (the end of the connection, which may have come with the last bytes read,
// raises no new readiness event). Loop thread only.
void MarkUnread(LoopSocket& s);

}  // namespace net
