#include "source/transport.h"

#include <errmsg.h>
#include <fmt/format.h>

#include <string>

#include "base/env.h"
#include "base/environment.h"
#include "source/socket.h"

namespace source {

namespace {

constexpr const char* kCaFileVariable = "EGRESS_DB_CA_FILE";
constexpr const char* kIdentityVariable = "EGRESS_DB_VERIFY_IDENTITY";

// The attempt whose connect runs on this thread: the library's hook for
// socket waits is a plain function, called on the connecting thread.
thread_local Transport::Attempt* current_attempt = nullptr;

// A greeting is well under this; the flags come within its first 80 bytes.
constexpr size_t kGreetingPeek = 512;

// The library's text when it refuses a greeting without TLS, and when a
// certificate is not issued to the name connected to.
constexpr std::string_view kNoTlsText = "SSL is required, but the server does not support it";
constexpr std::string_view kNameText = "Validation of SSL server certificate failed";

void SetFlag(MYSQL* m, mysql_option option, bool on) {
  my_bool value = on ? 1 : 0;
  mysql_optionsv(m, option, &value);
}

}  // namespace

base::Error VerificationFromEnvironment(Verification* out) {
  *out = Verification{};
  if (std::optional<std::string> file = base::GetEnvironment(kCaFileVariable)) {
    if (file->empty()) {
      return base::Error::New(
          fmt::format("{} must name a file of CA certificates (PEM), not \"\"", kCaFileVariable));
    }
    std::string pem;
    if (base::Error err = base::GetEnv()->ReadFile(*file, &pem); err) {
      return base::Error::New(fmt::format("{} cannot be read: {}", kCaFileVariable, err.message()));
    }
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::Error::New(fmt::format("{} names {}, which holds no certificate (PEM)",
                                          kCaFileVariable, base::Quote(*file)));
    }
    out->ca_file = *file;
  }
  if (std::optional<std::string> identity = base::GetEnvironment(kIdentityVariable)) {
    if (*identity != "1" && *identity != "0") {
      return base::Error::New(
          fmt::format("{} must be 1 or 0, not {}", kIdentityVariable, base::Quote(*identity)));
    }
    out->identity = *identity == "1";
    if (out->identity && out->ca_file.empty()) {
      return base::Error::New(
          fmt::format("{}=1 needs {}, the CA certificates to check the server's certificate with",
                      kIdentityVariable, kCaFileVariable));
    }
  }
  return {};
}

// The packet: a 3-byte length and a sequence number, then for a greeting the
// protocol version (10), the server's version ending in NUL, the connection
// id (4 bytes), the scramble's first 8 bytes, a filler byte and the lower two
// bytes of the capability flags, least significant first.
std::optional<Greeting> ReadGreeting(std::string_view bytes) {
  constexpr size_t kHeader = 4;
  if (bytes.size() <= kHeader) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[kHeader]);
  if (first == 0xff) return Greeting::kRefusal;
  if (first != 10) return std::nullopt;
  const size_t version_end = bytes.find('\0', kHeader + 1);
  if (version_end == std::string_view::npos) return std::nullopt;
  const size_t flags = version_end + 1 + 4 + 8 + 1;
  if (bytes.size() < flags + 2) return std::nullopt;
  const unsigned lower = static_cast<unsigned char>(bytes[flags]) |
                         static_cast<unsigned>(static_cast<unsigned char>(bytes[flags + 1])) << 8;
  return (lower & CLIENT_SSL) != 0 ? Greeting::kTls : Greeting::kNoTls;
}

Transport::Transport(std::string host, unsigned port, Verification verification)
    : host_(std::move(host)),
      server_(host_.find(':') == std::string::npos
                  ? fmt::format("{}:{}", host_, port == 0 ? 3306 : port)
                  : fmt::format("[{}]:{}", host_, port == 0 ? 3306 : port)),
      verification_(std::move(verification)) {}

Transport::Attempt::Attempt(Transport& transport, MYSQL* m) : transport_(transport), m_(m) {
  // The strict start: TLS required, and the certificate verified, which is
  // what makes the library refuse a greeting without TLS. Inspect relaxes it.
  SetFlag(m, MYSQL_OPT_SSL_ENFORCE, true);
  SetFlag(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, true);
  if (!transport.verification_.ca_file.empty()) {
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, transport.verification_.ca_file.c_str());
  }
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&Attempt::Wait));
  current_attempt = this;
}

Transport::Attempt::~Attempt() {
  if (current_attempt == this) current_attempt = nullptr;
}

int Transport::Attempt::Wait(my_socket s, my_bool is_read, int timeout_ms) {
  const int rc = WaitForSocket(s, is_read != 0, timeout_ms);
  Attempt* attempt = current_attempt;
  if (attempt == nullptr || attempt->inspected_ || rc <= 0) return rc;
  if (is_read) {
    // The library waits for the greeting itself (its connect ended at once).
    attempt->Inspect(s);
    return rc;
  }
  // The TCP handshake is done (or failed: the library reads why). The
  // greeting is awaited here, within the same time-out the library gives it.
  if (!SocketConnected(s)) return rc;
  const int greeted = WaitForSocket(s, /*read=*/true, timeout_ms);
  if (greeted <= 0) {
    attempt->greeting_late_ = LastIoTimedOut();
    return greeted;
  }
  attempt->Inspect(s);
  return rc;
}

void Transport::Attempt::Inspect(my_socket s) {
  // Once only: later bytes on the socket are no greeting.
  inspected_ = true;
  greeting_late_ = false;
  char bytes[kGreetingPeek];
  const long n = PeekSocket(s, bytes, sizeof bytes);
  if (n <= 0) return;  // the library reads and reports what is wrong
  greeting_ = ReadGreeting(std::string_view(bytes, static_cast<size_t>(n)));
  if (!greeting_) return;
  const Verification& verification = transport_.verification_;
  switch (*greeting_) {
    case Greeting::kTls:
      transport_.offered_tls_ = true;
      SetFlag(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verification.identity);
      break;
    case Greeting::kNoTls:
      if (transport_.offered_tls_ || !verification.ca_file.empty()) break;  // refused
      [[fallthrough]];
    case Greeting::kRefusal:
      plain_ = true;
      SetFlag(m_, MYSQL_OPT_SSL_ENFORCE, false);
      SetFlag(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, false);
      break;
  }
}

base::Error Transport::Attempt::Finish(bool connected) {
  if (current_attempt == this) current_attempt = nullptr;
  const Verification& verification = transport_.verification_;
  if (connected) {
    // Later waits are the library's own. (A failed connect has cleared
    // every option of the handle already.)
    mysql_optionsv(m_, MARIADB_OPT_IO_WAIT, nullptr);
    if (mysql_get_ssl_cipher(m_) != nullptr) return {};
    if (plain_ && greeting_ == Greeting::kNoTls) {
      transport_.plain_ = true;
      return {};
    }
    return base::Error::New(fmt::format(
        "the connection to {} is not encrypted although the server offered TLS; closed unused",
        transport_.server_));
  }
  if (mysql_errno(m_) != CR_SSL_CONNECTION_ERROR) return {};
  const std::string_view text = mysql_error(m_);
  if (greeting_ == Greeting::kNoTls && text.find(kNoTlsText) != std::string_view::npos) {
    if (transport_.offered_tls_) {
      return base::Error::New(fmt::format(
          "refused to log in to {} without TLS: the server offered TLS on an earlier connection "
          "but not on this one; nothing of the login was sent",
          transport_.server_));
    }
    return base::Error::New(fmt::format(
        "refused to log in to {} without TLS: the server offers none, and {} asks for its "
        "certificate to be checked; nothing of the login was sent",
        transport_.server_, kCaFileVariable));
  }
  if (greeting_ == Greeting::kTls && !verification.ca_file.empty()) {
    if (verification.identity && text.find(kNameText) != std::string_view::npos) {
      return base::Error::New(
          fmt::format("the certificate of {} is not issued to the name {} ({}=1)",
                      transport_.server_, base::Quote(transport_.host_), kIdentityVariable));
    }
    return base::Error::New(
        fmt::format("the certificate of {} did not pass the check against {} {}: {}",
                    transport_.server_, kCaFileVariable, base::Quote(verification.ca_file), text));
  }
  return {};
}

bool Transport::Attempt::Retry() const {
  return !inspected_ && mysql_errno(m_) == CR_SSL_CONNECTION_ERROR &&
         !transport_.verification_.identity;
}

}  // namespace source
