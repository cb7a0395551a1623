// A TCP relay on loopback in front of a server of the test stack, for the
// faults the real server cannot make on request: going silent, and (for a
// MySQL server) a greeting whose offer of TLS something on the path removed.
// While stalled, nothing more goes through in either direction; the
// connections stay open, and new ones are accepted but get nothing either.
// It also keeps the bytes it relayed, for tests of what crosses the wire.
#ifndef EGRESS_TESTS_TCP_PROXY_H_
#define EGRESS_TESTS_TCP_PROXY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"

namespace testing_support {

class TcpProxy {
 public:
  // Relays every connection made to port() to 127.0.0.1:|target_port|.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void Stall() { stalled_ = true; }
  void Resume() { stalled_ = false; }
  // Stalls once the next bytes from the server have been relayed: after a
  // new connection's greeting, the client's TLS handshake goes unanswered.
  void StallAfterNextFromServer() { stall_after_next_ = true; }
  // Bytes relayed from the server to the clients so far.
  int64_t from_server() const { return from_server_; }
  // The first kKeptBytes relayed in either direction, both directions and
  // all connections mixed.
  std::string relayed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return relayed_;
  }
  static constexpr size_t kKeptBytes = 4 << 20;

  // What one connection carried, each direction on its own.
  struct Conversation {
    std::string from_client, from_server;
  };
  // Every connection relayed so far, in the order accepted; together they
  // keep the first kKeptBytes.
  std::vector<Conversation> conversations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conversations_;
  }

  // Clears the offer of TLS (CLIENT_SSL) from the MySQL greeting of every
  // connection accepted after the first |keep| (counting from the first
  // ever), as a proxy or an attacker on the path could.
  void StripTlsAfter(int keep) { strip_after_ = keep; }

 private:
  void Loop();

  const int target_port_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stall_after_next_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> from_server_{0};
  std::atomic<int> strip_after_{-1};  // -1: none stripped
  mutable std::mutex mu_;
  std::string relayed_;                      // GUARDED_BY(mu_)
  std::vector<Conversation> conversations_;  // GUARDED_BY(mu_)
  size_t conversed_ = 0;                     // GUARDED_BY(mu_): bytes in conversations_
  std::thread thread_;
};

}  // namespace testing_support

#endif  // EGRESS_TESTS_TCP_PROXY_H_
