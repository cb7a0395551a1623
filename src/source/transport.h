// How the pool's connections reach the database server: over TLS whenever
// the server offers it, decided on each connection from the server's
// greeting before anything of the login is sent.
//
// The client library (MariaDB Connector/C 3.3) cannot be told "TLS when the
// server offers it". Asked for TLS by a greeting without it, it goes on in
// plain TCP, sends the login packet (account, schema, the password's
// scramble) in clear and still takes the link for a secure one, so that
// caching_sha2_password's full authentication sends the password itself in
// clear. It refuses such a greeting, before sending a byte, only while it is
// also told to verify the server's certificate.
//
// So every connection starts that strict, and egress reads the greeting
// itself, from the socket, before the library answers it: the library lets
// egress make its waits on the socket (MARIADB_OPT_IO_WAIT), and its connect
// waits for the TCP handshake (or, should that end at once, for the
// greeting). The flags the server offers then settle the connection:
//   - TLS offered: TLS, the certificate checked only as the operator asks
//     (Verification), its cipher checked once connected;
//   - no TLS, from a server that has offered none to this pool, and no
//     certificate check asked for: plain TCP, where caching_sha2_password
//     sends the password encrypted with the server's RSA key;
//   - no TLS otherwise: the library's refusal stands, and the connection
//     fails with nothing of the login sent;
//   - an error packet instead of a greeting (too many connections, a host
//     not allowed): plain, so that the server's error reads as it is; the
//     library sends nothing after it.
// Should the library read the greeting before egress does (a connect that
// ends at once and a greeting already there), the strict start holds: at
// worst the attempt fails and may be made again (Attempt::Retry).
//
// Threading: a Transport is shared by a pool's threads; an Attempt belongs
// to the thread that connects.
#ifndef EGRESS_SOURCE_TRANSPORT_H_
#define EGRESS_SOURCE_TRANSPORT_H_

#include <mysql.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace source {

// What the operator asks of the server's certificate. By default nothing, as
// MySQL's own clients: MySQL makes a self-signed one at install.
struct Verification {
  // CA certificates (PEM) one of which must have signed the server's
  // certificate (MySQL's VERIFY_CA); empty: the certificate is not checked,
  // and a server without TLS is reached over plain TCP.
  std::string ca_file;
  // The certificate must also be issued to the host name (or IP address)
  // egress connects to (MySQL's VERIFY_IDENTITY). Needs ca_file.
  bool identity = false;
};

// The verification in force: EGRESS_DB_CA_FILE names the CA file, which must
// be readable and hold a certificate; EGRESS_DB_VERIFY_IDENTITY=1 adds the
// name check (0 or unset: none). Any other value is an error that names the
// variable.
base::Error VerificationFromEnvironment(Verification* out);

// What the first packet a server sends says about TLS.
enum class Greeting {
  kTls,      // a greeting (protocol 10) that offers TLS
  kNoTls,    // a greeting that does not
  kRefusal,  // an error packet: the server turns the client away
};

// Reads |bytes|, the start of what a server sent on a new connection;
// nullopt when they are too short to tell or are neither.
std::optional<Greeting> ReadGreeting(std::string_view bytes);

class Transport {
 public:
  // |host| and |port| (0: the client library's default, 3306) name the
  // server in errors.
  Transport(std::string host, unsigned port, Verification verification);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One connection being made, on the calling thread: create it on a new
  // handle, after its other options and before mysql_real_connect, and call
  // Finish once that has returned, before the handle is closed.
  class Attempt {
   public:
    Attempt(Transport& transport, MYSQL* m);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // |connected|: what mysql_real_connect returned. A connection made is
    // checked: one that should be encrypted and has no cipher gives an error
    // (the caller closes it). For a failed one: the reason to report instead
    // of the client library's, or the empty error to keep the library's.
    base::Error Finish(bool connected);

    // After a failed attempt: whether it failed only because the library
    // read the greeting before egress could, so that one more attempt may
    // succeed.
    bool Retry() const;

    // Whether the server took the TCP connection but sent nothing within
    // the connect time-out.
    bool GreetingTimedOut() const { return greeting_late_; }

   private:
    // The library's hook for socket waits (MARIADB_OPT_IO_WAIT).
    static int Wait(my_socket s, my_bool is_read, int timeout_ms);
    // Reads the greeting waiting on |s| and settles the handle's options.
    void Inspect(my_socket s);

    Transport& transport_;
    MYSQL* const m_;
    bool inspected_ = false;            // the greeting had its one look
    std::optional<Greeting> greeting_;  // what it said, when it could be read
    bool plain_ = false;                // settled on plain TCP
    bool greeting_late_ = false;
  };

  // False once a connection went over plain TCP, the server offering no
  // TLS.
  bool Encrypted() const { return !plain_; }
  // "host:port", as errors name the server.
  const std::string& server() const { return server_; }

 private:
  const std::string host_;
  const std::string server_;  // "host:port"
  const Verification verification_;
  std::atomic<bool> offered_tls_{false};  // a greeting to this pool offered TLS
  std::atomic<bool> plain_{false};
};

}  // namespace source

#endif  // EGRESS_SOURCE_TRANSPORT_H_
