// glint-receiver-host: the receiver alone on the emulated machine, as the feedback service runs
// it on its receiver thread, for the tests and the benchmark that need it in a process of its
// own (the process ends when the port file cannot be written; its resident memory is measured).
// Usage: glint-receiver-host USER. Runs until it is killed; prints "receiver ended" if the
// receiver returns (no socket, bind or listen failed).
#include <cstdio>
#include <string>

#include "feedback/receiver/data_receiver.h"
#include "platform/kernel32/process_state.h"
#include "tests/feedback_receiver/stand_in/stand_in_runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: glint-receiver-host USER\n");
    return 2;
  }
  glint::platform::InitializeProcess({"GlintPlayerFeedbackService", true});
  std::string user = argv[1];
  glint::testing::StandInTodayFolder(user);  // the service creates its folders first
  GPFeedbackServiceDataReceiver receiver(
      [user] { return glint::testing::StandInTodayFolder(user); },
      [user](std::uint16_t port) { return glint::testing::StandInWritePortFile(user, port); });
  receiver.Run();
  std::printf("receiver ended\n");
  return 0;
}
