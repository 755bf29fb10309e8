// The real feedback service with real players, as an attacker on the same machine meets it: the
// service's process, its files in ana's tree, and starting it again after it ended.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {

class FeedbackAttackTest : public FeedbackServiceTest {
 protected:
  // The host process behind the running service (0 when none).
  DWORD ServicePid();
  // Starts the stopped service again and waits until its receiver publishes a port. A port file
  // that a killed run left behind is removed first (ana may remove it), so the port read later
  // is the new run's.
  void Restart();
  bool PortPublished();
  // Intermediate files in ana's tree: all of them, or those of past days only (the ones a
  // processing pass takes; `.decoding` marks included).
  std::vector<std::filesystem::path> IntermediateFiles(bool past_days_only = false);
  // Names in ana's FeedbackData folder other than daily summaries and the intermediate folder:
  // what a pass left behind (temporary summaries, a journal).
  std::vector<std::string> Leftovers();
  // Today's intermediate folder name on the machine's clock, as the receiver names it.
  static std::string TodayFolderName();
  // The bytes of one session as the receiver stored them from a real player.
  std::string RealSession();
};

}  // namespace glint::testing
