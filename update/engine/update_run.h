// One update run: policy gate, due check, manifests, attempt limit, and at most one installer.
#pragma once

// Performs one run as the process's context allows; what happened goes to the install log and
// the registry state.
void RunUpdate();
