// status: one screen for an administrator's first questions about the two services on a
// machine: are they installed and running, what the policy file makes them do, when the update
// service checks next, who is logged on and how much feedback data waits per user. Everything is
// read through the machine's Windows calls (service manager, registry, files); nothing is changed.
#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>

#include "common/api_text.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "feedback/analytics/text_helpers.h"
#include "feedback/runtime/feedback_paths.h"
#include "platform/windows.h"
#include "tools/cli/win_errors.h"
#include "tools/machine/commands.h"
#include "tools/machine/display_width.h"
#include "tools/machine/time_text.h"

namespace glint::tools {
namespace {

// The update service's own limits, repeated here for the reader: attempts before it stops
// retrying, and the range it clamps the days between checks to.
constexpr std::uint32_t kAttemptLimit = 7;
constexpr std::uint64_t kFileTimeUnitsPerDay = 864000000000ull;
constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;

void Row(const std::string& label, const std::string& value) {
  std::cout << "  " << std::left << std::setw(30) << label << value << "\n";
}

std::string ServiceState(const char16_t* name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr)
    return "unknown (" + cli::DescribeError(GetLastError()) + ")";
  SC_HANDLE service = OpenServiceW(scm, ApiText(name), SERVICE_QUERY_STATUS);
  std::string state;
  if (service == nullptr) {
    DWORD error = GetLastError();
    state = error == ERROR_SERVICE_DOES_NOT_EXIST ? "not installed"
                                                  : "unknown (" + cli::DescribeError(error) + ")";
  } else {
    static const char* names[] = {"?",       "stopped",          "start pending", "stop pending",
                                  "running", "continue pending", "pause pending", "paused"};
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
      state = "unknown (" + cli::DescribeError(GetLastError()) + ")";
    else
      state = status.dwCurrentState < 8 ? names[status.dwCurrentState] : "?";
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return state;
}

std::string Shown(const PolicyFile& policy, const char* key) {
  const OwnedString& value = policy.Get(key);
  return value.view().empty() ? "(not set)" : std::string(value.view());
}

bool IsSet(const PolicyFile& policy, const char* key) {
  return ParsePolicyBool(policy.Get(key).view());
}

void ShowPolicy() {
  PolicyFile policy(PolicyFilePath());
  bool loaded = policy.Load();
  std::cout << "policy " << PolicyFilePath().view() << (loaded ? "" : " (not read: defaults)")
            << "\n";
  // The update run goes ahead only in silent mode; "AutoUpdateDisable" wins over everything.
  Row("update mode", IsSet(policy, "AutoUpdateDisable")        ? "disabled"
                     : IsSet(policy, "SilentAutoUpdateEnable") ? "silent"
                                                               : "notify");
  Row("verbose logging", IsSet(policy, "SilentAutoUpdateVerboseLogging") ? "on" : "off");
  Row("DisableAnalytics", Shown(policy, "DisableAnalytics") +
                              (IsSet(policy, "DisableAnalytics") ? " (analytics off)" : ""));
  Row("AnalyticsUserChoice", Shown(policy, "AnalyticsUserChoice"));
  Row("AnalyticsThrottleValue", Shown(policy, "AnalyticsThrottleValue"));
}

std::string FileTimeText(std::uint64_t ticks) {
  if (ticks == 0)
    return "never";
  auto ns = (static_cast<std::int64_t>(ticks) - kEpochDifference100ns) * 100;
  return FormatUtc(ns);
}

// Reads a value of the update state key of the 32-bit view (the service is a 32-bit program);
// false when the key or the value is missing.
bool ReadStateValue(HKEY key, const char16_t* name, void* data, DWORD size) {
  return key != nullptr && RegQueryValueExW(key, ApiText(name), nullptr, nullptr,
                                            static_cast<BYTE*>(data), &size) == ERROR_SUCCESS;
}

void ShowUpdateState() {
  std::cout << "update state HKLM\\SOFTWARE\\Quillmark\\GlintPlayerSAU (32-bit view)\n";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ApiText(u"SOFTWARE\\Quillmark\\GlintPlayerSAU"), 0,
                    KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    key = nullptr;
  std::uint64_t last = 0;  // a 4-byte value fills only the low half, as the service reads it
  bool has_last = ReadStateValue(key, u"LastUpdateCheck", &last, sizeof last);
  std::uint32_t days = 1, stored_days = 0, attempts = 0;
  bool has_days = ReadStateValue(key, u"CheckFrequency", &stored_days, sizeof stored_days);
  if (has_days)
    days = stored_days == 0 ? 1 : (stored_days > 3 ? 3 : stored_days);
  bool has_attempts = ReadStateValue(key, u"UpdateAttempts", &attempts, sizeof attempts);
  if (key != nullptr)
    RegCloseKey(key);
  Row("last check", has_last ? FileTimeText(last) : "(not set)");
  Row("check frequency", (has_days ? std::to_string(stored_days) : std::string("(not set)")) +
                             " -> every " + std::to_string(days) + " day(s)");
  Row("attempts", (has_attempts ? std::to_string(attempts) : std::string("(not set)")) + " of " +
                      std::to_string(kAttemptLimit) +
                      (has_attempts && attempts >= kAttemptLimit ? " (limit reached)" : ""));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  std::uint64_t now_ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  std::uint64_t due = last + days * kFileTimeUnitsPerDay;
  Row("next check due", due < now_ticks ? "now (at the next run)" : FileTimeText(due));
}

// The player data folder of a user, as the feedback service resolves it.
std::string PlayerDataFolder(const std::string& user) {
  return PlayerDataFolderOf("C:\\Users\\" + user);
}

// Calls `each(name, is_folder)` for every entry of `folder` but "." and "..".
template <typename Each>
void ForEachEntry(const std::string& folder, Each each) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(ApiText(Utf8ToWide(folder + "\\*")), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    std::string name = WideToUtf8(FromApi(data.cFileName));
    if (name != "." && name != "..")
      each(name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// The first bytes of a file, up to the first line end; empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  HANDLE file = CreateFileW(ApiText(Utf8ToWide(path)), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return {};
  char buffer[256] = {};
  DWORD got = 0;
  BOOL read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(file);
  std::string text(buffer, read ? got : 0);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  return text;
}

// A summary is sent when its first line marks it so, read the way the sender reads it.
bool IsSentSummary(const std::string& first_line) {
  if (first_line.empty() || first_line[0] != '#')
    return false;
  auto [key, value] = analytics_text::SplitKeyValue(std::string_view(first_line).substr(1), '=');
  return key == "status" && value == "true";
}

void ShowUser(const std::string& user, std::size_t name_width) {
  std::string folder = PlayerDataFolder(user);
  std::string port = FirstLine(folder + "\\.feedback.cfg");
  const std::string prefix = "FeedbackServicePort=";
  port = port.rfind(prefix, 0) == 0 ? port.substr(prefix.size()) : "none";
  int intermediate = 0;
  std::string intermediate_root = folder + "\\FeedbackData\\Intermediate";
  ForEachEntry(intermediate_root, [&](const std::string& day, bool is_folder) {
    if (is_folder)
      ForEachEntry(intermediate_root + "\\" + day,
                   [&](const std::string&, bool inner_folder) { intermediate += !inner_folder; });
  });
  int unsent = 0;
  std::string data = folder + "\\FeedbackData";
  ForEachEntry(data, [&](const std::string& name, bool is_folder) {
    bool summary = !is_folder && name.rfind("FeedbackData", 0) == 0 && name.size() > 4 &&
                   name.compare(name.size() - 4, 4, ".txt") == 0;
    if (summary && !IsSentSummary(FirstLine(data + "\\" + name)))
      ++unsent;
  });
  // Padded by how wide the name shows, not by its bytes: "Jörg" and "山田" line up with "ana".
  std::cout << "  " << PadToWidth(user, name_width) << "port " << std::left << std::setw(7) << port
            << "intermediate files " << std::setw(5) << intermediate << "unsent summaries "
            << unsent << "\n";
}

int Status() {
  std::cout << "services\n";
  Row("TesselGlintPlayerUpdateSvc", ServiceState(u"TesselGlintPlayerUpdateSvc"));
  Row("TesselGlintPlayerFeedbackSvc", ServiceState(u"TesselGlintPlayerFeedbackSvc"));
  ShowPolicy();
  ShowUpdateState();
  auto users = LoggedOnUsers();
  std::cout << "logged-on users" << (users.empty() ? ": none" : "") << "\n";
  std::size_t name_width = 16;
  for (const auto& user : users)
    name_width = std::max(name_width, DisplayWidth(user) + 2);
  for (const auto& user : users)
    ShowUser(user, name_width);
  return 0;
}

const bool registered = RegisterCommands(5, [](CommandSet& set) {
  set.Handle(set.Add(&set.app(), "status",
                     "services, policy, update state and feedback data at a glance (reads only)"),
             Status);
});

}  // namespace
}  // namespace glint::tools
