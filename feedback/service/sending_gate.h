// Keeps a stop from cutting a sending pass between an accepted upload and the marking of its
// summary as sent: the next run would upload that summary again and the day would count twice.
// The sender passes through the gate for each sending pass; the stop closes the gate, so that no
// new pass begins, and waits a bounded time for a pass under way to end.
#pragma once

// False once the stop closed the gate: the pass is not begun.
[[nodiscard]] bool BeginSendingPass();
void EndSendingPass();

// Closes the gate and waits up to `wait_ms` for a sending pass under way; true when none is left.
bool CloseSendingGate(unsigned wait_ms);
