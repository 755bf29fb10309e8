/*
 * Looks at the service from outside, through the service manager for its process and through the
 * host's file system for its port file and stored sessions. Restart ties these together: it counts
 * the service as back only when it is running and has written a port. The file listings use the
 * non-throwing iterators, so a missing folder gives an empty list.
 */
#include "tests/feedback_attack/attack_fixture.h"

#include "feedback/runtime/date_text.h"

namespace glint::testing {

namespace fs = std::filesystem;

DWORD FeedbackAttackTest::ServicePid() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, u"TesselGlintPlayerFeedbackSvc", SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // A failed open leaves a null handle, which skips the query and makes the result 0.
  BOOL ok = service != nullptr &&
            QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                 sizeof(status), &needed);
  if (service != nullptr)
    CloseServiceHandle(service);
  if (scm != nullptr)
    CloseServiceHandle(scm);
  return ok ? status.dwProcessId : 0;
}

bool FeedbackAttackTest::PortPublished() {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; an
  // empty file fails it.
  return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0;
}

void FeedbackAttackTest::Restart() {
  std::error_code ignored;
  fs::remove(PortFile(), ignored);
  ASSERT_EQ(Run("").exit_code, 0);  // outside the SCM: asks it to start the service
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  // The running state does not yet mean that the port has been written, so both are awaited.
  ASSERT_TRUE(WaitUntil([&] { return PortPublished(); }));
}

std::vector<fs::path> FeedbackAttackTest::IntermediateFiles(bool past_days_only) {
  std::vector<fs::path> files;
  const std::string today = TodayFolderName();
  std::error_code error;
  for (const auto& entry :
       fs::recursive_directory_iterator(FeedbackTree() / "Intermediate", error)) {
    // A file's day is the name of the folder directly above it, compared with today's name as
    // taken once before the walk.
    if (entry.is_regular_file() &&
        !(past_days_only && entry.path().parent_path().filename() == today))
      files.push_back(entry.path());
  }
  return files;
}

std::vector<std::string> FeedbackAttackTest::Leftovers() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(FeedbackTree(), error)) {
    std::string name = entry.path().filename().string();
    if (name != "Intermediate" && name.rfind("FeedbackData", 0) != 0)
      names.push_back(name);
  }
  return names;
}

std::string FeedbackAttackTest::TodayFolderName() {
  return FormatNow("%d-%m-%Y");
}

std::string FeedbackAttackTest::RealSession() {
  // Counted first, because the test may already have files; the one player session must add
  // exactly one.
  std::size_t before = IntermediateFiles().size();
  ProgramRun run = Play({"--sessions", "1", "--records", "3"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<fs::path> files = IntermediateFiles();
  EXPECT_EQ(files.size(), before + 1);
  // Returns the first file with content in directory order, which is sure to be the new session
  // only if no others were stored before.
  for (const fs::path& file : files) {
    std::string bytes = ReadHostFile(file);
    if (!bytes.empty())
      return bytes;
  }
  return {};
}

}  // namespace glint::testing
