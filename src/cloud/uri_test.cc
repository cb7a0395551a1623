/*
 * Checks how an instance URL becomes a site, domain and stack, and how calls built from those
 * reach the migration gateway. The parse tests need no network; the GatewayTest cases send
 * requests to an emulator and then ask it what it received, under a fresh site name that keeps
 * their calls and route overrides apart. A URI must be parsed before call can build its host, and
 * the notices go out for the Customer set last.
 */
#include "cloud/uri.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "cloud/credentials.h"
#include "cloud/gateway.h"
#include "gateway_testing.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using testing::GatewayCall;
using testing::GatewayEmulator;
using testing::InstanceURL;
using testing::kTestKey;
using testing::NewURI;
using testing::UniqueSite;
using Lines = std::vector<std::string>;

// The first label is the site and the last but one the domain, so acme.a.b.example.com gives acme
// and example. Under tolvanelab the second label names the stack: acme.demo.tolvanelab.com gives
// demo.service, and with only three labels that second label is the domain itself, giving
// tolvanelab.service.
TEST(ParseURLTest, SplitsHostIntoSiteDomainAndStack) {
  const std::string kNotFormatted = "INFO Cloud URL not formatted correctly";
  // A text such as acme.tolvane.com:8443 reads as a scheme up to the colon with no slashes after
  // it, so its host is empty and it fails the check for three labels.
  struct Case {
    std::string url;
    bool ok;
    std::string site, domain, stack, scheme;
    Lines log;
  } cases[] = {
      {"https://acme.tolvane.com", true, "acme", "tolvane", "app", "https", {}},
      {"https://acme.a.b.example.com/x?y#z", true, "acme", "example", "app", "https", {}},
      {"https://acme.demo.tolvanelab.com", true, "acme", "tolvanelab", "demo.service", "https", {}},
      {"https://acme.tolvanelab.com",
       true,
       "acme",
       "tolvanelab",
       "tolvanelab.service",
       "https",
       {}},
      // The lab label is compared exactly, case included.
      {"https://acme.demo.TolvaneLab.com", true, "acme", "TolvaneLab", "app", "https", {}},
      {"http://acme.tolvane.com",
       true,
       "acme",
       "tolvane",
       "app",
       "http",
       {"INFO incorrect http scheme found, using https instead"}},
      {"HTTPS://acme.tolvane.com", true, "acme", "tolvane", "app", "https", {}},
      // The port stays in the last label.
      {"https://acme.tolvane.com:8443", true, "acme", "tolvane", "app", "https", {}},
      {"https://acme.x.tolvane:8443", true, "acme", "x", "app", "https", {}},
      {"https://user:pw@acme.tolvane.com", true, "acme", "tolvane", "app", "https", {}},
      // No scheme, or no "//" after it: no host part.
      {"acme.tolvane.com", false, "", "", "", "", {kNotFormatted}},
      {"acme.tolvane.com:8443", false, "", "", "", "", {kNotFormatted}},
      {"https:acme.tolvane.com", false, "", "", "", "", {kNotFormatted}},
      {"", false, "", "", "", "", {kNotFormatted}},
      {"https://", false, "", "", "", "", {kNotFormatted}},
      {"https://tolvane.com", false, "", "", "", "", {kNotFormatted}},
      {"https://localhost:8443", false, "", "", "", "", {kNotFormatted}},
      // An empty label (found by tests/fuzz/instance_url_fuzz): no site, or a
      // domain that is not the one meant.
      {"https://.acme.tolvane.com", false, "", "", "", "", {kNotFormatted}},
      {"http://e.a.b.c.%ba.@.exab.exam845#z", false, "", "", "", "", {kNotFormatted}},
      {"https://acme..tolvane.com", false, "", "", "", "", {kNotFormatted}},
      {"https://acme.tolvane.com.", false, "", "", "", "", {kNotFormatted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    base::LogCapture capture;
    URI uri = NewURI(c.url);
    EXPECT_EQ(uri.parseURL(), c.ok);
    EXPECT_EQ(capture.lines(), c.log);
    // A refused URL returns before Site, Domain, Stack and Scheme are set, so there is nothing to
    // compare.
    if (!c.ok) continue;
    EXPECT_EQ(uri.Site, c.site);
    EXPECT_EQ(uri.Domain, c.domain);
    EXPECT_EQ(uri.Stack, c.stack);
    EXPECT_EQ(uri.Scheme, c.scheme);
  }
}

TEST(ParseURLTest, ParserErrorsAreLoggedAsErrors) {
  // libcurl refuses the first three: a port that is not a number, a space in the host, a port
  // above 65535. The newline and the leading colon are refused earlier, in SplitURL.
  for (std::string url :
       {"https://acme.tolvane.com:port", "https://ac me.tolvane.com",
        "https://acme.tolvane.com:99999", "https://acme.tolvane.com\n", ":acme.tolvane.com"}) {
    SCOPED_TRACE(url);
    base::LogCapture capture;
    URI uri = NewURI(url);
    EXPECT_FALSE(uri.parseURL());
    Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ERROR invalid cloud URL: ")) << lines[0];
  }
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body but still run TearDown.
    ASSERT_TRUE(testing::UseTestGateway() && emulator_.available())
        << "the gateway emulator is not running: scripts/stack.sh start BUILD_DIR, then "
           "source /tmp/egress-stack/env";
    site_ = UniqueSite("gw");
  }
  void TearDown() override { SetGatewayDeadlineForTesting(0ms); }

  // Parses without Verify, so no auth call is made and Customer stays as it was; a test can then
  // count just the calls it makes itself.
  URI Instance(const std::string& key = std::string(kTestKey)) {
    URI uri = NewURI(InstanceURL(site_), key);
    EXPECT_TRUE(uri.parseURL());
    return uri;
  }

  std::vector<GatewayCall> Calls() { return Calls(site_); }
  std::vector<GatewayCall> Calls(const std::string& site) {
    std::vector<GatewayCall> calls;
    base::Error err = emulator_.Calls(site, &calls);
    // A failed query returns an empty list, so it is reported here; a caller expecting zero calls
    // would otherwise pass.
    EXPECT_TRUE(err.ok()) << err.message();
    return calls;
  }

  void SetRoute(const std::string& route, const std::string& route_override) {
    base::Error err = emulator_.SetRoute(site_, route, route_override);
    // The assertion leaves only this helper; the test goes on, already marked as failed.
    ASSERT_TRUE(err.ok()) << err.message();
  }

  GatewayEmulator emulator_;
  std::string site_;
};

// Every form of instance URL reaches its own gateway host over verified TLS
// (the emulator's certificate names each host), whatever the URL's scheme,
// port or path.
TEST_F(GatewayTest, VerifyReachesTheGatewayHostOfTheURL) {
  // The port sits in the last label, which the gateway host does not use, so acme.com:8080 still
  // gives gateway.app.acme.com. The extra labels x and y are dropped likewise.
  struct Case {
    std::string url_format;
    std::string host;
  } cases[] = {
      {"https://{}.acme.com", "gateway.app.acme.com"},
      {"https://{}.x.y.acme.com", "gateway.app.acme.com"},
      {"http://{}.acme.com:8080/some/path", "gateway.app.acme.com"},
      {"https://{}.demo.tolvanelab.com", "gateway.demo.service.tolvanelab.com"},
      {"https://{}.tolvanelab.com", "gateway.tolvanelab.service.tolvanelab.com"},
  };
  for (const auto& c : cases) {
    // A site of its own for each URL, so the list below holds just the one auth call that Verify
    // makes.
    std::string site = UniqueSite("gwv");
    std::string url = fmt::format(fmt::runtime(c.url_format), site);
    SCOPED_TRACE(url);
    base::LogCapture capture;
    URI uri = NewURI(url, std::string(kTestKey));
    ASSERT_TRUE(uri.Verify()) << capture.text();

    std::vector<GatewayCall> calls = Calls(site);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].host, c.host);
    EXPECT_EQ(calls[0].route, "auth");
    EXPECT_EQ(calls[0].key, std::string(kTestKey));
    EXPECT_EQ(calls[0].content_type, std::nullopt);
    EXPECT_EQ(calls[0].body, "");

    EXPECT_EQ(Customer().URL, url);
    EXPECT_EQ(Customer().Site, site);
    EXPECT_EQ(Customer().Key, kTestKey);
  }
}

// Verify fetches the credentials through a copy of the URI and they are installed for the whole
// process, so they are read back through Creds and S3.
TEST_F(GatewayTest, VerifyInstallsTheCredentials) {
  base::LogCapture capture;
  URI uri = NewURI(InstanceURL(site_), std::string(kTestKey));
  ASSERT_TRUE(uri.Verify()) << capture.text();
  EXPECT_EQ(capture.lines(), Lines{});

  Credentials creds = Creds();
  EXPECT_EQ(creds.AccessID, "S3RVER");
  EXPECT_EQ(creds.Secret, "S3RVER");
  EXPECT_EQ(creds.Region, "us-east-1");
  EXPECT_EQ(creds.Bucket, "egress-test");
  EXPECT_FALSE(creds.SessionToken.empty());
  ASSERT_TRUE(creds.Expiration.has_value());
  EXPECT_GT(*creds.Expiration, std::chrono::system_clock::now() + 30min);
  EXPECT_EQ(S3().Bucket, "egress-test");
  EXPECT_NE(S3().Uploader, nullptr);
}

TEST_F(GatewayTest, RefusedKeyFailsVerificationAndKeepsCustomer) {
  // Verify assigns Customer only after both the parse and the credentials succeed, so a known
  // instance is put there first to show that a refused key leaves it alone.
  URI before = NewURI("https://before.acme.com", "k");
  before.Site = "before";
  SetCustomerForTesting(before);
  base::LogCapture capture;
  URI uri = NewURI(InstanceURL(site_), "wrong-key");
  EXPECT_FALSE(uri.Verify());
  // The line ends with its colon: the cause is not logged.
  EXPECT_EQ(capture.lines(),
            Lines{"INFO unable to verify credentials, please verify key and try again:"});
  EXPECT_EQ(Customer().Site, "before");
  std::vector<GatewayCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, "wrong-key");
}

TEST_F(GatewayTest, StatusDecidesSuccess) {
  URI uri = Instance();
  // call empties the response before anything else, so the old text must be gone even though a 204
  // brings no body.
  std::string reply = "stale";

  SetRoute("start", R"({"status": 204})");
  base::Error err = uri.call("POST", "start", "", &reply);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(reply, "");

  // 299 is the top of the accepted range, 200 to 299; the 302 below is outside it and comes back
  // as an error with its body.
  SetRoute("start", R"({"status": 299, "body": "fine"})");
  err = uri.call("POST", "start", "", &reply);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(reply, "fine");

  SetRoute("start", R"({"status": 403, "body": "denied"})");
  EXPECT_EQ(uri.call("POST", "start", "", &reply).message(), "cloud service returned: 403: denied");

  SetRoute("start", R"({"status": 302, "body": "elsewhere"})");
  EXPECT_EQ(uri.call("POST", "start", "", &reply).message(),
            "cloud service returned: 302: elsewhere");

  // The emulator's own refusal of a wrong key.
  URI wrong = Instance("nope");
  EXPECT_EQ(wrong.call("GET", "auth", "", &reply).message(), "cloud service returned: 403: denied");
}

TEST_F(GatewayTest, DeadlineCoversTheWholeCall) {
  // The emulator waits 5000 ms, so the call must give up first. Its message names the timeout but
  // must not contain the key, and Start then replaces it with a fixed text.
  SetGatewayDeadlineForTesting(300ms);
  SetRoute("start", R"({"delay_ms": 5000})");
  URI uri = Instance();
  std::string reply;
  base::Error err = uri.call("POST", "start", "", &reply);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kTestKey), std::string::npos) << err.message();

  SetCustomerForTesting(uri);
  EXPECT_EQ(Start().message(), "cloud failed to respond for start notice, please retry");
}

TEST_F(GatewayTest, NoticesCarryKeyAndBodyWithoutContentType) {
  SetCustomerForTesting(Instance());
  std::string script = "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (`id` int);\n";
  std::string big(2 << 20, 'x');  // beyond the size where curl would wait for 100-continue
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(Finish(script).ok());
  ASSERT_TRUE(Finish(big).ok());
  // Begins after Start and Finish, so it covers Fail alone. The quotes and newline in the reason
  // must arrive unescaped.
  base::LogCapture capture;
  Fail("connection lost: \"x\"\n");
  EXPECT_EQ(capture.lines(), Lines{});

  std::vector<GatewayCall> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  std::string want_routes[] = {"start", "finish", "finish", "fail"};
  std::string want_bodies[] = {"", script, big, "connection lost: \"x\"\n"};
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].method, "POST");
    EXPECT_EQ(calls[i].route, want_routes[i]);
    EXPECT_EQ(calls[i].key, std::string(kTestKey));
    EXPECT_EQ(calls[i].content_type, std::nullopt);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two megabytes of text.
    EXPECT_TRUE(calls[i].body == want_bodies[i]) << calls[i].body.size();
  }
}

TEST_F(GatewayTest, FailedNotices) {
  SetCustomerForTesting(Instance());
  // Each notice treats a 500 in its own way: Start hides the cause, Finish appends it, and Fail
  // drops it without a log line. None is sent again.
  SetRoute("start", R"({"status": 500, "body": "down"})");
  SetRoute("finish", R"({"status": 500, "body": "oops"})");
  SetRoute("fail", R"({"status": 500, "body": "also down"})");
  base::LogCapture capture;
  EXPECT_EQ(Start().message(), "cloud failed to respond for start notice, please retry");
  EXPECT_EQ(Finish("x").message(),
            "cloud failed to respond for finish notice, please retry or contact support "
            "cloud service returned: 500: oops");
  Fail("cloud failed to respond for start notice, please retry");
  EXPECT_EQ(capture.lines(), Lines{});
  std::vector<GatewayCall> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].route, "fail");
  EXPECT_EQ(calls[2].body, "cloud failed to respond for start notice, please retry");
}

TEST_F(GatewayTest, TLSIsAlwaysVerified) {
  std::string reply;
  // A gateway host that the certificate does not name.
  URI other = NewURI(fmt::format("https://{}.unnamed.com", site_), std::string(kTestKey));
  ASSERT_TRUE(other.parseURL());
  EXPECT_FALSE(other.call("GET", "auth", "", &reply).ok());

  // A trust store without the test CA.
  std::string ca = std::getenv("SSL_CERT_FILE");
  // ca is a copy, so the old value survives this change; it is put back before the checks, for
  // later tests in this process.
  testing_support::SetVariable("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  base::Error err = Instance().call("GET", "auth", "", &reply);
  testing_support::SetVariable("SSL_CERT_FILE", ca.c_str());
  EXPECT_FALSE(err.ok());
  // That text is used once a status has arrived, so its absence shows the call ended before a
  // reply.
  EXPECT_EQ(err.message().find("cloud service returned"), std::string::npos) << err.message();
  EXPECT_EQ(Calls().size(), 0u);
}

TEST_F(GatewayTest, KeyThatWouldBreakTheHeaderIsNotSent) {
  std::string reply;
  // call scans the key and stops at the carriage return, before a request is sent. The error
  // leaves the key out, so x-other must not turn up in it.
  base::Error err = Instance("test-key\r\nx-other: 1").call("GET", "auth", "", &reply);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().find("x-other"), std::string::npos) << err.message();
  EXPECT_EQ(Calls().size(), 0u);
}

}  // namespace
}  // namespace cloud
