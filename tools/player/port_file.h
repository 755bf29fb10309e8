// Finding the feedback service's port as a player does: from the port file in a user's player
// data folder on the emulated machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace glint::player {

// The port file of a user, resolved as the service resolves it: "C:\Users\NAME\" then
// "Application Data\..." on Windows XP, "AppData\Local\..." when the policy file sets
// "EnableLocalAppData" to a true value, else "AppData\Roaming\...", each followed by
// "Quillmark\Glint Player\.feedback.cfg".
std::string UserPortFilePath(const std::string& user);

// The port a port file announces ("FeedbackServicePort=N"); nullopt when the file cannot be read
// or does not hold a port from 1 to 65535. `problem` says why.
std::optional<std::uint16_t> ReadPortFile(const std::string& windows_path, std::string& problem);

}  // namespace glint::player
