// Tells the emulated waits when the machine's clock may have moved. The clock's anchor and scale
// live in the machine's profile, which another process (the machine tool, a test) can rewrite at
// any instant; a timed wait sleeps until its deadline as computed now, and is woken to compute it
// again when the profile changes, instead of re-reading the clock in short slices.
#pragma once

namespace glint::platform {

// Makes sure the profile of the current machine is watched (again, when the process switched
// machines since). Wakes every waiter through the wait state whenever the profile changes. False
// when the host cannot watch it: the caller must then re-read the clock in slices.
[[nodiscard]] bool WatchClockChanges();

}  // namespace glint::platform
