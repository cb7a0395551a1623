// mysql8_front: speaks MySQL 8's login in front of the test MariaDB.
//
// MariaDB does not offer caching_sha2_password, MySQL 8's default login, so
// no test could log in the way a real MySQL 8 server makes egress log in.
// This front greets a client as MySQL 8 does (plugin caching_sha2_password,
// a 20-byte nonce), checks the password itself and, once it is right, logs
// in to the backend with the same account (mysql_native_password) and relays
// the bytes both ways, so every query reaches the real server.
//
// The login, as in MySQL 8 over plain TCP:
//  - fast path: the account is in the front's cache (it logged in before by
//    full authentication); the client's SHA-256 scramble is checked against
//    it and the front answers 0x01 0x03, then OK;
//  - full authentication: otherwise (or when the scramble does not match) the
//    front answers 0x01 0x04; the client asks for the RSA public key (0x02),
//    gets it as PEM and sends password+NUL XOR nonce encrypted with RSA-OAEP;
//    the front decrypts and checks it, and caches the account on success;
//  - a wrong password or an unknown account gets ERR 1045 (28000) "Access
//    denied for user 'USER'@'HOST' (using password: YES)".
// Capabilities offered to the client are those the front and the backend
// both have, and the backend gets exactly the ones the client chose, so both
// ends read the relayed packets alike (EOF packets, session tracking, ...).
//
// Accounts: --account USER:PASSWORD (repeatable), the same as the backend's.
// A plain-HTTP control API on --control-port:
//   GET  /health                 "ok"
//   GET  /counts?user=USER       {"fast": N, "full": N, "refused": N}: logins
//                                of USER by the fast path, by full
//                                authentication, and refused
//   POST /flush?user=USER        forgets USER's cache entry (as FLUSH
//                                PRIVILEGES does), so its next login takes
//                                the full path
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

// Capability flags (the protocol's CLIENT_*).
constexpr uint32_t kLongPassword = 1;  // in a greeting: "this is MySQL"
constexpr uint32_t kConnectWithDB = 1u << 3;
constexpr uint32_t kCompress = 1u << 5;
constexpr uint32_t kProtocol41 = 1u << 9;
constexpr uint32_t kSSL = 1u << 11;
constexpr uint32_t kSecureConnection = 1u << 15;
constexpr uint32_t kPluginAuth = 1u << 19;
constexpr uint32_t kConnectAttrs = 1u << 20;
constexpr uint32_t kPluginAuthLenencData = 1u << 21;

// What the front offers at most: MySQL 8's usual set without TLS and
// compression (the relay does not look into packets), nor query attributes,
// which MariaDB lacks.
constexpr uint32_t kOffered = 0x01FFFFFF & ~(kCompress | kSSL);

constexpr uint8_t kUtf8mb4_0900 = 255;        // MySQL 8's default collation
constexpr uint8_t kUtf8mb4GeneralCI = 45;     // the nearest MariaDB knows
constexpr const char kServerVersion[] = "8.0.36";
constexpr const char kSha2Plugin[] = "caching_sha2_password";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int control_port = 0;
  std::string backend_host = "127.0.0.1";
  int backend_port = 0;
  std::map<std::string, std::string> accounts;  // user -> password
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: mysql8_front --port P --control-port C --backend-port B "
               "[--backend-host H] --account USER:PASSWORD...\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--port") {
      o.port = std::atoi(v.c_str());
    } else if (a == "--control-port") {
      o.control_port = std::atoi(v.c_str());
    } else if (a == "--backend-host") {
      o.backend_host = v;
    } else if (a == "--backend-port") {
      o.backend_port = std::atoi(v.c_str());
    } else if (a == "--account") {
      size_t colon = v.find(':');
      if (colon == std::string::npos) Usage();
      o.accounts[v.substr(0, colon)] = v.substr(colon + 1);
    } else {
      Usage();
    }
  }
  if (o.port == 0 || o.control_port == 0 || o.backend_port == 0 || o.accounts.empty()) Usage();
  return o;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}
std::string Sha256(std::string_view d) { return Digest(EVP_sha256(), d); }
std::string Sha1(std::string_view d) { return Digest(EVP_sha1(), d); }

std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i % b.size()]);
  return a;
}

// ---- Packets ----------------------------------------------------------------

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One packet; the login packets are far below the 16 MiB split.
bool ReadPacket(int fd, uint8_t* seq, std::string* payload) {
  unsigned char h[4];
  if (!ReadFull(fd, reinterpret_cast<char*>(h), 4)) return false;
  size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
  *seq = h[3];
  payload->assign(len, '\0');
  return ReadFull(fd, payload->data(), len);
}

bool WritePacket(int fd, uint8_t seq, std::string_view payload) {
  std::string p;
  p.push_back(static_cast<char>(payload.size() & 0xff));
  p.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  p.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  p.push_back(static_cast<char>(seq));
  p.append(payload);
  return WriteFull(fd, p.data(), p.size());
}

void PutInt(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutLenenc(std::string* out, uint64_t v) {
  if (v < 251) {
    out->push_back(static_cast<char>(v));
  } else if (v < (1u << 16)) {
    out->push_back(static_cast<char>(0xfc));
    PutInt(out, v, 2);
  } else {
    out->push_back(static_cast<char>(0xfd));
    PutInt(out, v, 3);
  }
}

// Reads fields off a payload; any read past its end marks it bad.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ >= data_.size(); }
  uint64_t Int(int bytes) {
    if (!Need(bytes)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(data_[pos_ + i])) << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::string Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::string NulString() {
    size_t end = data_.find('\0', pos_);
    if (end == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    std::string s(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return s;
  }
  uint64_t Lenenc() {
    uint64_t first = Int(1);
    if (first == 0xfc) return Int(2);
    if (first == 0xfd) return Int(3);
    if (first == 0xfe) return Int(8);
    return first;
  }
  std::string Rest() { return Bytes(data_.size() - pos_); }

 private:
  bool Need(size_t n) {
    if (!ok_ || pos_ + n > data_.size()) ok_ = false;
    return ok_;
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::string ErrPacket(int code, std::string_view state, std::string_view message) {
  std::string p = "\xff";
  PutInt(&p, code, 2);
  p += "#";
  p += state;
  p += message;
  return p;
}

// The nonce: 20 bytes, none of them NUL (the greeting ends its second part
// with one).
std::string Nonce() {
  std::string n(20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), 20);
  for (char& c : n) c = static_cast<char>((static_cast<uint8_t>(c) % 94) + 33);
  return n;
}

int Connect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- The front --------------------------------------------------------------

struct Counts {
  int fast = 0, full = 0, refused = 0;
};

class Front {
 public:
  explicit Front(Options options) : options_(std::move(options)) {
    key_ = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    public_pem_.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }

  void Serve(int client, std::string peer) {
    int backend = Connect(options_.backend_host, options_.backend_port);
    if (backend < 0) {
      WritePacket(client, 0, ErrPacket(2003, "HY000", "backend not reachable"));
      close(client);
      return;
    }
    if (Login(client, backend, peer)) Relay(client, backend);
    close(backend);
    close(client);
  }

  Counts CountsOf(const std::string& user) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[user];
  }
  void Flush(const std::string& user) {
    std::lock_guard<std::mutex> lock(mu_);
    cache_.erase(user);
  }

 private:
  struct Backend {
    uint32_t caps = 0;
    std::string nonce;
  };

  bool ReadBackendGreeting(int backend, Backend* out) {
    uint8_t seq;
    std::string p;
    if (!ReadPacket(backend, &seq, &p)) return false;
    Reader r(p);
    if (r.Int(1) != 10) return false;
    r.NulString();  // version
    r.Int(4);       // connection id
    std::string nonce = r.Bytes(8);
    r.Int(1);
    uint32_t caps = static_cast<uint32_t>(r.Int(2));
    r.Int(1);  // charset
    r.Int(2);  // status
    caps |= static_cast<uint32_t>(r.Int(2)) << 16;
    size_t auth_len = r.Int(1);
    r.Bytes(10);
    nonce += r.Bytes(std::max<size_t>(13, auth_len - 8)).substr(0, 12);
    if (!r.ok()) return false;
    out->caps = caps;
    out->nonce = nonce;
    return true;
  }

  // The client's login. Returns true once the client has its OK and the
  // backend session is open.
  bool Login(int client, int backend, const std::string& peer) {
    Backend be;
    if (!ReadBackendGreeting(backend, &be)) return false;
    const uint32_t offered = (kOffered & be.caps) | kLongPassword | kProtocol41 |
                             kSecureConnection | kPluginAuth;
    const std::string nonce = Nonce();
    std::string g;
    g.push_back(10);
    g.append(kServerVersion, sizeof kServerVersion);  // with its NUL
    PutInt(&g, next_id_++, 4);
    g.append(nonce, 0, 8);
    g.push_back('\0');
    PutInt(&g, offered & 0xffff, 2);
    g.push_back(static_cast<char>(kUtf8mb4_0900));
    PutInt(&g, 2, 2);  // autocommit
    PutInt(&g, offered >> 16, 2);
    g.push_back(21);
    g.append(10, '\0');
    g.append(nonce, 8, 12);
    g.push_back('\0');
    g.append(kSha2Plugin, sizeof kSha2Plugin);
    if (!WritePacket(client, 0, g)) return false;

    uint8_t seq;
    std::string p;
    if (!ReadPacket(client, &seq, &p)) return false;
    Reader r(p);
    const uint32_t caps = static_cast<uint32_t>(r.Int(4)) & offered;
    const uint32_t max_packet = static_cast<uint32_t>(r.Int(4));
    uint8_t charset = static_cast<uint8_t>(r.Int(1));
    r.Bytes(23);
    const std::string user = r.NulString();
    std::string scramble;
    if (caps & kPluginAuthLenencData) {
      scramble = r.Bytes(r.Lenenc());
    } else {
      scramble = r.Bytes(r.Int(1));
    }
    std::string db;
    if (caps & kConnectWithDB) db = r.NulString();
    std::string plugin = kSha2Plugin;
    if ((caps & kPluginAuth) && !r.done()) plugin = r.NulString();
    std::string attrs;
    if ((caps & kConnectAttrs) && !r.done()) {
      uint64_t n = r.Lenenc();
      attrs.clear();
      PutLenenc(&attrs, n);
      attrs += r.Bytes(n);
    }
    if (!r.ok()) return false;

    if (plugin != kSha2Plugin) {  // ask for MySQL 8's plugin
      std::string sw = "\xfe";
      sw.append(kSha2Plugin, sizeof kSha2Plugin);
      sw += nonce;
      sw.push_back('\0');
      if (!WritePacket(client, ++seq, sw) || !ReadPacket(client, &seq, &scramble)) return false;
    }

    auto account = options_.accounts.find(user);
    auto refuse = [&](bool with_password) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_[user].refused;
      }
      WritePacket(client, ++seq,
                  ErrPacket(1045, "28000",
                            "Access denied for user '" + user + "'@'" + peer + "' (using password: " +
                                (with_password ? "YES" : "NO") + ")"));
      return false;
    };
    if (scramble.empty() || account == options_.accounts.end()) return refuse(!scramble.empty());
    const std::string& password = account->second;

    bool fast = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto cached = cache_.find(user);
      // scramble = SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) + nonce)
      if (cached != cache_.end() && scramble.size() == 32) {
        std::string candidate = Xor(scramble, Sha256(cached->second + nonce));
        fast = Sha256(candidate) == cached->second;
      }
    }
    if (fast) {
      if (!WritePacket(client, ++seq, std::string("\x01\x03", 2))) return false;
    } else {
      if (!WritePacket(client, ++seq, std::string("\x01\x04", 2))) return false;
      std::string answer;
      if (!ReadPacket(client, &seq, &answer)) return false;
      if (answer == std::string("\x02", 1)) {
        if (!WritePacket(client, ++seq, "\x01" + public_pem_) ||
            !ReadPacket(client, &seq, &answer)) {
          return false;
        }
      }
      // Without TLS only the encrypted form is accepted, as MySQL does.
      std::optional<std::string> plain = Decrypt(answer);
      if (!plain || Xor(*plain, nonce) != password + std::string(1, '\0')) {
        return refuse(true);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      cache_[user] = Sha256(Sha256(password));
      ++(fast ? counts_[user].fast : counts_[user].full);
    }

    // The backend login, with the capabilities the client chose.
    if (charset == kUtf8mb4_0900) charset = kUtf8mb4GeneralCI;
    std::string resp;
    PutInt(&resp, caps, 4);
    PutInt(&resp, max_packet, 4);
    resp.push_back(static_cast<char>(charset));
    resp.append(23, '\0');
    resp += user;
    resp.push_back('\0');
    std::string native = NativeScramble(password, be.nonce);
    if (caps & kPluginAuthLenencData) {
      PutLenenc(&resp, native.size());
    } else {
      resp.push_back(static_cast<char>(native.size()));
    }
    resp += native;
    if (caps & kConnectWithDB) resp += db + std::string(1, '\0');
    if (caps & kPluginAuth) resp += std::string("mysql_native_password") + std::string(1, '\0');
    if (caps & kConnectAttrs) resp += attrs;
    uint8_t bseq = 1;
    if (!WritePacket(backend, bseq, resp)) return false;
    std::string reply;
    if (!ReadPacket(backend, &bseq, &reply) || reply.empty()) return false;
    if (static_cast<uint8_t>(reply[0]) == 0xfe) {  // the backend switches plugin
      Reader sw(reply);
      sw.Int(1);
      std::string name = sw.NulString();
      std::string again = sw.Rest();
      if (!again.empty() && again.back() == '\0') again.pop_back();
      if (name != "mysql_native_password" ||
          !WritePacket(backend, ++bseq, NativeScramble(password, again)) ||
          !ReadPacket(backend, &bseq, &reply) || reply.empty()) {
        return false;
      }
    }
    // The backend's OK or ERR goes to the client as the end of its login.
    if (!WritePacket(client, ++seq, reply)) return false;
    return static_cast<uint8_t>(reply[0]) == 0x00;
  }

  static std::string NativeScramble(const std::string& password, const std::string& nonce) {
    std::string stage1 = Sha1(password);
    return Xor(stage1, Sha1(nonce + Sha1(stage1)));
  }

  std::optional<std::string> Decrypt(const std::string& cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::optional<std::string> out;
    size_t len = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &len,
                         reinterpret_cast<const unsigned char*>(cipher.data()),
                         cipher.size()) > 0) {
      std::string plain(len, '\0');
      if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                           reinterpret_cast<const unsigned char*>(cipher.data()),
                           cipher.size()) > 0) {
        plain.resize(len);
        out = std::move(plain);
      }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

  // Copies bytes both ways until either side closes.
  static void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[64 * 1024];
    for (;;) {
      if (poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
        }
      }
    }
  }

  const Options options_;
  EVP_PKEY* key_ = nullptr;
  std::string public_pem_;
  std::atomic<uint32_t> next_id_{1};
  std::mutex mu_;
  std::map<std::string, std::string> cache_;  // GUARDED_BY(mu_): user -> SHA256(SHA256(pw))
  std::map<std::string, Counts> counts_;      // GUARDED_BY(mu_)
};

int Listen(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 512) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseArgs(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  Front front(options);

  int listener = Listen(options.host, options.port);
  if (listener < 0) {
    std::fprintf(stderr, "mysql8_front: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  httplib::Server control;
  control.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  control.Get("/counts", [&](const httplib::Request& req, httplib::Response& res) {
    Counts c = front.CountsOf(req.get_param_value("user"));
    nlohmann::json j = {{"fast", c.fast}, {"full", c.full}, {"refused", c.refused}};
    res.set_content(j.dump(), "application/json");
  });
  control.Post("/flush", [&](const httplib::Request& req, httplib::Response& res) {
    front.Flush(req.get_param_value("user"));
    res.status = 204;
  });
  if (!control.bind_to_port(options.host, options.control_port)) {
    std::fprintf(stderr, "mysql8_front: cannot listen on %s:%d\n", options.host.c_str(),
                 options.control_port);
    return 1;
  }
  std::thread accept_thread([&] {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
      if (client < 0) continue;
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char host[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
      std::thread([&front, client, h = std::string(host)] { front.Serve(client, h); }).detach();
    }
  });
  accept_thread.detach();
  std::printf("mysql8_front: MySQL 8 login on %s:%d for the backend at %s:%d, control on "
              "http://%s:%d\n",
              options.host.c_str(), options.port, options.backend_host.c_str(),
              options.backend_port, options.host.c_str(), options.control_port);
  std::fflush(stdout);
  control.listen_after_bind();
  return 0;
}
