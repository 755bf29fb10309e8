// The update engine's state between runs: three values in HKLM\SOFTWARE\Quillmark\GlintPlayerSAU
// (the 32-bit view, as the service is a 32-bit program): when the last check finished, how many
// days to wait between checks, and how many installer attempts were made since the last reset.
// Each function opens the key itself and closes it before it returns; none of them logs.
#pragma once

#include <cstdint>

inline constexpr const char16_t* kUpdateStateParentKey = u"SOFTWARE\\Quillmark";
inline constexpr const char16_t* kUpdateStateSubkey = u"GlintPlayerSAU";
inline constexpr const char16_t* kUpdateStateKey = u"SOFTWARE\\Quillmark\\GlintPlayerSAU";
inline constexpr const char16_t* kLastUpdateCheckValue = u"LastUpdateCheck";
inline constexpr const char16_t* kCheckFrequencyValue = u"CheckFrequency";
inline constexpr const char16_t* kUpdateAttemptsValue = u"UpdateAttempts";
// One day in FILETIME units (100 ns).
inline constexpr std::uint64_t kFileTimeUnitsPerDay = 864000000000ull;

// True when LastUpdateCheck plus CheckFrequency days (clamped to 1..3) lies strictly before the
// present. Cannot fail: an unreadable key counts as no check yet with one day between checks.
bool IsUpdateCheckDue();
// Writes LastUpdateCheck (REG_QWORD): the present as a UTC FILETIME, or 0 when `reset`.
[[nodiscard]] bool RecordUpdateCheck(bool reset);
// Writes CheckFrequency (REG_DWORD): 1 for null, else the days clamped to 1..3.
[[nodiscard]] bool WriteCheckFrequency(const std::uint32_t* days);
// Reads UpdateAttempts; false when the key or the value cannot be read.
[[nodiscard]] bool ReadUpdateAttempts(std::uint32_t& count);
// Writes UpdateAttempts (REG_DWORD).
[[nodiscard]] bool WriteUpdateAttempts(std::uint32_t count);
// Stored count + 1, or 1 when it cannot be read; then writes it.
[[nodiscard]] bool IncrementUpdateAttempts();
// UpdateAttempts 0, then LastUpdateCheck 0, then CheckFrequency 1, each only after the one
// before it succeeded; true when all three were written.
[[nodiscard]] bool ResetUpdateState();
// Deletes UpdateAttempts, LastUpdateCheck, CheckFrequency and then the key, in this order,
// stopping at the first failure (which leaves the rest in place).
[[nodiscard]] bool DeleteUpdateState();
