// The listening socket of the benchmark's servers (s3sink, link_emulator).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

// Listens on HOST:PORT (port 0: one the system picks) and, when |port_file|
// is not empty, writes the port there, through a rename so that a reader never
// sees half of it. |flags| go to socket(2) (SOCK_NONBLOCK, say). Returns the
// socket, or -1 after telling stderr why, prefixed with |name|.
inline int Listen(const char* name, const std::string& host, int port,
                  const std::string& port_file, int flags = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "%s: bad address %s\n", name, host.c_str());
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 512) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", name, host.c_str(), port,
                 std::strerror(errno));
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), port_file.c_str()) != 0) {
      std::perror(port_file.c_str());
      close(fd);
      return -1;
    }
  }
  std::fprintf(stderr, "%s: listening on %s:%d\n", name, host.c_str(), port);
  return fd;
}

}  // namespace bench
