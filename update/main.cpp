// The update service program: a command-line tool when started with a switch, the service
// "TesselGlintPlayerUpdateSvc" when started by the service control manager.
#include "platform/kernel32/process_state.h"
#include "update/entry.h"

int main(int argc, char** argv) {
  return glint::platform::RunProgram(argc, argv, {"GlintPlayerUpdateService", true},
                                     &UpdateServiceMain);
}
