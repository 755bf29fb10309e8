// The classic event-log calls: a handle names a source, a report validates its arguments as
// Windows does and appends one record to the machine's Application log.
#include "platform/advapi32/event_log.h"

#include <memory>

#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"

namespace {

namespace el = glint::platform::event_log;

// Carries an event from the caller to the log store. Registering allocates a handle whose object
// holds just the source name; reporting looks that object up, validates its arguments, copies the
// name and the insertion strings into an EventRecord and hands it to AppendRecord, which fills in
// the number and time. Failures leave their code in the last error, and a handle serves further
// reports until DeregisterEventSource releases it.
class EventSourceObject : public glint::platform::KernelObject {
 public:
  explicit EventSourceObject(std::u16string source) : source(std::move(source)) {}
  std::u16string source;
};

bool IsEmpty(LPCWSTR text) {
  return text == nullptr || *text == u'\0';
}

// Types are single values, not flags to combine: error with warning is 0x0003, which matches no
// case.
bool IsKnownType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      return true;
    default:
      return false;
  }
}

// The insertion strings, or nullopt when one of them is missing or too long for a record.
std::optional<std::vector<std::u16string>> CollectStrings(WORD count, LPCWSTR* strings) {
  std::vector<std::u16string> collected;
  // A null array with a count of zero is fine and gives an empty list, which is a success, unlike
  // nullopt.
  if (count > 0 && strings == nullptr)
    return std::nullopt;
  for (WORD i = 0; i < count; ++i) {
    if (strings[i] == nullptr)
      return std::nullopt;
    std::u16string text(strings[i]);
    if (text.size() > el::kMaxInsertionLength)
      return std::nullopt;
    collected.push_back(std::move(text));
  }
  return collected;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name) {
  // The server is judged first, so a remote name together with an empty source gives 1722, not 87.
  if (!IsEmpty(server_name)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (IsEmpty(source_name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return glint::platform::AllocateHandle(std::make_shared<EventSourceObject>(source_name));
}

BOOL DeregisterEventSource(HANDLE event_log) {
  // The typed lookup comes before the release so that this call does not close a handle of another
  // kind, such as a registry key.
  if (!glint::platform::LookupHandleAs<EventSourceObject>(event_log) ||
      !glint::platform::ReleaseHandle(event_log))
    return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL ReportEventW(HANDLE event_log,
                  WORD type,
                  WORD category,
                  DWORD event_id,
                  PSID,
                  WORD num_strings,
                  DWORD data_size,
                  LPCWSTR* strings,
                  LPVOID raw_data) {
  auto source = glint::platform::LookupHandleAs<EventSourceObject>(event_log);
  if (!source)
    return Fail(ERROR_INVALID_HANDLE);
  if (!IsKnownType(type) || (data_size > 0 && raw_data == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  // Strings are collected before a record exists, so a bad last string means nothing is written.
  auto inserts = CollectStrings(num_strings, strings);
  if (!inserts)
    return Fail(ERROR_INVALID_PARAMETER);
  el::EventRecord record;
  record.type = type;
  record.category = category;
  record.event_id = event_id;
  record.source = source->source;
  record.strings = std::move(*inserts);
  DWORD error = 0;
  if (!el::AppendRecord(record, error))
    return Fail(error);
  return TRUE;
}
