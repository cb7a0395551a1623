/*
 * Runs uploads against an in-memory uploader and checks the object keys, the retries and the
 * ledger of uploaded parts. The customer, environment, refresh check and ledger are process-wide
 * state that SetUp prepares, and a test that uploads must first call InstallUploader. An attempt
 * runs the refresh check and then a put, with a recorded sleep before the next attempt. Tests
 * compare the counts of all three.
 */
#include "cloud/upload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.h"
#include "cloud/credentials.h"
#include "cloud/uri.h"

namespace client {
namespace {

// Fails the first |failures| puts (each with an error of its own), then
// accepts; remembers every put.
class FakeUploader : public S3UploadAPI {
 public:
  explicit FakeUploader(int failures = 0) : failures_(failures) {}

  base::Error Upload(const PutObjectInput& input) override {
    std::lock_guard lock(mu_);
    puts.push_back({input.bucket, input.key, std::string(input.body)});
    // The put is already counted here, so with failures_ at 2 the sizes 1 and 2 fail and size 3 is
    // accepted. The error is kept so that a test can match the returned one against it.
    if (static_cast<int>(puts.size()) <= failures_) {
      errors.push_back(base::Error::New(fmt::format("put {} failed", puts.size())));
      return errors.back();
    }
    return base::Error();
  }

  struct Put {
    std::string bucket, key, body;
  };
  std::vector<Put> puts;
  std::vector<base::Error> errors;

 private:
  std::mutex mu_;
  int failures_;
};

// Records sleeps instead of sleeping.
class NoSleepEnv : public base::EnvWrapper {
 public:
  NoSleepEnv() : EnvWrapper(base::Env::Default()) {}
  // sleeps has no lock, so one thread at a time may sleep through this object.
  void Sleep(std::chrono::nanoseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::nanoseconds> sleeps;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    URI customer;
    customer.Site = "acme";
    SetCustomerForTesting(customer);
    base::SetEnv(&env_);
    SetRefreshCheckForTesting([this] { ++refresh_checks_; });
    // Goes before SetExportMySQLSchema, because a reset clears the schema name along with the
    // ledger.
    ResetManifestState();
    SetExportMySQLSchema("deskfleet");
  }
  void TearDown() override {
    // The check captures this and env_ is a member, so both are taken out before the fixture is
    // destroyed.
    SetRefreshCheckForTesting(nullptr);
    base::SetEnv(nullptr);
    ResetManifestState();
  }

  std::shared_ptr<FakeUploader> InstallUploader(int failures) {
    auto uploader = std::make_shared<FakeUploader>(failures);
    Credentials creds;
    creds.Bucket = "bucket";
    Install(creds, Loader{"bucket", uploader});
    return uploader;
  }

  NoSleepEnv env_;
  int refresh_checks_ = 0;
};

using std::chrono::seconds;

// A key is site, schema, then table and part number; without a schema that segment is dropped,
// giving acme/t_1.csv. The ledger keeps order, duplicates and parts of zero bytes.
TEST_F(UploadTest, LedgerAndKeys) {
  EXPECT_EQ(csvUploadKey("kvt_users", 0), "acme/deskfleet/kvt_users_0.csv");
  recordManifestCSVUpload("a", 0, 10);
  recordManifestCSVUpload("a", 0, 10);  // recorded twice, as asked
  recordManifestCSVUpload("b", 3, 0);
  manifestState state = copyManifestState();
  EXPECT_EQ(state.exportMySQLSchema, "deskfleet");
  EXPECT_EQ(state.manifestUploads,
            (std::vector<manifestUploadRecord>{{"a", 0, 10}, {"a", 0, 10}, {"b", 3, 0}}));

  ResetManifestState();
  state = copyManifestState();
  EXPECT_EQ(state.exportMySQLSchema, "");
  EXPECT_TRUE(state.manifestUploads.empty());
  EXPECT_EQ(csvUploadKey("t", 1), "acme/t_1.csv");
  SetExportMySQLSchema("other");
  EXPECT_EQ(csvUploadKey("t", 1), "acme/other/t_1.csv");
}

TEST_F(UploadTest, ConcurrentRecordsAreAllKept) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 50; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 20; ++i) recordManifestCSVUpload(fmt::format("t{}", t), i, 1);
    });
  }
  for (auto& w : workers) w.join();
  // 50 threads with 20 records each make 1000; a record lost to a race would lower the count.
  EXPECT_EQ(copyManifestState().manifestUploads.size(), 1000u);
}

TEST_F(UploadTest, FirstAttemptSucceeds) {
  auto uploader = InstallUploader(0);
  std::string body = "1,a\n2,b\n";
  ASSERT_TRUE(Upload("kvt_users", 0, body).ok());
  ASSERT_EQ(uploader->puts.size(), 1u);
  EXPECT_EQ(uploader->puts[0].bucket, "bucket");
  EXPECT_EQ(uploader->puts[0].key, "acme/deskfleet/kvt_users_0.csv");
  EXPECT_EQ(uploader->puts[0].body, body);
  EXPECT_EQ(copyManifestState().manifestUploads,
            (std::vector<manifestUploadRecord>{{"kvt_users", 0, 8}}));
  EXPECT_EQ(refresh_checks_, 1);
  EXPECT_TRUE(env_.sleeps.empty());
}

TEST_F(UploadTest, TwoFailuresThenSuccessIsRecordedOnce) {
  auto uploader = InstallUploader(2);
  std::string body(1000, 'x');
  ASSERT_TRUE(Upload("t", 5, body).ok());
  ASSERT_EQ(uploader->puts.size(), 3u);
  for (const auto& put : uploader->puts) {
    EXPECT_EQ(put.key, "acme/deskfleet/t_5.csv");
    EXPECT_EQ(put.body, body);  // every attempt sends the whole part
  }
  EXPECT_EQ(copyManifestState().manifestUploads,
            (std::vector<manifestUploadRecord>{{"t", 5, 1000}}));
  // Three attempts leave two gaps, so two waits, while a refresh check comes before each of the
  // three puts.
  EXPECT_EQ(env_.sleeps, (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(5)}));
  EXPECT_EQ(refresh_checks_, 3);
}

TEST_F(UploadTest, SixFailuresReturnTheLastErrorAndRecordNothing) {
  // More failures than there are attempts. The sixth error is returned without another wait, hence
  // five sleeps for six puts.
  auto uploader = InstallUploader(100);
  base::Error err = Upload("t", 0, "data");
  ASSERT_EQ(uploader->puts.size(), 6u);
  EXPECT_TRUE(err.Is(uploader->errors.back()));
  EXPECT_EQ(err.message(), "put 6 failed");
  EXPECT_TRUE(copyManifestState().manifestUploads.empty());
  EXPECT_EQ(env_.sleeps.size(), 5u);
  EXPECT_EQ(refresh_checks_, 6);
}

TEST_F(UploadTest, EachAttemptUsesTheUploaderInstalledThen) {
  auto first = InstallUploader(100);
  auto second = std::make_shared<FakeUploader>(0);
  // The refresh check after the first wait installs new credentials.
  SetRefreshCheckForTesting([&] {
    // The count is 1 before the first put and 2 before the second, so the retry goes to second.
    // The empty Credentials show that the bucket comes from the Loader.
    if (++refresh_checks_ == 2) Install(Credentials{}, Loader{"fresh", second});
  });
  ASSERT_TRUE(Upload("t", 1, "x").ok());
  EXPECT_EQ(first->puts.size(), 1u);
  ASSERT_EQ(second->puts.size(), 1u);
  EXPECT_EQ(second->puts[0].bucket, "fresh");
}

TEST_F(UploadTest, BytesUnderAKeyAreNotRecorded) {
  auto uploader = InstallUploader(1);
  ASSERT_TRUE(uploadBytesKey("acme/manifest.json", "{}").ok());
  ASSERT_EQ(uploader->puts.size(), 2u);
  EXPECT_EQ(uploader->puts[1].key, "acme/manifest.json");
  EXPECT_EQ(uploader->puts[1].body, "{}");
  EXPECT_TRUE(copyManifestState().manifestUploads.empty());
  EXPECT_EQ(env_.sleeps.size(), 1u);
  EXPECT_EQ(refresh_checks_, 2);

  uploader = InstallUploader(100);
  EXPECT_EQ(uploadBytesKey("acme/deskfleet/schema.sql", "").message(), "put 6 failed");
}

TEST_F(UploadTest, KeysOutsideTheirFolderAreRefusedAtOnce) {
  auto uploader = InstallUploader(0);
  // acme/deskfleet/../../other/t_0.csv resolves to other/t_0.csv, and that resolved key is checked
  // before the first attempt, so nothing is put, slept or recorded.
  base::Error err = Upload("../../other/t", 0, "x");
  EXPECT_EQ(err.message(),
            "object key \"other/t_0.csv\" lies outside the folder \"acme/deskfleet\"");
  EXPECT_FALSE(Upload("../t", 0, "x").ok());  // acme/t_0.csv: another schema's folder
  // uploadBytesKey is held to the site's folder; a key that merely begins with acme/ is still
  // refused when it resolves elsewhere.
  EXPECT_FALSE(uploadBytesKey("other/manifest.json", "x").ok());
  EXPECT_FALSE(uploadBytesKey("acme/../other/manifest.json", "x").ok());
  EXPECT_TRUE(uploader->puts.empty());
  EXPECT_TRUE(env_.sleeps.empty());
  EXPECT_TRUE(copyManifestState().manifestUploads.empty());
  // A name with a slash stays inside the schema's folder.
  EXPECT_TRUE(Upload("a/b", 0, "x").ok());
  EXPECT_EQ(uploader->puts.back().key, "acme/deskfleet/a/b_0.csv");
}

}  // namespace
}  // namespace client
