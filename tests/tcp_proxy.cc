#include "tcp_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sockets.h"

namespace testing_support {
namespace {

Socket ConnectTo(int port) {
  Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseSocket(fd);
    return kNoSocket;
  }
  return fd;
}

// Writes all of |data|; false when the peer is gone.
bool WriteAll(Socket fd, const char* data, size_t size) {
  while (size > 0) {
    long n = Send(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A MySQL greeting (protocol 10) is, after the packet's 4-byte header: the
// protocol version, the server's version up to a NUL, the connection id (4
// bytes), 8 bytes of scramble, a filler byte, then the lower two bytes of
// the capability flags, least significant first; CLIENT_SSL is 0x0800.
void ClearTlsOffer(char* packet, size_t size) {
  if (size < 6 || packet[4] != 10) return;
  const void* nul = std::memchr(packet + 5, 0, size - 5);
  if (nul == nullptr) return;
  const size_t flags = static_cast<size_t>(static_cast<const char*>(nul) - packet) + 1 + 4 + 8 + 1;
  if (flags + 2 <= size) packet[flags + 1] = static_cast<char>(packet[flags + 1] & ~0x08);
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  StartSockets();
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 128) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  thread_.join();
  CloseSocket(listener_);
}

// One thread serves every connection; a short poll period lets it notice
// Stall, Resume and the destructor.
void TcpProxy::Loop() {
  struct Pair {
    Socket client, server;
    size_t index;  // in conversations_
    bool strip;    // the greeting's offer of TLS is to be removed
    bool greeted;  // the server's first bytes have gone through
  };
  std::vector<Pair> pairs;
  std::vector<char> buf(1 << 16);
  while (!stop_) {
    const bool relaying = !stalled_;
    std::vector<PollFd> fds = {{listener_, POLLIN, 0}};
    if (relaying) {
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (Poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      Socket client = accept(listener_, nullptr, nullptr);
      if (client != kNoSocket) {
        Socket server = ConnectTo(target_port_);
        if (server == kNoSocket) {
          CloseSocket(client);
        } else {
          std::lock_guard<std::mutex> lock(mu_);
          const size_t index = conversations_.size();
          const int strip_after = strip_after_;
          conversations_.emplace_back();
          pairs.push_back({client, server, index,
                           strip_after >= 0 && index >= static_cast<size_t>(strip_after), false});
        }
      }
    }
    if (!relaying) continue;
    std::vector<Pair> open;
    for (size_t i = 0; i < pairs.size() && 1 + 2 * i < fds.size(); ++i) {
      Pair& p = pairs[i];
      bool alive = true;
      for (int side = 0; side < 2 && alive; ++side) {
        const PollFd& f = fds[1 + 2 * i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Socket from = side == 0 ? p.client : p.server;
        Socket to = side == 0 ? p.server : p.client;
        long n = Recv(from, buf.data(), buf.size());
        // The greeting comes whole in the server's first write.
        if (n > 0 && side == 1 && !p.greeted) {
          p.greeted = true;
          if (p.strip) ClearTlsOffer(buf.data(), static_cast<size_t>(n));
        }
        // Kept before they are passed on: the peer may act on them, and the
        // test read the conversations, before this thread runs again.
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          size_t keep = std::min(static_cast<size_t>(n), kKeptBytes - relayed_.size());
          relayed_.append(buf.data(), keep);
          keep = std::min(static_cast<size_t>(n), kKeptBytes - conversed_);
          Conversation& c = conversations_[p.index];
          (side == 0 ? c.from_client : c.from_server).append(buf.data(), keep);
          conversed_ += keep;
        }
        alive = n > 0 && WriteAll(to, buf.data(), static_cast<size_t>(n));
        if (alive && side == 1) {
          from_server_ += n;
          if (stall_after_next_.exchange(false)) stalled_ = true;
        }
      }
      if (alive) {
        open.push_back(p);
      } else {
        CloseSocket(p.client);
        CloseSocket(p.server);
      }
    }
    // Pairs accepted during this round were not polled yet.
    for (size_t i = (fds.size() - 1) / 2; i < pairs.size(); ++i) open.push_back(pairs[i]);
    pairs.swap(open);
  }
  for (const Pair& p : pairs) {
    CloseSocket(p.client);
    CloseSocket(p.server);
  }
}

}  // namespace testing_support
