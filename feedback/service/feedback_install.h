// The feedback service's "-install" and "-uninstall" sequences, built on the shared service
// host's operations.
#pragma once

#include "service/service_host.h"

// Stops a running service and waits (up to 30 s) for its process to end, deletes the feedback
// data of every profile and reconfigures it, or creates it; then consent on and a new ticket.
// True when the service is registered and both policy writes succeeded.
[[nodiscard]] bool InstallFeedbackService(const ServiceHost& host);
// Nothing at all when the service is not installed (true). Otherwise stops it, waits for its
// process to end, deletes it, writes consent off, throttle off and analytics not disabled, and
// deletes every profile's feedback data. True when the deletion succeeded.
[[nodiscard]] bool UninstallFeedbackService(const ServiceHost& host);
// Polls the service's state until it is stopped or `milliseconds` of the machine's time passed.
bool WaitForServiceStopped(const ServiceHost& host, DWORD milliseconds);
