// The feedback service's entry and its whole command line.
#pragma once

#include "platform/windows.h"

// "-install": installs (or reconfigures) the service, writes consent and a new sampling ticket,
// then starts it. "-uninstall": stops and deletes it, withdraws consent and deletes the data.
// Without arguments: the service dispatcher, or, when the service control manager did not
// start the program, a request to start the installed service. Any other first argument does
// nothing. Always exits with 0; memory exhaustion ends the process with 1.
int FeedbackServiceMain(int argc, WCHAR** argv);
