// The few socket calls the tests' own servers make, the same on POSIX and on
// Winsock (the Windows build's tests, run under Wine).
#ifndef EGRESS_TESTS_SOCKETS_H_
#define EGRESS_TESTS_SOCKETS_H_

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testing_support {

#ifdef _WIN32
using Socket = SOCKET;
using PollFd = WSAPOLLFD;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kShutBoth = SD_BOTH;
// Winsock wants starting once per process before the first socket.
inline void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int Poll(PollFd* fds, size_t n, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
}
inline void CloseSocket(Socket s) { closesocket(s); }
inline long Recv(Socket s, char* buf, size_t n) { return recv(s, buf, static_cast<int>(n), 0); }
inline long Send(Socket s, const char* buf, size_t n) {
  return send(s, buf, static_cast<int>(n), 0);
}
#else
using Socket = int;
using PollFd = pollfd;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kShutBoth = SHUT_RDWR;
inline void StartSockets() {}
inline int Poll(PollFd* fds, size_t n, int timeout_ms) { return poll(fds, n, timeout_ms); }
inline void CloseSocket(Socket s) { close(s); }
inline long Recv(Socket s, char* buf, size_t n) { return recv(s, buf, n, 0); }
// A peer that is gone is an error, not SIGPIPE.
inline long Send(Socket s, const char* buf, size_t n) { return send(s, buf, n, MSG_NOSIGNAL); }
#endif

}  // namespace testing_support

#endif  // EGRESS_TESTS_SOCKETS_H_
