/*
 * Adds and removes the registry key that ties the service's event source to the program holding
 * its message texts. Installing creates the key or opens the one already there and overwrites both
 * values, so it can be repeated; uninstalling deletes the key.
 */
#include "feedback/service/event_source_registration.h"

#include "common/api_text.h"

namespace {

constexpr char16_t kSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TesselGlintPlayerFeedbackSvc";
constexpr DWORD kTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

}  // namespace

// The path's size is given in bytes with its terminator: 20 characters make (20 + 1) * 2 = 42.
bool RegisterFeedbackEventSource(const std::u16string& program_path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ApiText(kSourceKey), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  // REG_EXPAND_SZ, as message files are registered: a path may name %SystemRoot%.
  bool file = RegSetValueExW(key, ApiText(u"EventMessageFile"), 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(ApiText(program_path)),
                             static_cast<DWORD>((program_path.size() + 1) * sizeof(char16_t))) ==
              ERROR_SUCCESS;
  // Written even when the path could not be, so a failed registration may leave a partly filled
  // key.
  bool types = RegSetValueExW(key, ApiText(u"TypesSupported"), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&kTypesSupported),
                              sizeof(kTypesSupported)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return file && types;
}

bool RemoveFeedbackEventSource() {
  LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, ApiText(kSourceKey));
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}
