// Helpers for the whole-program tests that run a built egress (the normal
// build, the release archive in a bare root, egress.exe under Wine) and
// compare what it left in the bucket.
#ifndef EGRESS_TESTS_E2E_PROGRAMS_H_
#define EGRESS_TESTS_E2E_PROGRAMS_H_

#include <map>
#include <string>
#include <vector>

#include "cloud/s3_client.h"

namespace testing_support {

struct RunResult {
  int status = -1;  // exit status; -1 when killed at |kill_at|, 128 + N by another signal N
  std::string log;  // standard error, carriage returns removed
};

struct RunOptions {
  std::string root;     // a chroot to run in, when set
  std::string kill_at;  // the process is killed (SIGKILL) once the log holds this
};

// Runs |argv| with the environment |env| alone in |dir|, answering the
// outcome screen "ok". Standard output goes to /dev/null: the log is
// standard error, and Wine's own chatter, if any, never mixes into it.
// Reading ends when the program does, not at the pipe's end: Wine's
// services, when the program was the one to start them, keep its handles
// open after it has gone.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, const RunOptions& options = {});

// A shell command's standard output and error, carriage returns removed;
// fails the test on a non-zero exit.
std::string Shell(const std::string& command);

// The stack's MySQL servers: the one that requires TLS, the one that offers
// none, and the one that offers it without requiring it (MySQL's default).
inline constexpr const char* kTlsServer = "mysql8";
inline constexpr const char* kPlainServer = "mysqlplain";
inline constexpr const char* kOfferServer = "mysqloffer";

// The port of |server|, one of the three above.
std::string ServerPort(const std::string& server);

// SQL run on |server| as its root, through its socket; the output.
std::string RootSQL(const std::string& server, const std::string& sql);

// How many logins of |user| |server| has accepted since it started.
int64_t Logins(const std::string& server, const std::string& user);

// Makes |server| forget the accounts it has seen log in (FLUSH PRIVILEGES),
// so that the next login of each is a full authentication: inside TLS, or
// with the server's RSA key on the server without TLS. Later logins take
// the fast path.
void ForgetLogins(const std::string& server);

// Creates schema |name| on |server| and loads |fixture| into it.
void CreateServerSchema(const std::string& server, const std::string& name,
                        const std::string& fixture);
// The same on the server without TLS (the tests' own schemas live on the one
// that requires it).
void CreatePlainSchema(const std::string& name, const std::string& fixture);

// Every object under SITE/ in the stack's bucket, keyed without the site,
// with its bytes.
std::map<std::string, std::string> SiteObjects(cloud::S3Client& s3, const std::string& site);

// The objects of |site| equal |want_site|'s byte for byte, but for the
// manifest's time and the site it names; |want_site| has more than
// |at_least| objects.
void ExpectSameExport(cloud::S3Client& s3, const std::string& site, const std::string& want_site,
                      size_t at_least);

// |text| with every |from| replaced by |to|.
std::string Replace(std::string text, const std::string& from, const std::string& to);

}  // namespace testing_support

#endif  // EGRESS_TESTS_E2E_PROGRAMS_H_
