// A Windows XP machine, where the hourly task is a Task Scheduler 1.0 .job file: "-install"
// writes it, a day of emulated time fires it once an hour (each run asks the service control
// manager for the service, and the file records the run), "-deleteTask" and "-uninstall" remove
// it again.
#include <gtest/gtest.h>

#include "platform/mstask/job_store.h"
#include "tests/e2e/update_machine.h"

namespace glint::testing {
namespace {

class XpTaskTest : public UpdateMachineTest {
 protected:
  void SetUp() override {
    UpdateMachineTest::SetUp();
    // 32-bit Windows XP: the program's own system folder, no WOW64.
    SetProfile("windows", "major", "5");
    SetProfile("windows", "minor", "1");
    SetProfile("windows", "build", "2600");
    SetProfile("windows", "architecture", "x86");
    glint_folder_ = machine_root() / "drive_c/Windows/System32/Quillmk/Glint";
    std::filesystem::create_directories(glint_folder_);
  }
  std::filesystem::path JobFile() {
    return machine_root() / "drive_c/Windows/Tasks/Tessel Glint Player Updater.job";
  }
  std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }
};

TEST_F(XpTaskTest, TheJobFiresEveryHourForADayAndGoesAwayWithTheProgram) {
  ASSERT_EQ(Service("-install").exit_code, 0);
  ASSERT_TRUE(std::filesystem::exists(JobFile()));
  EXPECT_FALSE(std::filesystem::exists(
      machine_root() / "drive_c/Windows/System32/Tasks/Tessel Glint Player Updater"));
  platform::jobs::Job job;
  ASSERT_EQ(platform::jobs::LoadJob(u"Tessel Glint Player Updater", job), S_OK);
  ASSERT_EQ(job.triggers.size(), 1u);
  const int minute = job.triggers[0].wStartMinute;
  EXPECT_NE(Tool({"task", "list"}).output.find("Tessel Glint Player Updater.job  enabled"),
            std::string::npos);
  EXPECT_EQ(Tool({"check"}).exit_code, 0);

  // A day from 09:00 UTC (the profile's local time): 24 firings at the task's own minute.
  ProgramRun day = Tool({"task", "advance", "24h"});
  EXPECT_EQ(Count(day.output, " Tessel Glint Player Updater.job\n"), 24u) << day.output;
  char first[40];
  std::snprintf(first, sizeof(first), "2025-12-15T09:%02d:00Z Tessel", minute);
  char last[40];
  std::snprintf(last, sizeof(last), "2025-12-16T08:%02d:00Z Tessel", minute);
  EXPECT_NE(day.output.find(first), std::string::npos) << day.output;
  EXPECT_NE(day.output.find(last), std::string::npos) << day.output;
  EXPECT_EQ(Count(day.output, "GlintPlayerUpdateService"), 24u) << day.output;
  // Each run asked for the service, which ran and stopped.
  ASSERT_TRUE(
      WaitUntil([&] { return ServiceState() == SERVICE_STOPPED; }, std::chrono::seconds(60)));
  ASSERT_EQ(platform::jobs::LoadJob(u"Tessel Glint Player Updater", job), S_OK);
  EXPECT_EQ(job.status, SCHED_S_TASK_READY);
  EXPECT_EQ(job.last_run.wDay, 16);
  EXPECT_EQ(job.last_run.wHour, 8);
  EXPECT_EQ(job.last_run.wMinute, minute);
  EXPECT_EQ(job.exit_code, 0u);

  ASSERT_EQ(Service("-deleteTask").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(JobFile()));
  ASSERT_EQ(Service("-createDefaultTask").exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(JobFile()));
  ASSERT_EQ(Service("-uninstall").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(JobFile()));
  EXPECT_EQ(Tool({"task", "advance", "2h"}).output.find("Tessel"), std::string::npos);
}

}  // namespace
}  // namespace glint::testing
