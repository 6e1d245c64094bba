/*
 * Flips the reactor's per-descriptor flag that decides whether the next read tries a receive
 * before it waits. Each explicit instantiation of Take defines the Get overload for one tag, which
 * returns a pointer to a private Asio member. ReactorStateOf goes from the socket to its
 * descriptor state, and the two public functions write the flag there. With a Boost other than
 * 1.74, or without epoll, both functions are empty.
 */
#include "net/read_hint.h"

#include <boost/version.hpp>

#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_DISABLE_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>

namespace net {
namespace {

using TcpSocket = boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using ReactorState = boost::asio::detail::epoll_reactor::descriptor_state;
using ReactorMutex = boost::asio::detail::conditionally_enabled_mutex;
using SocketImpl = boost::asio::detail::io_object_impl<boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>,
                                                       boost::asio::io_context::executor_type>;

// Pointers to the members Asio keeps private, taken by explicit instantiation (where
// access is not checked).
struct ImplTag {
  using type = SocketImpl TcpSocket::*;
  friend type Get(ImplTag);
};
struct MutexTag {
  using type = ReactorMutex ReactorState::*;
  friend type Get(MutexTag);
};
struct TryTag {
  using type = bool (ReactorState::*)[boost::asio::detail::epoll_reactor::max_ops];
  friend type Get(TryTag);
};
template <class Tag, typename Tag::type M>
struct Take {
  // Being a friend defined in the class body, this is found by argument-dependent lookup on the
  // tag.
  friend typename Tag::type Get(Tag) { return M; }
};
template struct Take<ImplTag, &TcpSocket::impl_>;
template struct Take<MutexTag, &ReactorState::mutex_>;
template struct Take<TryTag, &ReactorState::try_speculative_>;

inline ReactorState* ReactorStateOf(TcpSocket& s) { return (s.*Get(ImplTag{})).get_implementation().reactor_data_; }

}  // namespace

void MarkDrained(LoopSocket& s) {
  ReactorState* st = ReactorStateOf(s);
  // Without a descriptor state there is no flag to change.
  if (!st) return;
  // The reactor uses these flags under the same mutex.
  ReactorMutex::scoped_lock l(st->*Get(MutexTag{}));
  (st->*Get(TryTag{}))[boost::asio::detail::epoll_reactor::read_op] = false;
}

void MarkUnread(LoopSocket& s) {
  ReactorState* st = ReactorStateOf(s);
  if (!st) return;
  ReactorMutex::scoped_lock l(st->*Get(MutexTag{}));
  (st->*Get(TryTag{}))[boost::asio::detail::epoll_reactor::read_op] = true;
}

}  // namespace net
#else
namespace net {
// Another Boost or reactor: reads keep trying the socket first.
void MarkDrained(LoopSocket&) {}
void MarkUnread(LoopSocket&) {}
}  // namespace net
#endif
