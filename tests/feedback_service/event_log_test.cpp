// The feedback service's records in the machine's Application event log, read back the way an
// administrator reads them (glint-machine eventlog query, glint-logview --eventlog): the event
// source that "-install" registers, a run's start, decision, passes and stop, refusals with their
// reason, and a failure with the Windows error's name.
#include <gtest/gtest.h>

#include <regex>

#include "platform/advapi32/event_log.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/sessions.h"
#include "platform/text.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

namespace el = platform::event_log;

constexpr char16_t kSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TesselGlintPlayerFeedbackSvc";

class FeedbackEventLogTest : public FeedbackServiceTest {
 protected:
  // True once a record with this event number (the low 16 bits) is in the log.
  static bool Logged(DWORD number) {
    for (const auto& record : el::ReadApplicationLog()) {
      if ((record.event_id & 0xFFFF) == number)
        return true;
    }
    return false;
  }
  std::string Query(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.machine = machine_root();
    ProgramRun run = RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
  }
  std::string FeedbackRecords() {
    return Query({"eventlog", "query", "--source", "tesselglintplayerfeedbacksvc"});
  }
  std::optional<std::u16string> SourceValue(const char16_t* name, DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    char16_t buffer[1024] = {};
    DWORD size = sizeof(buffer), kind = 0;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
      return std::nullopt;
    if (type != nullptr)
      *type = kind;
    return kind == REG_DWORD ? std::u16string(1, static_cast<char16_t>(buffer[0]))
                             : std::u16string(buffer);
  }
};

TEST_F(FeedbackEventLogTest, InstallRegistersTheEventSourceAndUninstallRemovesIt) {
  ASSERT_EQ(Run("-install").exit_code, 0);
  DWORD type = 0;
  std::optional<std::u16string> file = SourceValue(u"EventMessageFile", &type);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_TRUE(file->ends_with(u"\\GlintPlayerFeedbackService")) << platform::ToUtf8(*file);
  EXPECT_EQ(SourceValue(u"TypesSupported", &type), std::u16string(1, u'\x7'));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitUntil([] { return Logged(1000); }));
  EXPECT_EQ(Run("-uninstall").exit_code, 0);
  EXPECT_FALSE(SourceValue(u"EventMessageFile").has_value());
  // Without its source the texts are gone, the records stay and say so.
  EXPECT_NE(FeedbackRecords().find("Event ID 1000 from source TesselGlintPlayerFeedbackSvc "
                                   "cannot be found"),
            std::string::npos);
}

TEST_F(FeedbackEventLogTest, ARunReportsItsStartDecisionPassesAndStop) {
  ThresholdHost("ThresholdValue=10000").AllowAnyRequests();
  LogOn(u"ana");
  // Bytes of a past day that are no AMF3: decoded, counted, nothing folded.
  WriteHostFile(FeedbackTree() / "Intermediate" / "01-01-2024" / "not-amf", "garbage");
  InstallWithTicket(10000);
  // This run's decision, and the pass over the garbage file. The run that "-install" started
  // may have decided (with the ticket it drew) and made that pass before the fixture's stop
  // reached it; this run's pass then finds nothing and writes no record.
  ASSERT_TRUE(WaitUntil([&] {
    std::string records = FeedbackRecords();
    return records.find("the ticket 10000 is within") != std::string::npos &&
           records.find("Event ID: 1200") != std::string::npos;
  }));
  ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  ASSERT_TRUE(WaitUntil([] { return Logged(1001); }));
  std::string records = FeedbackRecords();
  for (const char* text :
       {"  Log Name: Application\n  Source: TesselGlintPlayerFeedbackSvc\n", "  Event ID: 1000\n",
        "  Level: Information\n", "Description: \nThe feedback service started.\n",
        "Description: \nThis machine takes part in usage reporting: the user agreed "
        "(AnalyticsUserChoice), the administrator did not turn it off (DisableAnalytics), and "
        "the ticket 10000 is within the threshold 10000. Feedback data is kept in "
        "C:\\Users\\ana\\AppData\\Roaming\\Quillmark\\Glint Player.\n",
        "Description: \nProcessing pass: 1 intermediate files (7 bytes) decoded, 0 records, 0 "
        "aggregate entries, 0 daily summary files written. Dropped: 0 files over the size "
        "limit, 0 records over the entry limit, 0 files of an interrupted pass.\n",
        "Description: \nThe feedback service stopped.\n"})
    EXPECT_NE(records.find(text), std::string::npos) << text << "\n" << records;
  // Nothing from this run before it, and the log viewer reads the same records.
  EXPECT_TRUE(Query({"eventlog", "query", "--since", "2200-01-01T00:00:00Z"}).empty());
  ProgramOptions options;
  options.machine = machine_root();
  ProgramRun view =
      RunBuiltProgram(BuiltProgram("glint-logview"),
                      {"--eventlog", "--source", "TesselGlintPlayerFeedbackSvc"}, options);
  EXPECT_EQ(view.exit_code, 0);
  EXPECT_EQ(view.output, records);
}

TEST_F(FeedbackEventLogTest, EachRefusalSaysWhy) {
  struct Case {
    const char* name;
    const char* ticket;
    const char* policy_extra;
    const char* text;
  } cases[] = {
      {"opt-out", "10", "DisableAnalytics=1\r\n",
       "(at start): the administrator turned it off (DisableAnalytics in the policy file)"},
      {"consent", "10", "",
       "(at start): the user has not agreed (AnalyticsUserChoice in the policy file)"},
      {"ticket", "501", "",
       "(at start): the ticket 501 is not within the threshold 500 from the feedback download "
       "host"},
  };
  ThresholdHost("ThresholdValue=500").AllowAnyRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nobody is logged on: the service waits, and the decision comes with the user.
    WritePolicy("");
    ASSERT_EQ(Run("-install").exit_code, 0);
    ASSERT_TRUE(WaitUntil([] { return Logged(1100); }));
    std::string text = std::regex_replace(Policy(), std::regex("AnalyticsThrottleValue=[0-9]+"),
                                          std::string("AnalyticsThrottleValue=") + c.ticket);
    if (std::string(c.name) == "consent")
      text = std::regex_replace(text, std::regex("AnalyticsUserChoice=1"), "AnalyticsUserChoice=0");
    WritePolicy(text + c.policy_extra);
    LogOn(u"ana");
    EXPECT_TRUE(WaitUntil([&] { return FeedbackRecords().find(c.text) != std::string::npos; }))
        << FeedbackRecords();
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    ASSERT_TRUE(machine::LogOffUser(u"ana"));
  }
}

TEST_F(FeedbackEventLogTest, AFailureNamesTheWindowsError) {
  ThresholdHost("ThresholdValue=10000").AllowAnyRequests();
  LogOn(u"ana");
  ASSERT_TRUE(machine::AddFault({"CreateDirectoryW", ERROR_ACCESS_DENIED, 0, 1000,
                                 "GlintPlayerFeedbackService", "Quillmark"}));
  InstallWithTicket(10000);
  ASSERT_TRUE(WaitUntil([] { return Logged(1300); })) << FeedbackRecords();
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  std::string records = FeedbackRecords();
  EXPECT_NE(records.find("  Level: Error\n"), std::string::npos) << records;
  EXPECT_NE(records.find("The feedback folders could not be created below C:\\Users\\ana: error "
                         "5 ERROR_ACCESS_DENIED. The service stops."),
            std::string::npos)
      << records;
}

}  // namespace
}  // namespace glint::testing
