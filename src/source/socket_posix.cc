/*
 * Works on the client library's descriptor with plain POSIX calls and keeps no state of its own.
 * Functions given a MYSQL handle look its descriptor up and stop at a negative one. WaitForSocket
 * hands a time-out to LastIoTimedOut through errno.
 */
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "source/socket.h"

namespace source {
namespace {

constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveCount = 6;

}  // namespace

void StartSockets() {}

void KeepAlive(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
#endif
}

bool LooksAlive(MYSQL* m) {
  struct pollfd p = {};
  p.fd = static_cast<int>(mysql_get_socket(m));
  p.events = POLLIN;
  if (p.fd < 0) return false;
  // A zero wait never blocks. Data, EOF, a socket error and a failed poll all make n non-zero,
  // hence not alive.
  int n = poll(&p, 1, 0);
  return n == 0;
}

bool LastIoTimedOut() { return errno == ETIMEDOUT; }

void ShutdownSocket(MYSQL* m) {
  const auto fd = static_cast<int>(mysql_get_socket(m));
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

int WaitForSocket(my_socket s, bool read, int timeout_ms) {
  struct pollfd p = {};
  p.fd = s;
  p.events = read ? POLLIN : POLLOUT;
  int rc;
  do {
    // Here 0 means no limit, whereas poll itself would return at once.
    rc = poll(&p, 1, timeout_ms == 0 ? -1 : timeout_ms);
  } while (rc == -1 && errno == EINTR);
  // poll sets no errno on a time-out, and LastIoTimedOut looks nowhere else.
  if (rc == 0) errno = ETIMEDOUT;
  return rc;
}

bool SocketConnected(my_socket s) {
  sockaddr_storage peer = {};
  socklen_t len = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

long PeekSocket(my_socket s, char* buf, size_t size) {
  ssize_t n;
  do {
    // Without MSG_DONTWAIT, a blocking socket with nothing waiting would hold the thread here.
    n = recv(s, buf, size, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

}  // namespace source
