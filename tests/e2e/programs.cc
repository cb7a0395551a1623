/*
 * Runs a program under test in a forked child, collects its standard error while it runs, and
 * reads back what it left in the bucket and on the database servers. RunProgram works on pipes
 * directly because it may have to kill the child midway, while the SQL helpers go through Shell,
 * which records a test failure on a bad exit. Exports are compared by loading both sites into maps
 * and treating their manifests apart from the other objects.
 */
#include "programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "s3_test_client.h"
#include "testing.h"

namespace testing_support {

using json = nlohmann::json;

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, const RunOptions& options) {
  int in[2], err[2];
  if (pipe(in) != 0 || pipe(err) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(in[1]);
    close(err[0]);
    // The root changes first, so |dir| and the program's path are both looked up inside it. Exit
    // codes 125, 126 and 127 tell a failed chroot, chdir and execve apart.
    if (!options.root.empty() && chroot(options.root.c_str()) != 0) _exit(125);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  (void)!write(in[1], "ok\n", 3);
  close(in[1]);

  // Without O_NONBLOCK the read loop below would block on an empty pipe that another process still
  // holds open, and the child's end would go unnoticed.
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  RunResult r;
  bool killed = false, ended = false;
  int status = 0;
  for (bool open = true; open;) {
    if (!ended) {
      pollfd p{err[0], POLLIN, 0};
      poll(&p, 1, 100);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) {
      // Windows ends lines with CR LF; |kill_at| is matched without the CRs.
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') r.log += buf[i];
      }
      // The whole log is searched, so a text split between two reads is still found.
      if (!options.kill_at.empty() && !killed && r.log.find(options.kill_at) != std::string::npos) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    // |ended| is tested before waitpid can set it, so the pass after the child is reaped skips the
    // poll and drains the pipe once more.
    if (n == 0 || ended) open = false;  // what it wrote before it ended is read
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  close(err[0]);
  // Reached when standard error closed while the child was still running.
  if (!ended) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // Signal 11 gives 139; the kill made above leaves -1.
  if (WIFSIGNALED(status) && !killed) r.status = 128 + WTERMSIG(status);
  return r;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // A non-fatal check, so the caller still gets the output.
  EXPECT_EQ(status, 0) << command << "\n" << out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

std::string ServerPort(const std::string& server) {
  if (server == kPlainServer) return StackSetting("EGRESS_TEST_MYSQL_PLAIN_PORT");
  if (server == kOfferServer) return StackSetting("EGRESS_TEST_MYSQL_OFFER_PORT");
  return StackSetting("EGRESS_TEST_MYSQL_PORT");
}

// |sql| sits inside double quotes in a shell command, so its own strings take single quotes.
std::string RootSQL(const std::string& server, const std::string& sql) {
  return Shell("mariadb --no-defaults --batch --skip-column-names -uroot --socket='" +
               StackSetting("EGRESS_STACK_DIR") + "/" + server + "/sock' -e \"" + sql + "\"");
}

// The sum is null when the user has no rows; coalesce turns that into 0, which stoll can parse.
int64_t Logins(const std::string& server, const std::string& user) {
  return std::stoll(RootSQL(server,
                            "select coalesce(sum(total_connections), 0) from "
                            "performance_schema.accounts where user = '" +
                                user + "'"));
}

void ForgetLogins(const std::string& server) { RootSQL(server, "flush privileges"); }

void CreateServerSchema(const std::string& server, const std::string& name,
                        const std::string& fixture) {
  RootSQL(server, "create database " + name);  // a name of letters, digits and _
  Shell("mariadb --no-defaults -uroot --socket='" + StackSetting("EGRESS_STACK_DIR") + "/" +
        server + "/sock' '" + name + "' < '" + SourcePath(fixture) + "'");
}

void CreatePlainSchema(const std::string& name, const std::string& fixture) {
  CreateServerSchema(kPlainServer, name, fixture);
}

std::map<std::string, std::string> SiteObjects(cloud::S3Client& s3, const std::string& site) {
  std::vector<cloud::S3Client::ObjectInfo> list;
  const std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  base::Error err = ListObjectsV2(s3, bucket, site + "/", &list);
  EXPECT_TRUE(err.ok()) << err.message();
  std::map<std::string, std::string> out;
  for (const auto& o : list) {
    std::string body;
    EXPECT_TRUE(ReadObject(s3, bucket, o.key, &body).ok()) << o.key;
    // For site "rt1", the key "rt1/manifest.json" is stored as "manifest.json".
    out[o.key.substr(site.size() + 1)] = body;
  }
  return out;
}

void ExpectSameExport(cloud::S3Client& s3, const std::string& site, const std::string& want_site,
                      size_t at_least) {
  std::map<std::string, std::string> want = SiteObjects(s3, want_site), got = SiteObjects(s3, site);
  // Keeps two empty exports from passing as equal.
  ASSERT_GT(want.size(), at_least);
  json want_manifest = json::parse(want["manifest.json"]);
  json got_manifest = json::parse(got["manifest.json"]);
  want.erase("manifest.json");
  got.erase("manifest.json");
  // The count of 1 also proves that the field was there.
  EXPECT_EQ(want_manifest.erase("created_at"), 1u);
  EXPECT_EQ(got_manifest.erase("created_at"), 1u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_manifest, json::parse(Replace(want_manifest.dump(), want_site, site)));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. |from| must not
  // be empty.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace testing_support
