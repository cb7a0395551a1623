// gateway_emulator: a local stand-in for the cloud migration gateway.
//
// Serves HTTPS on --port (certificate --cert, private key --key):
//   GET  /SITE/tmi/v1/auth     credentials for the local S3 server
//   POST /SITE/tmi/v1/start    204
//   POST /SITE/tmi/v1/finish   204
//   POST /SITE/tmi/v1/fail     204
// Every request must carry the header x-key with the site's key (--gateway-key
// unless the site has its own); a missing or wrong key gets 403 "denied".
//
// A plain-HTTP control API on --control-port lets tests steer and inspect one
// site at a time. All state is per site, so tests that share one emulator stay
// apart by using unique site names.
//   GET  /health                       "ok"
//   POST /sites/SITE/key               body: the key this site accepts
//   POST /sites/SITE/expiry            body: "absent" (no Expiration key),
//                                      "null" (Expiration: null) or whole
//                                      seconds from now (may be negative);
//                                      the default is 3600
//   POST /sites/SITE/routes/ROUTE      body: JSON {"status": 503, "body": "..",
//                                      "delay_ms": 2000}, any subset; a status
//                                      replaces the route's answer (the key is
//                                      then not checked), a delay holds the
//                                      answer back; {} restores the route
//   POST /sites/SITE/token             body: "per-call" (every credentials
//                                      reply holds a new session token,
//                                      --session-token plus "-N" for the Nth
//                                      reply) or "fixed" (the default)
//   GET  /sites/SITE/calls             JSON array of every call, oldest first:
//                                      {"method", "host" (the Host header),
//                                      "route", "key" (null when
//                                      the header was absent or empty: the
//                                      HTTP library drops empty headers),
//                                      "content_type"
//                                      (null when absent), "body"}
//   POST /sites/SITE/reset             forgets everything about the site
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

// A zero port or an empty cert or key means "not given"; ParseArgs refuses those, and every other
// field has a usable default.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int control_port = 0;
  std::string cert;
  std::string key;
  std::string gateway_key = "test-key";
  std::string bucket = "egress-test";
  std::string region = "us-east-1";
  std::string access_key_id = "S3RVER";
  std::string secret_access_key = "S3RVER";
  std::string session_token = "emulator-session-token";
};

// What SetRoute stores for one route. The body counts only together with a status: {"delay_ms":
// 2000} alone holds the request for two seconds and then lets the normal answer through.
struct RouteOverride {
  std::optional<int> status;
  std::string body;
  int delay_ms = 0;
};

enum class ExpiryMode { kSeconds, kAbsent, kNull };

// Comes into being with these defaults the first time a request or a setting names the site, so
// tests need not register one.
struct Site {
  std::optional<std::string> key;  // unset: the --gateway-key
  ExpiryMode expiry_mode = ExpiryMode::kSeconds;
  long long expiry_seconds = 3600;
  std::map<std::string, RouteOverride> routes;
  // An explicit array, since a default json value is null and a site that was set up but not yet
  // called would then list its calls as null instead of [].
  json calls = json::array();
  bool token_per_call = false;
  // Counts the per-call tokens only. Changing the token mode keeps the count; Reset drops it with
  // the rest of the site.
  int tokens_issued = 0;
};

// Shared by the worker threads of both servers: the gateway calls Serve, the control API the other
// public methods. The options never change after construction and are read without the lock; the
// sites are touched only under it.
class Emulator {
 public:
  explicit Emulator(Options options) : options_(std::move(options)) {}

  // Records the call first, then applies delay, override, route, method and key checks in that
  // order. So a call that is refused or still held back already shows in Calls.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    const std::string site_name = req.matches[1];
    const std::string route = req.matches[2];
    std::optional<std::string> key;
    if (req.has_header("x-key")) key = req.get_header_value("x-key");

    // Copies of the site's settings, taken under one lock, so that the rest runs without it. A
    // setting changed while this request is held back does not alter its answer, and a Reset
    // meanwhile leaves no dangling reference.
    RouteOverride over;
    std::string want_key;
    ExpiryMode expiry_mode;
    long long expiry_seconds;
    bool token_per_call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Site& site = sites_[site_name];
      json call = {{"method", req.method},
                   {"host", req.get_header_value("Host")},
                   {"route", route},
                   {"key", key ? json(*key) : json(nullptr)},
                   {"content_type", req.has_header("Content-Type")
                                        ? json(req.get_header_value("Content-Type"))
                                        : json(nullptr)},
                   {"body", req.body}};
      site.calls.push_back(std::move(call));
      if (auto it = site.routes.find(route); it != site.routes.end()) over = it->second;
      want_key = site.key.value_or(options_.gateway_key);
      expiry_mode = site.expiry_mode;
      expiry_seconds = site.expiry_seconds;
      token_per_call = site.token_per_call;
    }
    // Tells how the key compares without printing it, and does so even where an override keeps the
    // key from being checked. The flush brings the line out at once when the output goes to a file
    // or a pipe.
    std::printf("%s %s site=%s key=%s\n", req.method.c_str(), route.c_str(), site_name.c_str(),
                key ? (*key == want_key ? "ok" : "wrong") : "absent");
    std::fflush(stdout);

    // Sleeps with the lock released; otherwise one delayed route would stall every site and the
    // control API.
    if (over.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(over.delay_ms));
    // Comes before the checks below, so an override also works for a route name the emulator does
    // not know.
    if (over.status) {
      res.status = *over.status;
      res.body = over.body;
      return;
    }
    const bool is_auth = route == "auth";
    // The order of the three checks decides the answer when several fail: a POST to auth with a
    // wrong key gets 405, not 403.
    if (!is_auth && route != "start" && route != "finish" && route != "fail") {
      res.status = 404;
      res.body = "unknown route";
      return;
    }
    if (req.method != (is_auth ? "GET" : "POST")) {
      res.status = 405;
      res.body = "method not allowed";
      return;
    }
    if (!key || *key != want_key) {
      res.status = 403;
      res.body = "denied";
      return;
    }
    if (!is_auth) {
      res.status = 204;
      return;
    }
    std::string token = options_.session_token;
    if (token_per_call) {
      // Looks the site up again, as the first lock is long released. Counting under the lock gives
      // concurrent replies different numbers: with the default token, "emulator-session-token-1",
      // then "-2". After a Reset during the delay the site is created anew and the count starts at
      // 1.
      std::lock_guard<std::mutex> lock(mu_);
      token += "-" + std::to_string(++sites_[site_name].tokens_issued);
    }
    json reply = {{"AccessKeyId", options_.access_key_id},
                  {"SecretAccessKey", options_.secret_access_key},
                  {"SessionToken", token},
                  {"Region", options_.region},
                  {"Bucket", options_.bucket}};
    // The mode kAbsent matches neither line, which leaves the member out of the reply.
    if (expiry_mode == ExpiryMode::kNull) reply["Expiration"] = nullptr;
    if (expiry_mode == ExpiryMode::kSeconds) reply["Expiration"] = RFC3339FromNow(expiry_seconds);
    res.status = 200;
    res.set_content(reply.dump(), "application/json");
  }

  // Takes the text whole, so a trailing newline becomes part of the key. An empty text is still a
  // set key and does not fall back to the gateway key.
  void SetKey(const std::string& site, const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    sites_[site].key = key;
  }

  // Parses before it takes the lock or touches the site, so a refused text leaves the former
  // expiry in place.
  bool SetExpiry(const std::string& site, const std::string& text) {
    ExpiryMode mode = ExpiryMode::kSeconds;
    long long seconds = 0;
    if (text == "absent") {
      mode = ExpiryMode::kAbsent;
    } else if (text == "null") {
      mode = ExpiryMode::kNull;
    } else {
      char* end = nullptr;
      seconds = std::strtoll(text.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use: "-60" is read to its end and accepted,
      // "3600s" stops at the "s" and is refused. Empty text needs its own test, because there the
      // stop is the terminating NUL as well.
      if (text.empty() || *end != '\0') return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    sites_[site].expiry_mode = mode;
    sites_[site].expiry_seconds = seconds;
    return true;
  }

  // Replaces the route's override as a whole, without merging: {"delay_ms": 100} sent after
  // {"status": 503} drops the status. Members with other names are ignored, and a wrong type
  // refuses the body with nothing changed.
  bool SetRoute(const std::string& site, const std::string& route, const std::string& body) {
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object, so
    // the one check below covers both cases.
    json override_json = json::parse(body, nullptr, false);
    if (!override_json.is_object()) return false;
    RouteOverride over;
    if (override_json.contains("status")) {
      // Refuses "503" in quotes and also 503.0, which the JSON library holds as a floating-point
      // number.
      if (!override_json["status"].is_number_integer()) return false;
      over.status = override_json["status"].get<int>();
    }
    if (override_json.contains("body")) {
      if (!override_json["body"].is_string()) return false;
      over.body = override_json["body"].get<std::string>();
    }
    if (override_json.contains("delay_ms")) {
      if (!override_json["delay_ms"].is_number_integer()) return false;
      over.delay_ms = override_json["delay_ms"].get<int>();
    }
    std::lock_guard<std::mutex> lock(mu_);
    sites_[site].routes[route] = over;
    return true;
  }

  bool SetToken(const std::string& site, const std::string& mode) {
    if (mode != "per-call" && mode != "fixed") return false;
    std::lock_guard<std::mutex> lock(mu_);
    sites_[site].token_per_call = mode == "per-call";
    return true;
  }

  // Uses find, as operator[] would create the site just by asking. The text is built under the
  // lock because Serve may be appending to the same array.
  std::string Calls(const std::string& site) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sites_.find(site);
    return it == sites_.end() ? "[]" : it->second.calls.dump();
  }

  void Reset(const std::string& site) {
    std::lock_guard<std::mutex> lock(mu_);
    sites_.erase(site);
  }

 private:
  // Uses gmtime_r since several workers may format times at once, and gmtime shares one static
  // buffer. The time is UTC, which the literal Z states; -60 gives a time one minute ago.
  static std::string RFC3339FromNow(long long seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
  }

  const Options options_;
  std::mutex mu_;
  std::map<std::string, Site> sites_;  // guarded by mu_
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: gateway_emulator --port N --control-port N --cert FILE --key FILE\n"
               "         [--host ADDR] [--gateway-key KEY] [--bucket NAME] [--region NAME]\n"
               "         [--access-key-id ID] [--secret-access-key SECRET]\n"
               "         [--session-token TOKEN]\n");
  std::exit(2);
}

// Every flag takes the next argument as its value, whatever that looks like; a repeated flag keeps
// the last value. A flag without a value or an unknown one ends the program through Usage.
Options ParseArgs(int argc, char** argv) {
  Options o;
  // Points into the local options, so a text flag is stored by one lookup; a new text option needs
  // only a row here.
  std::map<std::string, std::string*> texts = {
      {"--host", &o.host},
      {"--cert", &o.cert},
      {"--key", &o.key},
      {"--gateway-key", &o.gateway_key},
      {"--bucket", &o.bucket},
      {"--region", &o.region},
      {"--access-key-id", &o.access_key_id},
      {"--secret-access-key", &o.secret_access_key},
      {"--session-token", &o.session_token},
  };
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage();
    std::string value = argv[++i];
    if (flag == "--port") {
      o.port = std::atoi(value.c_str());
    } else if (flag == "--control-port") {
      o.control_port = std::atoi(value.c_str());
    } else if (auto it = texts.find(flag); it != texts.end()) {
      *it->second = value;
    } else {
      Usage();
    }
  }
  // atoi gives 0 for text that is no number, so "--port abc" is caught here just like a missing
  // port.
  if (o.port <= 0 || o.control_port <= 0 || o.cert.empty() || o.key.empty()) Usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseArgs(argc, argv);
  // A client that gives up on a delayed answer closes its connection; writing to it would raise
  // SIGPIPE, which by default ends the process. Ignored, the write merely fails.
  std::signal(SIGPIPE, SIG_IGN);
  Emulator emulator(options);

  httplib::SSLServer gateway(options.cert.c_str(), options.key.c_str());
  if (!gateway.is_valid()) {
    std::fprintf(stderr, "gateway_emulator: cannot load %s / %s\n", options.cert.c_str(),
                 options.key.c_str());
    return 1;
  }
  // Delayed routes hold a worker each, and many tests share the emulator.
  gateway.new_task_queue = [] { return new httplib::ThreadPool(128); };
  // Two captures of one path segment each, which Serve reads as matches 1 and 2: /shop/tmi/v1/auth
  // gives "shop" and "auth". The route is left open so that unknown names reach Serve and are
  // recorded too.
  const std::string route_pattern = R"(/([^/]+)/tmi/v1/([^/]+))";
  auto serve = [&](const httplib::Request& req, httplib::Response& res) {
    emulator.Serve(req, res);
  };
  // Both methods lead to the same handler, which lets Serve record a call with the wrong one of
  // the two and answer it with 405.
  gateway.Get(route_pattern, serve);
  gateway.Post(route_pattern, serve);

  httplib::Server control;
  // The control API has its own server and workers, so it still answers when delayed routes hold
  // the gateway's.
  control.new_task_queue = [] { return new httplib::ThreadPool(16); };
  control.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  control.Post(R"(/sites/([^/]+)/key)", [&](const httplib::Request& req, httplib::Response& res) {
    emulator.SetKey(req.matches[1], req.body);
    res.status = 204;
  });
  control.Post(R"(/sites/([^/]+)/expiry)",
               [&](const httplib::Request& req, httplib::Response& res) {
                 if (!emulator.SetExpiry(req.matches[1], req.body)) {
                   res.status = 400;
                   res.set_content("expiry must be absent, null or whole seconds", "text/plain");
                   return;
                 }
                 res.status = 204;
               });
  control.Post(R"(/sites/([^/]+)/routes/([^/]+))",
               [&](const httplib::Request& req, httplib::Response& res) {
                 if (!emulator.SetRoute(req.matches[1], req.matches[2], req.body)) {
                   res.status = 400;
                   res.set_content(R"(want a JSON object with "status", "body" and/or "delay_ms")",
                                   "text/plain");
                   return;
                 }
                 res.status = 204;
               });
  control.Post(R"(/sites/([^/]+)/token)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!emulator.SetToken(req.matches[1], req.body)) {
      res.status = 400;
      res.set_content("token must be per-call or fixed", "text/plain");
      return;
    }
    res.status = 204;
  });
  control.Get(R"(/sites/([^/]+)/calls)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(emulator.Calls(req.matches[1]), "application/json");
  });
  control.Post(R"(/sites/([^/]+)/reset)", [&](const httplib::Request& req, httplib::Response& res) {
    emulator.Reset(req.matches[1]);
    res.status = 204;
  });

  // Both ports are bound before the thread starts: returning from main with a thread still
  // joinable would call std::terminate. It also means that both are taken by the time the line
  // below is printed.
  if (!gateway.bind_to_port(options.host, options.port)) {
    std::fprintf(stderr, "gateway_emulator: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  if (!control.bind_to_port(options.host, options.control_port)) {
    std::fprintf(stderr, "gateway_emulator: cannot listen on %s:%d\n", options.host.c_str(),
                 options.control_port);
    return 1;
  }
  // listen_after_bind blocks, so the gateway gets a thread of its own and the control API runs on
  // the main one.
  std::thread gateway_thread([&] { gateway.listen_after_bind(); });
  std::printf("gateway_emulator: https on %s:%d, control on http://%s:%d\n", options.host.c_str(),
              options.port, options.host.c_str(), options.control_port);
  std::fflush(stdout);
  control.listen_after_bind();
  // Reached once the control server has ended. Stopping the gateway makes its listen call return,
  // without which the join would wait forever.
  gateway.stop();
  gateway_thread.join();
  return 0;
}
