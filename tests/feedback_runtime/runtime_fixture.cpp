/*
 * Starts each test on the machine that MachineTest sets up, then drops what the runtime remembers
 * for the life of a process, so an answer found in one test cannot leak into the next. A test may
 * call NewProcess again to act out a service restart on the same machine. PlantPrecious and
 * ExpectPreciousIntact are a pair: the second expects exactly the contents the first wrote, so
 * they must change together.
 */
#include "tests/feedback_runtime/runtime_fixture.h"

#include "common/file_manager.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/system_description.h"
#include "platform/machine/sessions.h"

namespace glint::testing {

void FeedbackRuntimeTest::SetUp() {
  // The caches go after the machine is in place, so anything looked up during its set-up is
  // forgotten too.
  MachineTest::SetUp();
  NewProcess();
}

void FeedbackRuntimeTest::NewProcess() {
  // Today's folder stays held for the life of a process; a new machine has a new one.
  ReleaseTodayIntermediateFolder();
  ResetUserProfileForTesting();
  ResetSystemDescriptionForTesting();
  SASM::ResetFileManagerCachesForTesting();
  ResetPolicyFilePathForTesting();
}

void FeedbackRuntimeTest::LogOn(const std::u16string& user) {
  ASSERT_TRUE(machine::LogOnUser(user));
}

void FeedbackRuntimeTest::LogOff(const std::u16string& user) {
  ASSERT_TRUE(machine::LogOffUser(user));
}

void FeedbackRuntimeTest::WritePolicy(const std::string& content) {
  WriteHostFile(Host(PolicyFilePath().str()), content);
}

std::string FeedbackRuntimeTest::PlayerFolder(const std::string& user) {
  return "C:\\Users\\" + user + "\\AppData\\Roaming\\Quillmark\\Glint Player";
}

std::filesystem::path FeedbackRuntimeTest::Host(const std::string& windows_path) const {
  return HostPath(Utf8ToWide(windows_path));
}

// The names imitate a daily summary, a dated intermediate folder and the port file, so a clean-up
// that strayed here would find something to delete.
std::filesystem::path FeedbackRuntimeTest::PlantPrecious() {
  std::filesystem::path folder = machine_root() / "precious";
  WriteHostFile(folder / "FeedbackData2024-01-01-1.txt", "precious summary");
  WriteHostFile(folder / "01-01-2020" / "old-intermediate", "precious intermediate");
  WriteHostFile(folder / ".feedback.cfg", "FeedbackServicePort=1");
  return folder;
}

void FeedbackRuntimeTest::ExpectPreciousIntact(const std::filesystem::path& folder) {
  EXPECT_EQ(ReadHostFile(folder / "FeedbackData2024-01-01-1.txt"), "precious summary");
  EXPECT_EQ(ReadHostFile(folder / "01-01-2020" / "old-intermediate"), "precious intermediate");
  EXPECT_EQ(ReadHostFile(folder / ".feedback.cfg"), "FeedbackServicePort=1");
}

}  // namespace glint::testing
