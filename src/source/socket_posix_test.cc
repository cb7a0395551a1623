// The POSIX half of the connection's socket: keep-alive as the system
// reports it on the socket the pool connects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "source/pool.h"
#include "testing.h"

namespace source {
namespace {

using testing_support::MySQL8Connection;
using testing_support::StackSetting;

std::shared_ptr<Pool> OpenPool() {
  std::shared_ptr<Pool> pool;
  base::Error err = Pool::Open(MySQL8Connection(""), &pool);
  EXPECT_TRUE(err.ok()) << err.message();
  return pool;
}

// The sockets of this process connected to |port| on loopback.
std::vector<int> SocketsTo(int port) {
  std::vector<int> fds;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

TEST(Pool, ConnectionsKeepAlive) {
  auto pool = OpenPool();
  const int port = std::stoi(StackSetting("EGRESS_TEST_MYSQL_PORT"));
  std::vector<int> before = SocketsTo(port);
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  std::vector<int> after = SocketsTo(port);
  ASSERT_EQ(after.size(), before.size() + 1);
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  for (int fd : after) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  }
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 60);
}

}  // namespace
}  // namespace source
