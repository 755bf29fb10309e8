// The per-day aggregate, on both databases: an entry of the feedback service is cut into report
// hits and documents by the service's own code, each document is read and stored as the
// collector does, and the counts read back equal the entry's exactly (an item's count is the sum
// of event1 over the hits that list it; a log text's count is its hit's event2). The PostgreSQL
// cases run against a real server started for the suite.
#include <gtest/gtest.h>

#include <map>

#include "feedback/analytics/report_document.h"
#include "feedback/analytics/report_hits.h"
#include "tests/collector/collector_process.h"
#include "tests/collector/postgres_server.h"
#include "tools/collector/report_database.h"
#include "tools/collector/report_parser.h"
#include "tools/collector/schema.h"

namespace glint::collector {
namespace {

using Items = std::map<std::string, std::int64_t>;

// One round trip: the counts that go into an entry and must come back from the database. Item
// names are a bare number, or GLM or CS followed by a number, and the summary must use the same
// names.
struct Case {
  const char* name;
  Items items;                               // item name -> count in the entry
  std::map<std::string, std::int32_t> logs;  // log text -> count
};

// Turns item names back into count slots: "GLM10" goes to GlmVersionSlot(10), "CS3" to
// ScriptVersionSlot(3) and "17" to ApiSlot(17). A name with no number in that place makes
// std::stoi throw, and counts are narrowed to 32 bits, so a case must stay in that range.
AnalyticsEntry MakeEntry(const Case& c) {
  AnalyticsEntry entry;
  for (const auto& [item, count] : c.items) {
    int slot = item.starts_with("GLM")  ? GlmVersionSlot(std::stoi(item.substr(3)))
               : item.starts_with("CS") ? ScriptVersionSlot(std::stoi(item.substr(2)))
                                        : ApiSlot(std::stoi(item));
    entry.counts[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(count);
  }
  for (const auto& [text, count] : c.logs)
    AddLogCount(entry.logs, text, count);
  return entry;
}

// Every case uses this one key, so a day's summary must show a single key however many hits the
// entry was cut into.
const AnalyticsKey kKey{"Mozilla/5.0 Chrome/119.0", "32,0,0,100", "gpu", "Windows 10", "x86_64"};

std::vector<Case> Cases() {
  std::map<std::string, std::int32_t> many_logs;
  for (int i = 0; i < 600; ++i)
    many_logs["log " + std::to_string(i)] = 1 + i % 3;
  // API items get counts from 1 to 5, GLM items from 100 to 102 and both CS items 7, so many items
  // share a count within a group but none across groups.
  Items all_items;
  for (int k = 1; k <= kApiItems; ++k)
    all_items[std::to_string(k)] = 1 + k % 5;
  for (int v = 1; v <= 255; ++v)
    all_items["GLM" + std::to_string(v)] = 100 + v % 3;
  all_items["CS2"] = 7;
  all_items["CS3"] = 7;
  // The edges covered are no items, no logs, the largest signed 32-bit count, and texts with
  // markup characters, quotes and a two-byte UTF-8 letter.
  return {
      {"the two-hit example", {{"17", 2}, {"GLM10", 5}, {"CS3", 5}}, {}},
      {"logs without items", {}, {{"a", 1}, {"b", 1}, {"c", 4}}},
      {"600 log texts and one item", {{"3", 9}}, many_logs},
      {"every item, several distinct counts", all_items, {{"x", 2147483647}}},
      {"texts that need escaping", {{"1", 1}}, {{"<script>&\"'", 3}, {"\xC3\xA9", 2}}},
  };
}

// Days of receipt keep the cases apart in one database.
std::string DayOf(std::size_t index) {
  // Index 0 gives 2026-01-01, index 8 gives 2026-01-09, and index 9 drops the padding for
  // 2026-01-10. Past index 30 the text would no longer be a date.
  return "2026-01-" + std::string(index < 9 ? "0" : "") + std::to_string(index + 1);
}

// Runs each test once per database named by the parameter. The PostgreSQL server lasts for the
// whole suite while each SQLite test gets a new file, so the tests keep to days of their own:
// January for the round trips, February for the sums.
class AggregateTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    postgres_ = new testing::PostgresServer();
    // A server that cannot start does not fail the suite: the null pointer makes SetUp skip the
    // PostgreSQL cases and show postgres_missing_ as the reason.
    if (!postgres_->Start(postgres_missing_)) {
      delete postgres_;
      postgres_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  void SetUp() override {
    std::string connection;
    if (GetParam() == "postgresql") {
      if (postgres_ == nullptr)
        GTEST_SKIP() << "PostgreSQL: " << postgres_missing_;
      connection = postgres_->ConnectionString();
    } else {
      // Only this branch sets folder_, so for PostgreSQL it stays empty and TearDown deletes
      // nothing.
      folder_ = std::filesystem::path(::testing::TempDir()) /
                ("collector-aggregate-" + std::to_string(::getpid()));
      std::filesystem::remove_all(folder_);
      std::filesystem::create_directories(folder_);
      connection = "sqlite:" + (folder_ / "c.db").string();
    }
    std::string error;
    auto db = OpenDatabase(connection, error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(Migrate(*db, error)) << error;
    // A second run finds nothing to do.
    ASSERT_TRUE(Migrate(*db, error)) << error;
    database_ = std::make_unique<ReportDatabase>(std::move(db));
  }
  void TearDown() override {
    database_.reset();
    if (!folder_.empty())
      std::filesystem::remove_all(folder_);
  }

  static testing::PostgresServer* postgres_;
  static std::string postgres_missing_;
  std::filesystem::path folder_;
  std::unique_ptr<ReportDatabase> database_;
};
testing::PostgresServer* AggregateTest::postgres_ = nullptr;
std::string AggregateTest::postgres_missing_;

TEST_P(AggregateTest, CountsReadBackEqualTheEntrysCounts) {
  std::vector<Case> cases = Cases();
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    std::vector<ReportHit> hits;
    TraceBuffer trace(nullptr);
    BuildReportHits(kKey, MakeEntry(c), hits, trace);
    // Sized once up front, because batch keeps pointers into this vector and growth would leave
    // them dangling.
    std::vector<Received> received(hits.size());
    std::vector<const Received*> batch;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      std::string body = BuildReportRequest(hits[i], "00000000-0000-4000-8000-000000000000");
      ParseOutcome outcome = ParseReport(body, received[i].report);
      ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.reason;
      received[i].day = DayOf(index);
      batch.push_back(&received[i]);
    }
    ASSERT_TRUE(database_->Store(batch)) << database_->Error();

    Summary summary;
    ASSERT_TRUE(database_->Read(DayOf(index), DayOf(index), 10000, summary)) << database_->Error();
    EXPECT_EQ(summary.hits, static_cast<std::int64_t>(hits.size())) << c.name;
    EXPECT_EQ(summary.items, c.items) << c.name;
    // Comparing as maps ignores the order in which the summary lists its logs; the case's 32-bit
    // counts are widened to match.
    std::map<std::string, std::int64_t> logs(summary.logs.begin(), summary.logs.end());
    Items sent_logs(c.logs.begin(), c.logs.end());
    EXPECT_EQ(logs, sent_logs) << c.name;
    ASSERT_EQ(summary.keys.size(), hits.empty() ? 0u : 1u) << c.name;
    if (!hits.empty()) {
      EXPECT_EQ(summary.keys[0].key.user_agent, kKey.user_agent);
    }
  }
}

TEST_P(AggregateTest, DaysAndRejectedDocumentsAddUpSeparately) {
  Received stored, refused, other_day;
  ASSERT_TRUE(ParseReport(testing::SampleReport("5", 3, "t", 2), stored.report).ok);
  stored.day = "2026-02-01";
  refused.day = "2026-02-01";
  refused.rejected = true;
  other_day = stored;
  other_day.day = "2026-02-02";
  // The first day gets two hits, each with event1 3 and event2 2, plus one refused document; the
  // second day gets a third hit. Item "5" therefore sums to 3 + 3 = 6 for one day and 9 for both,
  // and the log text to 2 + 2 + 2 = 6.
  ASSERT_TRUE(database_->Store({&stored, &stored, &refused, &other_day}));
  Summary one, both;
  ASSERT_TRUE(database_->Read("2026-02-01", "2026-02-01", 10, one));
  ASSERT_TRUE(database_->Read("2026-02-01", "2026-02-02", 10, both));
  EXPECT_EQ(one.hits, 2);
  EXPECT_EQ(one.rejected, 1);
  EXPECT_EQ(one.items, (Items{{"5", 6}}));
  EXPECT_EQ(both.hits, 3);
  EXPECT_EQ(both.items, (Items{{"5", 9}}));
  ASSERT_EQ(both.logs.size(), 1u);
  const std::pair<std::string, std::int64_t> expected{"t", 6};
  EXPECT_EQ(both.logs[0], expected);
}

// The parameter is also the test's name suffix, and SetUp treats every value but "postgresql" as
// SQLite.
INSTANTIATE_TEST_SUITE_P(Databases,
                         AggregateTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(Schema, ADatabaseNewerThanTheCollectorIsRefused) {
  auto folder = std::filesystem::path(::testing::TempDir()) /
                ("collector-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::string error;
  auto db = OpenDatabase((folder / "c.db").string(), error);
  ASSERT_TRUE(db) << error;
  ASSERT_TRUE(Migrate(*db, error)) << error;
  // Records a version one above SchemaVersion(), which the next Migrate must refuse.
  ASSERT_TRUE(db->Run("INSERT INTO schema_version (version) VALUES ($1)",
                      {std::int64_t{SchemaVersion() + 1}}));
  EXPECT_FALSE(Migrate(*db, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  db.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace glint::collector
