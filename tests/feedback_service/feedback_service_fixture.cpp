/*
 * Drives the real feedback service program on an emulated machine and reads back what it leaves in
 * the service manager, registry, policy file and user's profile. A test brings up a threshold
 * host, logs a user on and installs the service. Later steps wait by polling for a state, folder
 * or port file, because the service runs in its own process. The hosts and the evening clock value
 * are shared state, so the upload and midnight helpers work only after the setup with a collection
 * host.
 */
#include "tests/feedback_service/feedback_service_fixture.h"

#include <algorithm>
#include <regex>

#include "platform/machine/clock.h"
#include "platform/machine/sessions.h"

namespace glint::testing {
namespace {

// Both the service manager calls and the registry paths use this string, so it must equal the name
// that "-install" registers.
constexpr const char16_t* kServiceName = u"TesselGlintPlayerFeedbackSvc";

}  // namespace

void FeedbackServiceTest::SetUp() {
  MachineTest::SetUp();
  RunAs32Bit(false);
  glint_folder_ = machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint";
  // Without this folder "-install" cannot record consent and leaves the service unstarted.
  std::filesystem::create_directories(glint_folder_);
  // Thirty seconds between looks for a user pass in a third of a second.
  ASSERT_TRUE(machine::SetClockScale(100));
}

void FeedbackServiceTest::TearDown() {
  // The service goes first, while its hosts still answer, and the machine last. State 0 means
  // there is no service to stop.
  if (State() != 0 && State() != SERVICE_STOPPED) {
    (void)SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  }
  if (host_)
    host_->Stop();
  if (collection_)
    collection_->Stop();
  MachineTest::TearDown();
}

ProgramRun FeedbackServiceTest::Run(const std::string& argument, bool separate_errors) {
  ProgramOptions options;
  options.separate_errors = separate_errors;
  options.machine = machine_root();
  options.windows_directory = "C:\\Windows\\System32";
  std::vector<std::string> args;
  if (!argument.empty())
    args.push_back(argument);
  ProgramRun run = RunBuiltProgram(BuiltProgram("GlintPlayerFeedbackService"), args, options);
  EXPECT_FALSE(run.timed_out) << run.output;
  return run;
}

// Returns 0, which is no SERVICE_ state, when the service is missing or cannot be queried. The
// handles are closed on each look because an open one would keep a deleted service registered, and
// a wait for 0 after "-uninstall" would not end.
DWORD FeedbackServiceTest::State() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  BOOL ok = service != nullptr && QueryServiceStatus(service, &status);
  if (service != nullptr)
    CloseServiceHandle(service);
  if (scm != nullptr)
    CloseServiceHandle(scm);
  return ok ? status.dwCurrentState : 0;
}

bool FeedbackServiceTest::WaitForState(DWORD state, std::chrono::seconds deadline) {
  return WaitUntil([&] { return State() == state; }, deadline);
}

// True means only that the control was accepted; the stop itself must be awaited with
// WaitForState.
bool FeedbackServiceTest::SendControl(DWORD control) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  BOOL ok = service != nullptr && ControlService(service, control, &status);
  if (service != nullptr)
    CloseServiceHandle(service);
  if (scm != nullptr)
    CloseServiceHandle(scm);
  return ok;
}

std::u16string FeedbackServiceTest::RegistryValue(const char16_t* name) {
  std::u16string key = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
  WCHAR buffer[1024] = {};
  // One character is held back, so the zeroed buffer still ends the text when the stored value has
  // no terminator. A value over 1023 characters fails the query and comes back empty.
  DWORD size = sizeof(buffer) - sizeof(WCHAR);
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return {};
  LSTATUS status =
      RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  return status == ERROR_SUCCESS ? std::u16string(buffer) : std::u16string();
}

// A missing value reads as 0, the same as a stored 0.
DWORD FeedbackServiceTest::RegistryNumber(const char16_t* name) {
  std::u16string key = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
  DWORD value = 0, size = sizeof(value);
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return 0;
  (void)RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(handle);
  return value;
}

std::string FeedbackServiceTest::PolicyValue(const std::string& key) {
  std::smatch match;
  std::string text = Policy();
  // The key must begin a line, so "UserChoice" does not match inside "AnalyticsUserChoice=1". It
  // goes into the pattern unescaped, and the first matching line wins.
  if (std::regex_search(text, match, std::regex("(^|\n)" + key + "=([^\r\n]*)")))
    return match[2];
  return {};
}

// A second call replaces the host, which leaves a reference from the first one dangling.
TestHost& FeedbackServiceTest::ThresholdHost(const std::string& body) {
  host_ = std::make_unique<TestHost>(TestHostOptions{{GLINT_FEEDBACK_DOWNLOAD_HOST}, true});
  host_->AddFile(kThresholdPath, body);
  EXPECT_TRUE(host_->Start());
  return *host_;
}

void FeedbackServiceTest::LogOn(const std::u16string& user) {
  ASSERT_TRUE(machine::LogOnUser(user));
}

std::filesystem::path FeedbackServiceTest::FeedbackTree(const std::string& user) {
  return HostPath(u"C:\\Users") / user / "AppData/Roaming/Quillmark/Glint Player/FeedbackData";
}

std::filesystem::path FeedbackServiceTest::PortFile(const std::string& user) {
  // The port file lies beside the FeedbackData folder, not in it.
  return FeedbackTree(user).parent_path() / ".feedback.cfg";
}

void FeedbackServiceTest::InstallWithTicket(int ticket) {
  // The install draws a ticket; the test then sets the one it needs and restarts the service.
  ASSERT_EQ(Run("-install").exit_code, 0);
  // A stop request while the start is still pending would be refused (1061).
  ASSERT_TRUE(WaitUntil([&] { return State() != SERVICE_START_PENDING; }));
  // The service may stop itself between the look and the request (a drawn ticket above the
  // threshold ends its start), so a refused stop is fine as long as it ends stopped.
  if (State() == SERVICE_RUNNING)
    (void)SendControl(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  std::string text = Policy();
  // The ticket changes only while the service is stopped, so the next start reads it:
  // "AnalyticsThrottleValue=7312" becomes "AnalyticsThrottleValue=10000" for ticket 10000.
  text = std::regex_replace(text, std::regex("AnalyticsThrottleValue=[0-9]+"),
                            "AnalyticsThrottleValue=" + std::to_string(ticket));
  WritePolicy(text);
  ASSERT_EQ(Run("").exit_code, 0);  // outside the SCM: asks it to start the service
  // Started: a run that ends by itself (its folders refused, say) may already be STOPPED again
  // by the first look, so RUNNING itself is not waited for.
  ASSERT_TRUE(WaitUntil([&] { return State() != SERVICE_START_PENDING; }));
}

void FeedbackServiceTest::Serve() {
  ThresholdHost("ThresholdValue=10000").AllowAnyRequests();
  LogOn(u"ana");
  // A ticket equal to the threshold still takes part, so 10000 against 10000 is the highest that
  // does.
  InstallWithTicket(10000);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(FeedbackTree() / "Intermediate"); }));
  WriteHostFile(FeedbackTree() / "FeedbackData2024-01-01-1.txt", "summary");
  // The receiver publishes its port once it listens.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0; }));
}

void FeedbackServiceTest::ServeWithCollection() {
  constexpr std::int64_t kSecondNs = 1000000000;
  // The bias is what is added to local time to get UTC: at -60 minutes, 20:00 local is 19:00 UTC.
  const std::int64_t bias = machine::TimeZoneBiasMinutes() * 60 * kSecondNs;
  evening_ns_ = 1797364800 * kSecondNs + bias;  // 2026-12-15T20:00:00 local
  // The clock is set before the install, so that the service's first sleep counts from the
  // evening.
  ASSERT_TRUE(machine::SetClock(evening_ns_));
  ThresholdHost("ThresholdValue=10000").AllowAnyRequests();
  collection_ = std::make_unique<TestHost>(TestHostOptions{{GLINT_FEEDBACK_COLLECTION_HOST}});
  collection_->AllowAnyRequests();
  ASSERT_TRUE(collection_->Start());
  LogOn(u"ana");
  // No ticket is chosen here: "-install" draws one from 1 to 10000, and the threshold of 10000
  // admits them all.
  ASSERT_EQ(Run("-install").exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(
      WaitUntil([&] { return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0; }));
}

bool FeedbackServiceTest::PassMidnightUntil(const std::function<bool()>& done) {
  constexpr std::int64_t kMinuteNs = 60 * std::int64_t{1000000000};
  // Offsets from 20:00, not from each other: 01:00, 03:30 and 06:00. The steps of two and a half
  // hours outlast a two-hour sleep begun at the previous move.
  for (std::int64_t minutes : {5 * 60, 7 * 60 + 30, 10 * 60}) {
    if (!machine::SetClock(evening_ns_ + minutes * kMinuteNs))
      return false;
    if (WaitUntil(done, std::chrono::seconds(30)))
      return true;
  }
  return false;
}

ProgramRun FeedbackServiceTest::Play(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"--user", "ana"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  ProgramOptions options;
  options.machine = machine_root();
  return RunBuiltProgram(BuiltProgram("glint-player"), args, options);
}

std::vector<RecordedRequest> FeedbackServiceTest::Reports() {
  std::vector<RecordedRequest> reports;
  for (RecordedRequest& request : collection_->Requests()) {
    if (request.method == "POST")
      reports.push_back(std::move(request));
  }
  return reports;
}

std::vector<std::filesystem::path> FeedbackServiceTest::Summaries() {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  // With the error code a missing tree yields an empty list instead of an exception. The order of
  // the entries is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(FeedbackTree(), error)) {
    if (entry.path().filename().string().rfind("FeedbackData", 0) == 0)
      found.push_back(entry.path());
  }
  return found;
}

bool FeedbackServiceTest::IsSent(const std::filesystem::path& summary) {
  // The mark counts only as the very first line, with its CRLF.
  return ReadHostFile(summary).rfind("#status=true\r\n", 0) == 0;
}

bool FeedbackServiceTest::AllSent() {
  auto summaries = Summaries();
  // all_of is true for an empty list, so without this check a wait would end before the first
  // summary is written.
  return !summaries.empty() &&
         std::all_of(summaries.begin(), summaries.end(), [&](auto& s) { return IsSent(s); });
}

}  // namespace glint::testing
