// A small HTTPS proxy for tests, of the kind a customer's site puts between
// egress and the internet: it takes "CONNECT host:port" requests and tunnels
// the connection, and it records every target it was asked for.
//
// A target is tunnelled to the address a route gives, else to the target
// itself. A route may also end TLS at the proxy, with a certificate of the
// test CA, and pass the plain bytes on: that puts a plain-HTTP service (the
// test stack's S3) behind an https name.
#ifndef EGRESS_TESTS_CONNECT_PROXY_H_
#define EGRESS_TESTS_CONNECT_PROXY_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"

namespace testing_support {

class ConnectProxy {
 public:
  struct Route {
    std::string address;  // host:port
    bool end_tls = false;
  };

  // Listens on 127.0.0.1, on a port of its own. |cert_file| and |key_file|
  // (PEM) serve the routes that end TLS.
  ConnectProxy(std::map<std::string, Route> routes, std::string cert_file = "",
               std::string key_file = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", as HTTPS_PROXY takes it.
  std::string url() const;
  // Every CONNECT target so far, in the order asked.
  std::vector<std::string> targets() const;

 private:
  void Accept();
  void Serve(Socket client);

  const std::map<std::string, Route> routes_;
  const std::string cert_file_, key_file_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // GUARDED_BY(mu_)
  std::vector<std::thread> tunnels_;  // GUARDED_BY(mu_)
};

}  // namespace testing_support

#endif  // EGRESS_TESTS_CONNECT_PROXY_H_
