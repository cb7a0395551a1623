// The round trip an importer makes of an export: the schema script loads
// into an empty MySQL schema, and every part loads back into its table with
// LOAD DATA, giving the rows of the source. Base64 and UUID fields are
// decoded on the way in, as the importer does; every other field is taken
// as it is.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cloud/s3_client.h"
#include "programs.h"
#include "source/connection.h"
#include "source/pool.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::CreateSchema;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::RunSQL;
using testing_support::SiteObjects;
using testing_support::StackSetting;

// One column that the export writes (generated ones are left out): the
// variable LOAD DATA reads its field into, and the expression that sets the
// column from it.
struct LoadColumn {
  std::string name, var, set;
};

// The columns of |table| in |schema| that the export writes, in order.
std::vector<LoadColumn> LoadColumns(const std::string& schema,
                                                             const std::string& table) {
  std::string out = RunSQL(fmt::format(
      "select column_name, data_type, column_type from information_schema.columns where "
      "table_schema = '{}' and table_name = '{}' and generation_expression = '' order by "
      "ordinal_position",
      schema, table));
  std::vector<LoadColumn> columns;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type, column_type;
    std::getline(fields, name, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, column_type, '\t');
    std::string var = "@v" + std::to_string(columns.size());
    std::string set = var;
    if (column_type == "binary(16)") {
      set = "uuid_to_bin(" + var + ")";
    } else if (type == "blob" || type == "mediumblob" || type == "longblob" ||
               type == "varbinary" || type == "binary") {
      set = "from_base64(" + var + ")";
    } else if (type == "json") {
      set = "convert(" + var + " using utf8mb4)";  // JSON takes no binary string
    }
    columns.push_back({"`" + name + "`", var, set});
  }
  return columns;
}

// Every row of |table| in |schema|, in key order, as the client prints them.
std::string Rows(const std::string& schema, const std::string& table) {
  return RunSQL(fmt::format("set names utf8mb4; select * from `{}` order by 1, 2", table), schema);
}

TEST(RoundTripTest, SchemaScriptAndPartsGiveBackTheSourceRows) {
  static std::mt19937_64 rng(std::random_device{}());
  const std::string site = fmt::format("rt{:08x}", static_cast<uint32_t>(rng()));
  std::string source = CreateSchema("rt", "tests/fixtures/e2e/minimal.sql");
  std::ifstream values(testing_support::SourcePath("tests/fixtures/round_trip/values.sql"));
  RunSQL(std::string(std::istreambuf_iterator<char>(values), {}), source);

  fs::path work = fs::temp_directory_path() / ("egress-" + site);
  fs::create_directories(work);
  RunResult run = RunProgram(
      {EGRESS_BINARY, "-key", "test-key", "-site", "https://" + site + ".tolvane.com", "-server",
       StackSetting("EGRESS_TEST_MYSQL_HOST"), "-port", StackSetting("EGRESS_TEST_MYSQL_PORT"),
       "-username", StackSetting("EGRESS_TEST_MYSQL_USER"), "-password",
       StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), "-database", source},
      {"EGRESS_GATEWAY_ADDRESS=" + StackSetting("EGRESS_TEST_GATEWAY_ADDRESS"),
       "AWS_ENDPOINT_URL_S3=" + StackSetting("EGRESS_TEST_S3_ENDPOINT"),
       "SSL_CERT_FILE=" + StackSetting("EGRESS_TEST_CA_FILE")},
      work.string());
  ASSERT_EQ(run.status, 0) << run.log;

  std::shared_ptr<cloud::S3Client> s3;
  ASSERT_TRUE(cloud::S3Client::New({"S3RVER", "S3RVER", "", "us-east-1",
                                    StackSetting("EGRESS_TEST_S3_ENDPOINT")},
                                   &s3)
                  .ok());
  std::map<std::string, std::string> objects = SiteObjects(*s3, site);
  json manifest = json::parse(objects["manifest.json"]);

  // The script, as one call of several statements (its procedures hold
  // semicolons of their own), into an empty schema.
  std::string target = CreateSchema("rt_target");
  std::shared_ptr<source::Pool> pool;
  ASSERT_TRUE(source::dbinit(testing_support::MySQL8Connection(target), &pool).ok());
  base::Error err = pool->ExecLong(objects[source + "/schema.sql"]);
  ASSERT_TRUE(err.ok()) << err.message();

  std::map<std::string, int> parts;
  for (const json& member : manifest["schemas"][0]["members"]) {
    const std::string table = member["table"];
    const std::string key = member["key"];
    const fs::path file = work / fmt::format("{}_{}.csv", table, int(member["part_index"]));
    std::ofstream(file, std::ios::binary) << objects[key.substr(site.size() + 1)];
    std::string columns, sets;
    for (const LoadColumn& c : LoadColumns(source, table)) {
      columns += (columns.empty() ? "" : ", ") + c.var;
      sets += (sets.empty() ? "" : ", ") + c.name + " = " + c.set;
    }
    const fs::path load = work / "load.sql";
    std::ofstream(load) << fmt::format(
        "load data local infile '{}' into table `{}` character set binary fields terminated by "
        "',' optionally enclosed by '\"' escaped by '' lines terminated by '\\n' ({}) set {};",
        file.string(), table, columns, sets);
    testing_support::Shell(fmt::format(
        "mariadb --no-defaults --local-infile=1 -h {} -P {} -u {} -p{} {} < '{}'",
        StackSetting("EGRESS_TEST_MYSQL_HOST"), StackSetting("EGRESS_TEST_MYSQL_PORT"),
        StackSetting("EGRESS_TEST_MYSQL_USER"), StackSetting("EGRESS_TEST_MYSQL_PASSWORD"),
        target, load.string()));
    parts[table]++;
  }
  for (const char* table : {"kvt_values", "kvt_pairs", "kvt_users"}) {
    SCOPED_TRACE(table);
    EXPECT_GT(parts[table], 0);
    EXPECT_EQ(Rows(target, table), Rows(source, table));
  }
  fs::remove_all(work);
}

}  // namespace
