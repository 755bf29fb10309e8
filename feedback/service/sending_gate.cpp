/*
 * Two flags under one mutex tie the sender thread to the stop: a pass raises `sending` only while
 * `closed` is false, and the closing call sets `closed` before it waits for `sending` to fall.
 */
#include "feedback/service/sending_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct SendingGate {
  std::mutex mutex;
  std::condition_variable pass_ended;
  bool closed = false;
  bool sending = false;
};

// Never freed: the sender thread may still pass through it while the process ends.
SendingGate& Gate() {
  static auto* gate = new SendingGate();
  return *gate;
}

}  // namespace

bool BeginSendingPass() {
  SendingGate& gate = Gate();
  std::lock_guard lock(gate.mutex);
  if (gate.closed)
    return false;
  gate.sending = true;
  return true;
}

void EndSendingPass() {
  SendingGate& gate = Gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.sending = false;
  }
  gate.pass_ended.notify_all();
}

bool CloseSendingGate(unsigned wait_ms) {
  SendingGate& gate = Gate();
  std::unique_lock lock(gate.mutex);
  // Nothing here resets it, so the gate refuses new passes until the process ends, even when the
  // wait below times out.
  gate.closed = true;
  return gate.pass_ended.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                  [&gate] { return !gate.sending; });
}
