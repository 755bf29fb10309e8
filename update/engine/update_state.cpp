/*
 * Keeps the last check time, the check interval and the attempt count in the registry between
 * runs. Reads open the existing key and use a default or report false when it is missing, while
 * writes go through WriteStateValue, which creates it. Check times are 64-bit FILETIME counts, so
 * IsUpdateCheckDue can add days and compare them as plain integers.
 */
#include "update/engine/update_state.h"

#include "common/api_text.h"
#include "platform/windows.h"

namespace {

// Closes a registry key when it goes out of scope.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (key_)
      RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  // To be used for one open per object: a second would overwrite the first handle, which would
  // then stay open.
  HKEY* Receive() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool OpenStateKey(REGSAM access, ScopedKey& key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, ApiText(kUpdateStateKey), 0, access, key.Receive()) ==
         ERROR_SUCCESS;
}

// Creates the key (and SOFTWARE\Quillmark) when missing, then writes one value.
bool WriteStateValue(const char16_t* name, DWORD type, const void* data, DWORD size) {
  ScopedKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ApiText(kUpdateStateKey), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.Receive(),
                      nullptr) != ERROR_SUCCESS)
    return false;
  return RegSetValueExW(key.get(), ApiText(name), 0, type, static_cast<const BYTE*>(data), size) ==
         ERROR_SUCCESS;
}

// 0 becomes 1, 2 stays 2 and 30 becomes 3.
std::uint32_t ClampDays(std::uint32_t days) {
  if (days == 0)
    return 1;
  return days > 3 ? 3 : days;
}

std::uint64_t NowAsFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool DeleteStateValue(const char16_t* name) {
  ScopedKey key;
  if (!OpenStateKey(KEY_SET_VALUE, key))
    return false;
  return RegDeleteValueW(key.get(), ApiText(name)) == ERROR_SUCCESS;
}

}  // namespace

bool IsUpdateCheckDue() {
  std::uint64_t now = NowAsFileTime();
  std::uint64_t last = 0;  // a 4-byte value fills only the low half
  {
    ScopedKey key;
    if (OpenStateKey(KEY_READ, key)) {
      // The result is ignored because a missing value leaves last at 0, which makes a check due.
      DWORD size = sizeof(last);
      (void)RegQueryValueExW(key.get(), ApiText(kLastUpdateCheckValue), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&last), &size);
    }
  }
  std::uint32_t days = 1;
  {
    ScopedKey key;
    std::uint32_t stored = 0;
    DWORD size = sizeof(stored);
    // The stored number is taken only after a successful read, so a failed one keeps the default
    // of 1 day.
    if (OpenStateKey(KEY_READ, key) &&
        RegQueryValueExW(key.get(), ApiText(kCheckFrequencyValue), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(&stored), &size) == ERROR_SUCCESS)
      days = stored;
  }
  // The constant makes the product 64-bit: 3 days are 2592000000000 units, beyond 32 bits. A stamp
  // ahead of the clock, say after the clock was set back, holds off the next check until the clock
  // has passed it by the interval.
  std::uint64_t due_at = last + ClampDays(days) * kFileTimeUnitsPerDay;  // wraps like the original
  return due_at < now;
}

bool RecordUpdateCheck(bool reset) {
  std::uint64_t stamp = reset ? 0 : NowAsFileTime();
  return WriteStateValue(kLastUpdateCheckValue, REG_QWORD, &stamp, sizeof(stamp));
}

bool WriteCheckFrequency(const std::uint32_t* days) {
  std::uint32_t value = days ? ClampDays(*days) : 1;
  return WriteStateValue(kCheckFrequencyValue, REG_DWORD, &value, sizeof(value));
}

bool ReadUpdateAttempts(std::uint32_t& count) {
  ScopedKey key;
  if (!OpenStateKey(KEY_READ, key))
    return false;
  std::uint32_t value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key.get(), ApiText(kUpdateAttemptsValue), nullptr, nullptr,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    return false;
  count = value;
  return true;
}

bool WriteUpdateAttempts(std::uint32_t count) {
  return WriteStateValue(kUpdateAttemptsValue, REG_DWORD, &count, sizeof(count));
}

bool IncrementUpdateAttempts() {
  std::uint32_t count = 0;
  // The read finishes before count + 1 is evaluated. A stored 6 becomes 7, an unreadable count
  // becomes 1, and 0xFFFFFFFF wraps to 0.
  count = ReadUpdateAttempts(count) ? count + 1 : 1;
  return WriteUpdateAttempts(count);
}

bool ResetUpdateState() {
  return WriteUpdateAttempts(0) && RecordUpdateCheck(true) && WriteCheckFrequency(nullptr);
}

bool DeleteUpdateState() {
  {
    // The block closes this handle before the key itself is deleted, since Windows removes a
    // deleted key only once its last handle is closed. An absent value counts as a failure too.
    ScopedKey key;
    if (!OpenStateKey(KEY_SET_VALUE, key))
      return false;
    if (RegDeleteValueW(key.get(), ApiText(kUpdateAttemptsValue)) != ERROR_SUCCESS)
      return false;
  }
  if (!DeleteStateValue(kLastUpdateCheckValue) || !DeleteStateValue(kCheckFrequencyValue))
    return false;
  ScopedKey parent;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ApiText(kUpdateStateParentKey), 0, KEY_WRITE,
                    parent.Receive()) != ERROR_SUCCESS)
    return false;
  return RegDeleteKeyW(parent.get(), ApiText(kUpdateStateSubkey)) == ERROR_SUCCESS;
}
