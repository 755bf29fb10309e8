/*
 * Builds a feedback data tree on the emulated machine and an AnalyticsEnvironment whose callbacks
 * list that tree and record what is sent, slept and traced. A test fills the folders with the Put
 * methods, hands Environment() to the code it exercises, then checks the recorded members and the
 * files left behind. The send, sleep and trace callbacks keep a pointer to the fixture, so the
 * environment must not be used after it.
 */
#include "tests/feedback_analytics/analytics_machine.h"

#include <algorithm>

#include "common/api_text.h"
#include "common/wide_text.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"

const std::string AnalyticsMachineTest::kFolder = "C:\\Users\\J\xc3\xb6rg\\FeedbackData";
// Built from kFolder, so it must stay defined below it. The date is the day before kDate.
const std::string AnalyticsMachineTest::kDayFolder = kFolder + "\\Intermediate\\05-05-2024";

namespace {

// Returns bare file names, not paths, that start with the prefix; an empty prefix matches every
// file. A missing folder gives an empty list, as does one without a match.
std::vector<std::string> List(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(ApiText(Utf8ToWide(folder + "\\" + prefix + "*")), &data);
  if (find == INVALID_HANDLE_VALUE)
    return names;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      names.push_back(WideToUtf8(FromApi(data.cFileName)));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // FindNextFileW promises no order, so sorting keeps the results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void AnalyticsMachineTest::SetUp() {
  MachineTest::SetUp();
  // CreateDirectoryW makes only the last part of a path, so parents must come before children.
  for (const std::string& folder :
       {std::string("C:\\Users\\J\xc3\xb6rg"), kFolder, kFolder + "\\Intermediate", kDayFolder})
    ASSERT_TRUE(CreateDirectoryW(ApiText(Utf8ToWide(folder)), nullptr)) << folder;
}

void AnalyticsMachineTest::TearDown() {
  (void)glint::machine::ClearFaults();
  MachineTest::TearDown();
}

AnalyticsEnvironment AnalyticsMachineTest::Environment() {
  AnalyticsEnvironment environment;
  environment.list_intermediate_files = [] {
    std::vector<std::string> paths;
    for (const std::string& name : List(kDayFolder, ""))
      paths.push_back(kDayFolder + "\\" + name);
    return paths;
  };
  environment.feedback_data_folder = kFolder;
  environment.list_daily_summary_files = [] { return List(kFolder, "FeedbackData"); };
  environment.today = [] { return std::string(kDate); };
  environment.os_name = "Windows 10";
  environment.os_type = "x86_64";
  // The counter lives in the lambda, so each new environment starts again at 1; the third call
  // returns an id ending in 000000000003.
  environment.new_uuid = [count = 0]() mutable {
    std::string digits = std::to_string(++count);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
  };
  environment.send_report = [this](const std::string& document) {
    documents_.push_back(document);
    // The document is already stored, so the first request reads index 0. With statuses {500,
    // 200}, requests one to three get 500, 200, 200. The list must not be empty, or the index
    // would wrap around.
    return statuses_[std::min(documents_.size(), statuses_.size()) - 1];
  };
  environment.sleep = [this](std::uint32_t seconds) { pauses_.push_back(seconds); };
  environment.trace = [this](std::string_view text) { trace_ += text; };
  return environment;
}

std::string AnalyticsMachineTest::PutIntermediate(const std::string& name,
                                                  const std::string& bytes) {
  std::string path = kDayFolder + "\\" + name;
  WriteHostFile(HostPath(Utf8ToWide(path)), bytes);
  return path;
}

void AnalyticsMachineTest::PutSummary(const std::string& name, const std::string& content) {
  HANDLE file = CreateFileW(ApiText(Utf8ToWide(kFolder + "\\" + name)), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  // The file was opened without sharing, so it must be closed before other code can open it.
  CloseHandle(file);
}

std::string AnalyticsMachineTest::ReadSummary(const std::string& name) {
  return ReadHostFile(HostPath(Utf8ToWide(kFolder + "\\" + name)));
}

bool AnalyticsMachineTest::Exists(const std::string& utf8_path) {
  return GetFileAttributesW(ApiText(Utf8ToWide(utf8_path))) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> AnalyticsMachineTest::FolderNames() {
  return List(kFolder, "");
}

std::uint64_t AnalyticsMachineTest::CreationTime(const std::string& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(ApiText(Utf8ToWide(kFolder + "\\" + name)), GetFileExInfoStandard,
                            &data))
    return 0;
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. A result of 0 means the attributes could not be read.
  return (std::uint64_t{data.ftCreationTime.dwHighDateTime} << 32) |
         data.ftCreationTime.dwLowDateTime;
}
