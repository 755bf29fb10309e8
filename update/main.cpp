// The update service program: a command-line tool when started with a switch, the service
// "TesselGlintPlayerUpdateSvc" when started by the service control manager.
#include "update/entry.h"

#ifdef _WIN32

int wmain(int argc, wchar_t** argv) {
  return UpdateServiceMain(argc, argv);
}

#else

#include "platform/kernel32/process_state.h"

int main(int argc, char** argv) {
  return glint::platform::RunProgram(argc, argv, {"GlintPlayerUpdateService", true},
                                     &UpdateServiceMain);
}

#endif
