// The update mode and analytics switches, written into the policy file, and the silent-mode
// question that "-isSAUEnabled" answers.
#pragma once

#include <string_view>

enum class UpdateMode : int { Silent = 0, Notify = 1, Disable = 2 };

// Writes "SilentAutoUpdateEnable" and "AutoUpdateDisable" for the mode; false for a mode
// outside the three or when the policy file cannot be saved.
[[nodiscard]] bool SetUpdateMode(UpdateMode mode);
// Writes "DisableAnalytics" ("1" or "0").
[[nodiscard]] bool SetAnalyticsDisabled(std::string_view value);
// "SilentAutoUpdateEnable" read as a boolean.
bool IsSilentUpdateEnabled();
