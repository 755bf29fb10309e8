// Loopback ports for the real servers that tests and benchmarks start (nginx, socat, test hosts).
#pragma once

namespace glint::testing {

// A port nobody listens on right now (0 when none could be had). Another process may take it
// before the caller does, so a server started on it is waited for with LoopbackAccepts.
int FreeLoopbackPort();
// Whether something accepts connections on the loopback port now.
bool LoopbackAccepts(int port);

}  // namespace glint::testing
