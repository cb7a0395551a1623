// Winsock's headers come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <mysql.h>

#include <cerrno>
#include <mutex>

#include "source/socket.h"

namespace source {
namespace {

constexpr ULONG kKeepAliveIdleMs = 60 * 1000;
constexpr ULONG kKeepAliveIntervalMs = 10 * 1000;
// Windows 10 1703 and later take the count; before, it is fixed at 10.
constexpr DWORD kKeepAliveCount = 6;
constexpr int kTcpKeepCount = 16;  // TCP_KEEPCNT of ws2ipdef.h, missing from older headers

SOCKET SocketOf(MYSQL* m) { return static_cast<SOCKET>(mysql_get_socket(m)); }

}  // namespace

void StartSockets() {
  static std::once_flag once;
  // Never cleaned up: the sockets live until the process ends. The client
  // library and libcurl start Winsock too; the starts are counted.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void KeepAlive(MYSQL* m) {
  SOCKET s = SocketOf(m);
  if (s == INVALID_SOCKET) return;
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive values = {1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&kKeepAliveCount),
             sizeof kKeepAliveCount);
}

bool LooksAlive(MYSQL* m) {
  WSAPOLLFD p = {};
  p.fd = SocketOf(m);
  p.events = POLLRDNORM;
  if (p.fd == INVALID_SOCKET) return false;
  return WSAPoll(&p, 1, 0) == 0;
}

// The client library reads a blocking socket with a receive time-out, which
// fails with Winsock's error alone; its own waits set errno.
bool LastIoTimedOut() { return WSAGetLastError() == WSAETIMEDOUT || errno == ETIMEDOUT; }

void ShutdownSocket(MYSQL* m) {
  SOCKET s = SocketOf(m);
  if (s == INVALID_SOCKET) return;
  shutdown(s, SD_BOTH);
  // A blocking receive already waiting is not always woken by the shutdown
  // on Windows; cancelling the socket's pending I/O ends it with an error.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// As the library's own wait on Windows: select, a time-out reported as a
// failure, and a failed connect seen among the exceptions.
int WaitForSocket(my_socket s, bool read, int timeout_ms) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int rc = select(0, read ? &ready : nullptr, read ? nullptr : &ready, &failed,
                  timeout_ms >= 0 ? &tv : nullptr);
  if (rc == SOCKET_ERROR) {
    errno = WSAGetLastError();
  } else if (rc == 0) {
    rc = SOCKET_ERROR;
    WSASetLastError(WSAETIMEDOUT);
    errno = ETIMEDOUT;
  } else if (FD_ISSET(s, &failed)) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != SOCKET_ERROR) {
      WSASetLastError(err);
      errno = err;
    }
    rc = SOCKET_ERROR;
  }
  return rc;
}

bool SocketConnected(my_socket s) {
  sockaddr_storage peer = {};
  int len = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

long PeekSocket(my_socket s, char* buf, size_t size) {
  return recv(s, buf, static_cast<int>(size), MSG_PEEK);
}

}  // namespace source
