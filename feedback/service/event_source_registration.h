// The feedback service's event source, registered by "-install" so that a viewer finds the texts
// of its records: the key TesselGlintPlayerFeedbackSvc below
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application, with EventMessageFile (the program,
// which carries the message table) and TypesSupported (error, warning, information). "-uninstall"
// removes it.
#pragma once

#include <string>

// True when the key and both values were written.
[[nodiscard]] bool RegisterFeedbackEventSource(const std::u16string& program_path);
// True when the key is gone afterwards (also when it never existed).
bool RemoveFeedbackEventSource();
