// A fresh emulated machine with a feedback data tree in a profile whose name is not ASCII, and an
// AnalyticsEnvironment over it whose collection host and clock are recording stand-ins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feedback/analytics/analytics_environment.h"
#include "tests/support/machine_fixture.h"

class AnalyticsMachineTest : public glint::testing::MachineTest {
 protected:
  static constexpr char kDate[] = "2024-05-06";
  // UTF-8, as the runtime hands paths over.
  static const std::string kFolder;     // the FeedbackData folder
  static const std::string kDayFolder;  // a past day's intermediate folder

  void SetUp() override;
  void TearDown() override;

  AnalyticsEnvironment Environment();
  // Writes an intermediate file into the past day's folder; returns its UTF-8 path.
  std::string PutIntermediate(const std::string& name, const std::string& bytes);
  void PutSummary(const std::string& name, const std::string& content);
  std::string ReadSummary(const std::string& name);
  bool Exists(const std::string& utf8_path);
  // Names in the FeedbackData folder (every file, sorted).
  std::vector<std::string> FolderNames();
  std::uint64_t CreationTime(const std::string& name);

  // The collection host: the status each request gets (the last repeats), and what it received.
  std::vector<int> statuses_{200};
  std::vector<std::string> documents_;
  std::vector<std::uint32_t> pauses_;
  std::string trace_;
};
