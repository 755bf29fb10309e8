// What the feedback service hands the receiver, made small for the receiver's tests: today's
// dated intermediate folder of a user's default (roaming) player data folder, and the port file
// beside it. The service wires the runtime's own functions instead.
#pragma once

#include <cstdint>
#include <string>

namespace glint::testing {

// "C:\Users\USER\AppData\Roaming\Quillmark\Glint Player" (UTF-8).
std::string StandInPlayerDataFolder(const std::string& user);
// The intermediate folder for the emulated machine's local date ("%d-%m-%Y"), created with its
// parents.
std::string StandInTodayFolder(const std::string& user);
// Writes "FeedbackServicePort=N" to the user's ".feedback.cfg" (hidden); false on failure.
bool StandInWritePortFile(const std::string& user, std::uint16_t port);

}  // namespace glint::testing
