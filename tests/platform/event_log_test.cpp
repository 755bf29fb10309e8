// The classic event log: RegisterEventSourceW, ReportEventW and DeregisterEventSource with their
// results and last errors, the records as a viewer reads them back, and the log's bound.
#include <gtest/gtest.h>

#include <thread>

#include "platform/advapi32/event_log.h"
#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

namespace el = glint::platform::event_log;

class EventLogTest : public MachineTest {
 protected:
  // Sets a DWORD of the Application log's key (MaxSize, Retention).
  void SetLogValue(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, el::kApplicationKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Registers `source` with a message file, as an installer does.
  void RegisterSource(const std::u16string& source, const std::u16string& message_file) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(el::kApplicationKey) + u"\\" + source;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(message_file.c_str()),
                             static_cast<DWORD>((message_file.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // One information record with the given strings; the call must succeed.
  void Report(HANDLE source, DWORD id, std::vector<LPCWSTR> strings) {
    SetLastError(kSentinel);
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr,
                             static_cast<WORD>(strings.size()), 0, strings.data(), nullptr));
    EXPECT_EQ(GetLastError(), kSentinel);
  }
};

TEST_F(EventLogTest, RegisterWalksFromInvalidArgumentsToSuccess) {
  struct Case {
    LPCWSTR server;
    LPCWSTR source;
    DWORD error;
  } failures[] = {{nullptr, nullptr, ERROR_INVALID_PARAMETER},
                  {u"", u"", ERROR_INVALID_PARAMETER},
                  {u"\\\\elsewhere", u"Glint", RPC_S_SERVER_UNAVAILABLE}};
  for (const auto& c : failures) {
    SetLastError(kSentinel);
    EXPECT_EQ(RegisterEventSourceW(c.server, c.source), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A source nobody registered is accepted, on this machine by either spelling.
  for (LPCWSTR server : {static_cast<LPCWSTR>(nullptr), u""}) {
    SetLastError(kSentinel);
    HANDLE source = RegisterEventSourceW(server, u"NeverRegisteredSource");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(GetLastError(), kSentinel);
    SetLastError(kSentinel);
    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), kSentinel);
    // Closed: neither a second close nor a report gets through.
    SetLastError(kSentinel);
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(kSentinel);
    EXPECT_FALSE(
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // Another kind of handle is not an event source.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeregisterEventSource(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventLogTest, ReportRefusesBadArgumentsAndWritesNothing) {
  HANDLE source = RegisterEventSourceW(nullptr, u"GlintConformance");
  ASSERT_NE(source, nullptr);
  std::u16string too_long(el::kMaxInsertionLength + 1, u'x');
  LPCWSTR with_null[] = {u"first", nullptr};
  LPCWSTR with_long[] = {too_long.c_str()};
  struct Case {
    const char* what;
    WORD type;
    WORD count;
    LPCWSTR* strings;
    DWORD data_size;
  } failures[] = {{"unknown type", 3, 0, nullptr, 0},
                  {"count without strings", EVENTLOG_ERROR_TYPE, 1, nullptr, 0},
                  {"a null string", EVENTLOG_ERROR_TYPE, 2, with_null, 0},
                  {"a string over the limit", EVENTLOG_WARNING_TYPE, 1, with_long, 0},
                  {"a size without data", EVENTLOG_SUCCESS, 0, nullptr, 4}};
  for (const auto& c : failures) {
    SetLastError(kSentinel);
    EXPECT_FALSE(
        ReportEventW(source, c.type, 0, 7, nullptr, c.count, c.data_size, c.strings, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
  }
  EXPECT_TRUE(el::ReadApplicationLog().empty());
  // The longest string a record takes goes through whole.
  std::u16string longest(el::kMaxInsertionLength, u'y');
  Report(source, 7, {longest.c_str()});
  auto records = el::ReadApplicationLog();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings, std::vector<std::u16string>{longest});
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLogTest, RecordsKeepEveryFieldInTheOrderWritten) {
  ASSERT_TRUE(machine::SetClock(1797330600LL * 1000000000));  // 2026-12-15T08:30:00Z
  HANDLE source = RegisterEventSourceW(nullptr, u"GlintConformance");
  ASSERT_NE(source, nullptr);
  // Separators and line breaks of the storage are ordinary characters of a string.
  LPCWSTR strings[] = {u"tab\there", u"lines\r\nand \\ backslash", u"J\u00f6rg \u4e2d"};
  SetLastError(kSentinel);
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 0xC0001050, nullptr, 3, 2, strings,
                           const_cast<char*>("ab")));
  EXPECT_EQ(GetLastError(), kSentinel);
  std::thread([] {
    HANDLE other = RegisterEventSourceW(nullptr, u"Other");
    ASSERT_TRUE(ReportEventW(other, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(other);
  }).join();
  auto records = el::ReadApplicationLog();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].number, 1u);
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].category, 3);
  EXPECT_EQ(records[0].event_id, 0xC0001050u);
  EXPECT_EQ(records[0].source, u"GlintConformance");
  EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{strings[0], strings[1], strings[2]}));
  EXPECT_GE(records[0].time_ns, 1797330600LL * 1000000000);
  EXPECT_LT(records[0].time_ns, 1797330660LL * 1000000000);
  EXPECT_EQ(records[1].number, 2u);
  EXPECT_EQ(records[1].source, u"Other");
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLogTest, AFullLogOverwritesItsOldestRecordsOrKeepsThemWhenAskedTo) {
  // MaxSize is held to whole 64 KiB; below that the log still takes 64 KiB.
  EXPECT_EQ(el::ApplicationLogMaxSize(), el::kDefaultMaxSize);
  SetLogValue(u"MaxSize", 100000);
  EXPECT_EQ(el::ApplicationLogMaxSize(), 65536u);
  SetLogValue(u"MaxSize", 1000);
  EXPECT_EQ(el::ApplicationLogMaxSize(), 65536u);
  HANDLE source = RegisterEventSourceW(nullptr, u"GlintConformance");
  std::u16string filler(400, u'f');
  for (int i = 0; i < 400; ++i)
    Report(source, 1, {filler.c_str()});
  auto records = el::ReadApplicationLog();
  ASSERT_FALSE(records.empty());
  EXPECT_LT(records.size(), 400u);
  EXPECT_EQ(records.back().number, 400u);  // the newest stays, numbers go on
  EXPECT_EQ(records.front().number, 400u - records.size() + 1);
  EXPECT_LE(std::filesystem::file_size(el::ApplicationLogFile()), 65536u);

  // Retention: a full log drops new records, and the report still succeeds.
  SetLogValue(u"Retention", 0xFFFFFFFF);
  Report(source, 2, {filler.c_str()});
  auto kept = el::ReadApplicationLog();
  EXPECT_EQ(kept.size(), records.size());
  EXPECT_EQ(kept.back().number, 400u);
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLogTest, ADescriptionComesFromTheRegisteredMessageFile) {
  el::RegisterMessage("GlintConformanceMessages", 0x40000010,
                      u"Pass of %1: %2 files, 100%% done.%n%3 stays %4%r\r\n");
  HANDLE source = RegisterEventSourceW(nullptr, u"GlintConformance");
  Report(source, 0x40000010, {u"today", u"7", u"%1"});
  auto records = el::ReadApplicationLog();
  ASSERT_EQ(records.size(), 1u);
  // Not registered yet: what Windows shows, with the strings the record carries.
  std::u16string unknown = el::RenderEventDescription(records[0]);
  EXPECT_NE(unknown.find(u"Event ID 16 from source GlintConformance cannot be found"),
            std::u16string::npos);
  EXPECT_NE(unknown.find(u"\r\ntoday\r\n7\r\n%1"), std::u16string::npos);
  // Several message files, the second of which holds the text; an insert is never re-read.
  RegisterSource(u"GlintConformance",
                 u"%SystemRoot%\\System32\\none.dll;C:\\Program Files\\Glint\\"
                 u"GlintConformanceMessages.exe");
  EXPECT_EQ(el::RenderEventDescription(records[0]),
            u"Pass of today: 7 files, 100% done.\r\n%1 stays %4\r");
  EXPECT_TRUE(DeregisterEventSource(source));
}

}  // namespace
}  // namespace glint::testing
