/*
 * Serves CONNECT requests on a loopback port, with one thread accepting and one more for each
 * client. Accept passes a new socket to Serve, which reads the request head, records the target,
 * connects to the routed address and then stays in Relay or RelayTLS until the tunnel ends. The
 * threads share targets_ and tunnels_ under mu_, while the routes are const and read without it.
 * The destructor stops the acceptor first and then waits for the tunnels still running.
 */
#include "connect_proxy.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sockets.h"

namespace testing_support {
namespace {

// Send may take only part of the data, so the loop goes on from where it stopped. On false, some
// of the bytes may already have gone out.
bool WriteAll(Socket fd, const char* data, size_t n) {
  while (n > 0) {
    long w = Send(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Socket Dial(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return kNoSocket;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  struct addrinfo hints = {}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNoSocket;
  Socket fd = kNoSocket;
  // Tries the resolved addresses in turn until one connects. A socket that fails is closed and fd
  // reset, which is what keeps the loop going and makes the result kNoSocket when none connects.
  for (struct addrinfo* a = found; a && fd == kNoSocket; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd != kNoSocket && connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      CloseSocket(fd);
      fd = kNoSocket;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Copies bytes both ways until either side closes.
void Relay(Socket a, Socket b) {
  char buf[16384];
  for (;;) {
    PollFd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (Poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count as readable so that Recv can report them and end the relay;
      // skipped, they would make Poll return at once again and again.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      long n = Recv(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

// Ends TLS on |client| and copies the plain bytes to and from |upstream|.
// Requests and answers take turns, so one thread serves both ways.
void RelayTLS(Socket client, Socket upstream, const std::string& cert, const std::string& key) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), static_cast<int>(client));
  if (SSL_accept(ssl.get()) != 1) return;
  char buf[16384];
  for (;;) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
    // while some are pending could wait for data that is already here.
    if (SSL_pending(ssl.get()) == 0) {
      PollFd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (Poll(fds, 2, 30000) <= 0) break;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        long n = Recv(upstream, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl.get(), buf, static_cast<int>(n)) != n) break;
      }
      // With nothing from the client, SSL_read would block and hold up further answers from
      // upstream.
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0 || !WriteAll(upstream, buf, static_cast<size_t>(n))) break;
  }
  SSL_shutdown(ssl.get());
}

}  // namespace

ConnectProxy::ConnectProxy(std::map<std::string, Route> routes, std::string cert_file,
                           std::string key_file)
    : routes_(std::move(routes)), cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {
  StartSockets();
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  // The port stays 0, so the system picks a free one; getsockname then reads it back for port_.
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ConnectProxy::~ConnectProxy() {
  // Set before the shutdown, which wakes the blocked accept, so that the loop finds the flag and
  // ends. The listener is closed only after the join, when no thread uses it any more.
  stopping_ = true;
  shutdown(listener_, kShutBoth);
  acceptor_.join();
  CloseSocket(listener_);
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out so that they can be joined without mu_: Serve takes that lock to
    // record its target, and joining under it could deadlock.
    tunnels.swap(tunnels_);
  }
  for (std::thread& t : tunnels) t.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void ConnectProxy::Accept() {
  while (!stopping_) {
    Socket client = accept(listener_, nullptr, nullptr);
    if (client == kNoSocket) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The client is captured by value, and its thread closes it on every way out of Serve.
    // Finished threads stay in tunnels_ until the destructor joins them.
    tunnels_.emplace_back([this, client] {
      Serve(client);
      CloseSocket(client);
    });
  }
}

void ConnectProxy::Serve(Socket client) {
  // The request head, read byte by byte so that nothing after it is taken.
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (Recv(client, &c, 1) != 1) return;
    head += c;
  }
  if (head.rfind("CONNECT ", 0) != 0) {
    const char kRefusal[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    WriteAll(client, kRefusal, sizeof kRefusal - 1);
    return;
  }
  // "CONNECT " is 8 characters long. For "CONNECT host:443 HTTP/1.1" the next space is at 16, so
  // 16 - 8 = 8 characters are taken: "host:443".
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before dialling, so targets that cannot be reached are listed too.
    targets_.push_back(target);
  }
  Route route{target, false};
  if (auto it = routes_.find(target); it != routes_.end()) route = it->second;
  Socket upstream = Dial(route.address);
  if (upstream == kNoSocket) {
    const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    WriteAll(client, kBadGateway, sizeof kBadGateway - 1);
    return;
  }
  const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Sent only once upstream is connected, since a failure could not be answered with 502 after a
  // 200.
  if (WriteAll(client, kEstablished, sizeof kEstablished - 1)) {
    if (route.end_tls) {
      RelayTLS(client, upstream, cert_file_, key_file_);
    } else {
      Relay(client, upstream);
    }
  }
  CloseSocket(upstream);
}

}  // namespace testing_support
