/*
 * Starts the program and chooses between installing, uninstalling and running as the service. The
 * new handler, the threshold lock and the shared host are set up first, because the service body
 * and its threads rely on them.
 */
#include "feedback/service/feedback_entry.h"

#include <new>
#include <string>

#include "common/api_text.h"
#include "feedback/runtime/participation.h"
#include "feedback/service/feedback_install.h"
#include "feedback/service/service_body.h"
#include "service/service_host.h"

namespace {

void OutOfMemory() {
  ExitProcess(1);
}

std::u16string ResolveProgramPath(const WCHAR* program_name) {
  WCHAR buffer[MAX_PATH] = {};
  DWORD length = GetFullPathNameW(program_name, MAX_PATH, buffer, nullptr);
  // On success the length leaves out the terminator; a result of MAX_PATH or more means the path
  // did not fit.
  if (length == 0 || length >= MAX_PATH)
    return {};
  return FromApi(buffer, length);
}

}  // namespace

int FeedbackServiceMain(int argc, WCHAR** argv) {
  std::set_new_handler(OutOfMemory);
  // Must come before anything reads or stores the threshold, since both enter this critical
  // section.
  InitializeThresholdLock();
  // Kept for the life of the process: the sender thread stops the service through it.
  auto* host = new ServiceHost(ResolveProgramPath(argv[0]), u"TesselGlintPlayerFeedbackSvc",
                               u"Tessel Glint Player Feedback Service", kFeedbackServiceTraits);
  SetFeedbackServiceHost(host);
  if (argc >= 2) {
    std::u16string argument = FromApi(argv[1]);
    if (argument == u"-install") {
      if (InstallFeedbackService(*host))
        (void)host->Start();
    } else if (argument == u"-uninstall") {
      (void)UninstallFeedbackService(*host);
    }
  } else if (!host->RunServiceDispatcher(RunFeedbackServiceBody)) {
    (void)host->Start();
  }
  return 0;
}
