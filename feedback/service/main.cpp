// The feedback service program: the service "TesselGlintPlayerFeedbackSvc" when the service
// control manager starts it, an installer with "-install" or "-uninstall".
#include "feedback/service/feedback_entry.h"

#ifdef _WIN32

int wmain(int argc, wchar_t** argv) {
  return FeedbackServiceMain(argc, argv);
}

#else

#include "platform/kernel32/process_state.h"

int main(int argc, char** argv) {
  return glint::platform::RunProgram(argc, argv, {"GlintPlayerFeedbackService", true},
                                     &FeedbackServiceMain);
}

#endif
