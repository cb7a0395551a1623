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
  int n = poll(&p, 1, 0);
  return n == 0;
}

bool LastIoTimedOut() { return errno == ETIMEDOUT; }

void ShutdownSocket(MYSQL* m) {
  const auto fd = static_cast<int>(mysql_get_socket(m));
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace source
