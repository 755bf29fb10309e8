// The port file ".feedback.cfg" in the player data folder, through which players learn the
// receiver's port: "FeedbackServicePort=" and the port in decimal, no line end, hidden.
#pragma once

#include <cstdint>

// Writes the file anew. The old file (or whatever link stands in its place) is removed first and
// the new one is created exclusively, so the service never writes through a link or a hard link
// that someone planted there; a link on the way to the folder makes it fail. False when the
// file cannot be created or not every byte was written.
[[nodiscard]] bool WritePortFile(std::uint16_t port);
// Removes the port file; nothing happens without a profile or through a link.
void DeletePortFile();
