// link_emulator: a TCP proxy that makes a loopback connection look like a
// long-distance link, so that uploads can be measured as a customer's site
// would see them (bench/run.sh --wan).
//
//   link_emulator --upstream HOST:PORT [--port N] [--host ADDR] [--port-file FILE]
//                 [--rtt-ms MS] [--mbit RATE] [--window BYTES] [--queue-ms MS]
//                 [--stats FILE] [--log FILE] [--stall-s SECONDS]
//                 [--freeze-after BYTES [--freeze-s SECONDS]]
//
// The link, in each direction alike (the two directions are independent, as
// on a full-duplex line):
//   - one bottleneck shared by every connection: bytes leave it at RATE
//     (megabits per second, default 200) in the order they were taken in;
//   - its buffer holds QUEUE ms of data (default one round trip, at least
//     5 ms); while it is full no connection is read, so the senders' own
//     socket buffers fill and they wait, as behind a router that drops;
//   - a byte reaches the other side RTT/2 after it left the bottleneck, and
//     its acknowledgement comes back RTT/2 after the receiver took it;
//   - at most WINDOW bytes (default 4 MiB) of a connection and direction are
//     unacknowledged, so one stream moves at most WINDOW / RTT;
//   - a new connection carries data one round trip after it was opened (the
//     TCP handshake); TLS and HTTP round trips come on top by themselves.
// Connections are read in turn, a chunk at a time, so they share the
// bottleneck evenly. Nothing is lost or reordered and there is no slow start:
// this is TCP at its steady state, kinder than the real thing to short
// requests on fresh or idle connections.
//
// --stats FILE gets a line per 100 ms in which bytes left the bottleneck:
//   UNIX_NANOSECONDS_AT_START BYTES_UP BYTES_DOWN
// (up: from the clients to the upstream server), from which bench/run.sh
// works out how full the link was.
//
// --log FILE gets a line per connection when it ends (bytes each way, which
// side ended it) and a line whenever a connection that has an unanswered
// request moves nothing for --stall-s seconds (default 5) or more: the HTTP
// request it was on (when the bytes are plain HTTP/1.1), how much of its body
// had been sent, and whether the emulator still held any of it. A request is
// unanswered while bytes have gone up since the last bytes came down.
//
// A fault, for seeing what the client does when a path stops moving (a lost
// route, or TCP retransmissions that keep being lost): with --freeze-after N
// the connection that carries the Nth byte going up moves nothing more in
// either direction, for --freeze-s seconds or for good, while staying open.
// It happens once per run and is logged.
//
// One thread and epoll; bodies are copied through 64 KiB chunks.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/listen.h"

namespace {

constexpr size_t kChunk = 64 << 10;
constexpr int64_t kStatsBucketNs = 100'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kTimerSlackNs = 500'000;

volatile std::sig_atomic_t stop_requested = 0;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

struct Settings {
  int64_t half_rtt_ns = 15'000'000;
  double ns_per_byte = 8e9 / 200e6;
  size_t window = 4 << 20;
  int64_t queue_ns = 30'000'000;
  int64_t stall_ns = 5 * kNsPerSecond;
  uint64_t freeze_after = 0;  // 0: never
  int64_t freeze_ns = INT64_MAX / 2;
};

// One direction of the bottleneck.
struct Link {
  int64_t free_at = 0;  // when the last byte taken in will have left

  bool HasRoom(int64_t now, int64_t queue_ns) const { return free_at - now < queue_ns; }
  // Takes |n| bytes in at |now|; returns when the last of them leaves.
  int64_t Take(int64_t now, size_t n, double ns_per_byte) {
    free_at = std::max(free_at, now) + static_cast<int64_t>(static_cast<double>(n) * ns_per_byte);
    return free_at;
  }
};

// Bytes that left the bottleneck, per 100 ms, written once a period is over.
class Stats {
 public:
  explicit Stats(FILE* out) : out_(out), realtime_offset_(RealtimeNs() - MonotonicNs()) {}

  void Add(int64_t left_at, size_t n, bool up) {
    if (!out_) return;
    auto& b = buckets_[left_at / kStatsBucketNs];
    (up ? b.first : b.second) += n;
  }

  // Writes the periods that ended before |now| (or all of them).
  void Flush(int64_t now, bool all) {
    if (!out_) return;
    bool wrote = false;
    while (!buckets_.empty()) {
      auto it = buckets_.begin();
      int64_t start = it->first * kStatsBucketNs;
      if (!all && start + kStatsBucketNs > now) break;
      std::fprintf(out_, "%lld %llu %llu\n", static_cast<long long>(start + realtime_offset_),
                   static_cast<unsigned long long>(it->second.first),
                   static_cast<unsigned long long>(it->second.second));
      buckets_.erase(it);
      wrote = true;
    }
    if (wrote) std::fflush(out_);
  }

 private:
  FILE* out_;
  int64_t realtime_offset_;
  std::map<int64_t, std::pair<uint64_t, uint64_t>> buckets_;
};

// Follows the requests of a plain HTTP/1.1 stream (heads and Content-Length
// bodies) to say which one a stall hit. Gives up on anything else (TLS, a
// chunked body), after which it names nothing.
class RequestTracker {
 public:
  void Feed(std::string_view data) {
    while (!data.empty() && !lost_) {
      if (body_left_ > 0) {
        uint64_t take = std::min<uint64_t>(body_left_, data.size());
        body_left_ -= take;
        data.remove_prefix(take);
        continue;
      }
      head_.append(data.data(), data.size());
      data = {};
      size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head_.size() > 64 << 10 || (head_.size() >= 4 && !LooksLikeRequest(head_))) {
          lost_ = true;
        }
        return;
      }
      std::string rest = head_.substr(end + 4);
      head_.resize(end);
      if (!LooksLikeRequest(head_) || Lower(head_).find("transfer-encoding:") != std::string::npos) {
        lost_ = true;
        return;
      }
      line_ = head_.substr(0, head_.find("\r\n"));
      body_size_ = body_left_ = ContentLength(head_);
      head_.clear();
      requests_++;
      data = {};
      if (!rest.empty()) Feed(rest);
      return;
    }
  }

  // The request line of the request being sent or last sent; "" when not known.
  const std::string& Line() const { return lost_ ? empty_ : line_; }
  int requests() const { return requests_; }

  // "PUT /b/k?partNumber=3 (request 7 on this connection), body 6291456 of
  // 15728640 bytes sent", or "" when not known.
  std::string Describe() const {
    if (lost_ || requests_ == 0) return "";
    char buf[160];
    std::snprintf(buf, sizeof buf, " (request %d on this connection), body %llu of %llu bytes sent",
                  requests_, static_cast<unsigned long long>(body_size_ - body_left_),
                  static_cast<unsigned long long>(body_size_));
    return line_ + buf;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static bool LooksLikeRequest(std::string_view s) {
    for (std::string_view m : {"GET ", "PUT ", "POST ", "HEAD ", "DELETE "}) {
      if (s.substr(0, m.size()) == m.substr(0, std::min(m.size(), s.size()))) return true;
    }
    return false;
  }
  static uint64_t ContentLength(const std::string& head) {
    std::string lower = Lower(head);
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  static inline const std::string empty_;
  bool lost_ = false;
  std::string head_;
  std::string line_;
  uint64_t body_size_ = 0, body_left_ = 0;
  int requests_ = 0;
};

struct Chunk {
  int64_t due;  // when it reaches the receiver's side
  std::unique_ptr<char[]> data;
  size_t size, done = 0;
};

struct Ack {
  int64_t due;
  size_t bytes;
};

// Bytes from one socket to the other, through the emulated link.
struct Direction {
  int src = -1, dst = -1;
  bool up = false;
  bool readable = false;  // no EAGAIN since the last readiness event
  bool writable = true;
  bool src_ended = false;
  bool dst_shut = false;
  size_t unacked = 0;
  std::deque<Chunk> chunks;  // taken from src, not yet all written to dst
  std::deque<Ack> acks;
  uint64_t bytes = 0;
  size_t held() const {
    size_t n = 0;
    for (const Chunk& c : chunks) n += c.size - c.done;
    return n;
  }
};

struct Connection {
  int id = 0;
  int client = -1, server = -1;
  int64_t opened = 0;
  int64_t quiet_until = 0;  // moves nothing before: the handshake, or a freeze
  bool frozen = false;
  Direction up, down;
  bool failed = false;
  std::string failure;
  int64_t last_moved = 0;
  bool unanswered = false;  // bytes went up since the last came down
  bool stall_told = false;  // the current stall has been logged as ongoing
  bool retried = false;     // its stalled request was sent again elsewhere
  std::string first_end;    // which side closed its sending half first
  RequestTracker requests;
};

class Emulator {
 public:
  Emulator(const Settings& settings, sockaddr_storage upstream, socklen_t upstream_len,
           FILE* stats, FILE* log)
      : s_(settings), upstream_(upstream), upstream_len_(upstream_len), stats_(stats), log_(log) {}

  int Run(int listener) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    listener_ = listener;
    Watch(listener_, EPOLLIN, &listener_tag_);
    Watch(timer_, EPOLLIN, &timer_tag_);
    std::vector<epoll_event> events(256);
    while (!stop_requested) {
      int64_t now = MonotonicNs();
      Pump(now);
      stats_.Flush(now, false);
      // At most one wake-up per kTimerSlackNs: the bottleneck keeps its own
      // time, so waking a little late delays a byte but loses no capacity.
      ArmTimer(std::max(NextDue(now), now + kTimerSlackNs));
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1000);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("link_emulator: epoll_wait");
        return 1;
      }
      for (int i = 0; i < n; i++) Dispatch(events[i]);
    }
    stats_.Flush(0, true);
    return 0;
  }

 private:
  // What an epoll registration stands for: the listener, the timer, or one
  // socket of a connection.
  struct Tag {
    Connection* conn;  // null for the listener and the timer
    bool client_side;
  };

  void Watch(int fd, uint32_t events, Tag* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Dispatch(const epoll_event& ev) {
    auto* tag = static_cast<Tag*>(ev.data.ptr);
    if (tag == &listener_tag_) {
      AcceptAll();
      return;
    }
    if (tag == &timer_tag_) {
      uint64_t ticks;
      (void)!read(timer_, &ticks, sizeof ticks);
      return;
    }
    Connection* c = tag->conn;
    Direction& from = tag->client_side ? c->up : c->down;  // this socket is its source
    Direction& to = tag->client_side ? c->down : c->up;    // and this one's destination
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) from.readable = true;
    if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) to.writable = true;
    // A frozen connection reads nothing, so it would not see an end that way:
    // a side that gives up on it ends it.
    if (c->frozen && !c->failed && (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      c->failed = true;
      c->failure = tag->client_side ? "the client gave up on it during the freeze"
                                    : "the server gave up on it during the freeze";
    }
  }

  void AcceptAll() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: try at the next event
      }
      int server = socket(upstream_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (server < 0 ||
          (connect(server, reinterpret_cast<sockaddr*>(&upstream_), upstream_len_) != 0 &&
           errno != EINPROGRESS)) {
        Log("connection refused upstream: %s", std::strerror(errno));
        if (server >= 0) close(server);
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Connection>();
      Connection* c = conn.get();
      c->id = ++next_id_;
      c->client = fd;
      c->server = server;
      c->opened = MonotonicNs();
      c->quiet_until = c->opened + 2 * s_.half_rtt_ns;
      c->last_moved = c->opened;
      c->up.src = fd;
      c->up.dst = server;
      c->up.up = true;
      c->down.src = server;
      c->down.dst = fd;
      c->down.writable = true;
      c->up.writable = false;  // until the connect completes
      tags_.push_back(std::make_unique<Tag>(Tag{c, true}));
      Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, tags_.back().get());
      tags_.push_back(std::make_unique<Tag>(Tag{c, false}));
      Watch(server, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, tags_.back().get());
      conns_.push_back(std::move(conn));
    }
  }

  void Pump(int64_t now) {
    for (auto& conn : conns_) {
      Connection& c = *conn;
      if (now < c.quiet_until) continue;
      for (Direction* d : {&c.up, &c.down}) {
        while (!d->acks.empty() && d->acks.front().due <= now) {
          d->unacked -= d->acks.front().bytes;
          d->acks.pop_front();
        }
        Deliver(c, *d, now);
      }
    }
    // Reads, a chunk per connection and direction in turn, until nothing more
    // can be taken in.
    for (bool progress = true; progress;) {
      progress = false;
      size_t n = conns_.size();
      for (size_t i = 0; i < n; i++) {
        Connection& c = *conns_[(turn_ + i) % n];
        if (Take(c, c.up, up_, now)) progress = true;
        if (Take(c, c.down, down_, now)) progress = true;
      }
      if (n > 0) turn_ = (turn_ + 1) % n;
    }
    Reap(now);
  }

  // Writes what has arrived on the receiver's side.
  void Deliver(Connection& c, Direction& d, int64_t now) {
    while (!c.failed && d.writable && !d.chunks.empty() && d.chunks.front().due <= now) {
      Chunk& ch = d.chunks.front();
      ssize_t w = send(d.dst, ch.data.get() + ch.done, ch.size - ch.done, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          d.writable = false;
          return;
        }
        Fail(c, d.up ? "upstream write" : "client write");
        return;
      }
      ch.done += static_cast<size_t>(w);
      if (ch.done == ch.size) {
        d.acks.push_back({now + s_.half_rtt_ns, ch.size});
        d.chunks.pop_front();
      }
    }
    if (!c.failed && d.src_ended && d.chunks.empty() && !d.dst_shut) {
      shutdown(d.dst, SHUT_WR);
      d.dst_shut = true;
    }
  }

  bool Take(Connection& c, Direction& d, Link& link, int64_t now) {
    if (c.failed || !d.readable || d.src_ended || now < c.quiet_until) return false;
    if (d.unacked >= s_.window || !link.HasRoom(now, s_.queue_ns)) return false;
    size_t want = std::min(kChunk, s_.window - d.unacked);
    std::unique_ptr<char[]> buf(new char[want]);  // not zeroed: recv fills it
    ssize_t r = recv(d.src, buf.get(), want, 0);
    if (r < 0) {
      if (errno == EINTR) return true;
      if (errno == EAGAIN) {
        d.readable = false;
        return false;
      }
      Fail(c, d.up ? "client read" : "upstream read");
      return false;
    }
    if (r == 0) {
      d.src_ended = true;
      if (c.first_end.empty()) c.first_end = d.up ? "the client" : "the server";
      d.readable = false;
      Deliver(c, d, now);  // shuts the other side down if nothing is held
      return false;
    }
    size_t n = static_cast<size_t>(r);
    if (d.up && s_.freeze_after > 0 && up_bytes_ < s_.freeze_after &&
        up_bytes_ + n >= s_.freeze_after) {
      c.quiet_until = now + s_.freeze_ns;
      c.frozen = true;
      std::string what = c.requests.Describe();
      char span[32] = "for good";
      if (s_.freeze_ns < INT64_MAX / 2) {
        std::snprintf(span, sizeof span, "for %.1f s", static_cast<double>(s_.freeze_ns) / 1e9);
      }
      Log("connection %d frozen %s at byte %llu going up%s%s", c.id, span,
          static_cast<unsigned long long>(s_.freeze_after), what.empty() ? "" : ", during ",
          what.c_str());
    }
    up_bytes_ += d.up ? n : 0;
    int64_t left = link.Take(now, n, s_.ns_per_byte);
    stats_.Add(left, n, d.up);
    Moved(c, now, d.up, std::string_view(buf.get(), n));
    d.bytes += n;
    d.unacked += n;
    d.chunks.push_back(Chunk{left + s_.half_rtt_ns, std::move(buf), n});
    return true;
  }

  void Moved(Connection& c, int64_t now, bool up, std::string_view data) {
    if (c.unanswered && !c.retried && now - c.last_moved >= s_.stall_ns) {
      ReportStall(c, now, "then moved again");
    }
    if (up) {
      int before = c.requests.requests();
      c.requests.Feed(data);
      if (c.requests.requests() != before) SentAgain(c, now);
    }
    c.unanswered = up;
    c.last_moved = now;
    c.stall_told = false;
    c.retried = false;
  }

  // A stalled connection's request that |c| has just started again ends that
  // stall as far as the client is concerned: it gave up and retried.
  void SentAgain(Connection& c, int64_t now) {
    const std::string& line = c.requests.Line();
    if (line.empty()) return;
    for (auto& other : conns_) {
      Connection& o = *other;
      if (&o == &c || !o.unanswered || o.retried || now - o.last_moved < s_.stall_ns ||
          o.requests.Line() != line) {
        continue;
      }
      char outcome[64];
      std::snprintf(outcome, sizeof outcome, "then the client sent it again on connection %d",
                    c.id);
      ReportStall(o, now, outcome);
      o.retried = true;
    }
  }

  void ReportStall(Connection& c, int64_t now, const char* outcome) {
    std::string what = c.requests.Describe();
    Log("connection %d: nothing moved for %.1f s with a request unanswered, %s; %s%s"
        "%llu bytes up, %llu down so far, %zu up held here",
        c.id, static_cast<double>(now - c.last_moved) / 1e9, outcome, what.c_str(),
        what.empty() ? "" : "; ", static_cast<unsigned long long>(c.up.bytes),
        static_cast<unsigned long long>(c.down.bytes), c.up.held());
  }

  void Fail(Connection& c, const char* where) {
    c.failed = true;
    c.failure = std::string(where) + ": " + std::strerror(errno);
  }

  // Closes connections whose both directions are done, or that failed.
  void Reap(int64_t now) {
    for (size_t i = 0; i < conns_.size();) {
      Connection& c = *conns_[i];
      if (!c.failed && !(c.up.dst_shut && c.down.dst_shut)) {
        if (c.unanswered && !c.stall_told && !c.retried && now - c.last_moved >= s_.stall_ns) {
          ReportStall(c, now, "still waiting");
          c.stall_told = true;
        }
        i++;
        continue;
      }
      std::string how = c.failed ? c.failure : c.first_end + " ended first";
      if (c.unanswered && !c.retried && now - c.last_moved >= s_.stall_ns) {
        ReportStall(c, now, how.c_str());
      }
      Log("connection %d ended after %.3f s: %llu bytes up, %llu down, %s", c.id,
          static_cast<double>(now - c.opened) / 1e9, static_cast<unsigned long long>(c.up.bytes),
          static_cast<unsigned long long>(c.down.bytes), how.c_str());
      close(c.client);  // also leaves the epoll set
      close(c.server);
      std::erase_if(tags_, [&](const std::unique_ptr<Tag>& t) { return t->conn == &c; });
      conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  int64_t NextDue(int64_t now) {
    int64_t next = now + kStatsBucketNs;  // the stats, and a look at stalls
    bool wants_room[2] = {false, false};  // up, down
    for (auto& conn : conns_) {
      Connection& c = *conn;
      if (c.failed) continue;
      if (c.quiet_until > now) {
        next = std::min(next, c.quiet_until);
        continue;
      }
      for (Direction* d : {&c.up, &c.down}) {
        if (!d->acks.empty()) next = std::min(next, d->acks.front().due);
        if (!d->chunks.empty() && d->writable) next = std::min(next, d->chunks.front().due);
        if (d->readable && !d->src_ended && d->unacked < s_.window) {
          wants_room[d->up ? 0 : 1] = true;
        }
      }
    }
    // A source held back by a full bottleneck: when its buffer has room again.
    if (wants_room[0]) next = std::min(next, up_.free_at - s_.queue_ns + 1);
    if (wants_room[1]) next = std::min(next, down_.free_at - s_.queue_ns + 1);
    return std::max(next, now + 1);
  }

  void ArmTimer(int64_t at) {
    itimerspec spec{};
    spec.it_value.tv_sec = at / kNsPerSecond;
    spec.it_value.tv_nsec = at % kNsPerSecond;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  template <typename... Args>
  void Log(const char* format, Args... args) {
    if (!log_) return;
    double t = static_cast<double>(RealtimeNs()) / 1e9;
    std::fprintf(log_, "%.3f ", t);
    std::fprintf(log_, format, args...);
    std::fputc('\n', log_);
    std::fflush(log_);
  }

  Settings s_;
  sockaddr_storage upstream_;
  socklen_t upstream_len_;
  Stats stats_;
  FILE* log_;
  int epoll_ = -1, timer_ = -1, listener_ = -1;
  Link up_, down_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<std::unique_ptr<Tag>> tags_;
  Tag listener_tag_{nullptr, false}, timer_tag_{nullptr, false};
  size_t turn_ = 0;
  int next_id_ = 0;
  uint64_t up_bytes_ = 0;  // taken in going up, all connections
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: link_emulator --upstream HOST:PORT [--port N] [--host ADDR]\n"
               "                     [--port-file FILE] [--rtt-ms MS] [--mbit RATE]\n"
               "                     [--window BYTES] [--queue-ms MS] [--stats FILE]\n"
               "                     [--log FILE] [--stall-s SECONDS]\n"
               "                     [--freeze-after BYTES [--freeze-s SECONDS]]\n");
  std::exit(2);
}

FILE* OpenAppend(const std::string& path) {
  if (path.empty()) return nullptr;
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", upstream, port_file, stats_path, log_path;
  int port = 0;
  double rtt_ms = 30, mbit = 200, queue_ms = -1, stall_s = 5, freeze_after = 0, freeze_s = -1;
  double window = 4 << 20;
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage();
    std::string value = argv[++i];
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
    if (flag == "--upstream") {
      upstream = value;
    } else if (flag == "--host") {
      host = value;
    } else if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--stats") {
      stats_path = value;
    } else if (flag == "--log") {
      log_path = value;
    } else if (!numeric) {
      Usage();
    } else if (flag == "--port") {
      port = static_cast<int>(number);
    } else if (flag == "--rtt-ms") {
      rtt_ms = number;
    } else if (flag == "--mbit") {
      mbit = number;
    } else if (flag == "--window") {
      window = number;
    } else if (flag == "--queue-ms") {
      queue_ms = number;
    } else if (flag == "--stall-s") {
      stall_s = number;
    } else if (flag == "--freeze-after") {
      freeze_after = number;
    } else if (flag == "--freeze-s") {
      freeze_s = number;
    } else {
      Usage();
    }
  }
  size_t colon = upstream.rfind(':');
  if (colon == std::string::npos || port > 65535 || mbit <= 0 || window < 1) Usage();

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  if (getaddrinfo(upstream.substr(0, colon).c_str(), upstream.substr(colon + 1).c_str(), &hints,
                  &resolved) != 0) {
    std::fprintf(stderr, "link_emulator: cannot resolve %s\n", upstream.c_str());
    return 2;
  }
  sockaddr_storage upstream_addr{};
  std::memcpy(&upstream_addr, resolved->ai_addr, resolved->ai_addrlen);
  socklen_t upstream_len = resolved->ai_addrlen;
  freeaddrinfo(resolved);

  Settings settings;
  settings.half_rtt_ns = static_cast<int64_t>(rtt_ms * 1e6 / 2);
  settings.ns_per_byte = 8e3 / mbit;  // 8 bits at mbit * 1e6 bits per 1e9 ns
  settings.window = static_cast<size_t>(window);
  if (queue_ms < 0) queue_ms = rtt_ms;
  settings.queue_ns = static_cast<int64_t>(std::max(queue_ms, 5.0) * 1e6);
  settings.stall_ns = static_cast<int64_t>(stall_s * 1e9);
  settings.freeze_after = static_cast<uint64_t>(freeze_after);
  if (freeze_s >= 0) settings.freeze_ns = static_cast<int64_t>(freeze_s * 1e9);

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = [](int) { stop_requested = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int listener =
      bench::Listen("link_emulator", host, port, port_file, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (listener < 0) return 1;
  std::fprintf(stderr,
               "link_emulator: to %s, round trip %.1f ms, %.1f Mbit/s shared, window %zu "
               "bytes, queue %.1f ms\n",
               upstream.c_str(), rtt_ms, mbit, settings.window,
               static_cast<double>(settings.queue_ns) / 1e6);
  Emulator emulator(settings, upstream_addr, upstream_len, OpenAppend(stats_path),
                    OpenAppend(log_path));
  return emulator.Run(listener);
}
