// The Reg* calls over the registry store. Each call checks the fault plan under its own name
// (the detail is the sub-key or value name it works on) and returns the planned error.
#include "platform/advapi32/registry.h"

#include <cstring>
#include <mutex>

#include "platform/advapi32/registry_store.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/win/errors.h"

namespace glint::platform {
namespace {

using registry::Hive;
using registry::HiveData;
using registry::KeyRecord;
using registry::RegValue;

// Implements the registry calls as short operations on whole hives. A handle stores a hive, a path
// and rights rather than a pointer to a key, so each call that works on a key resolves the handle,
// checks the rights it needs and finds the record again. Reads work on the data LoadHive returns,
// while changes run as a callback inside UpdateHive, whose result becomes the call's result. Paths
// given with a sub-key name pass through ViewPath, which places 32-bit callers under WOW6432Node,
// so stored handle paths are already redirected.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr REGSAM kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
// Returned from an UpdateHive change that finds nothing to change (no Windows code is negative).
constexpr LONG kNothingToWrite = -1;

// The mutex and the string it guards are allocated once and never deleted, so registry calls made
// while static objects are being destroyed still find them.
std::mutex& UserMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
std::u16string& UserSid() {
  static std::u16string* sid = new std::u16string(kLocalSystemSid);
  return *sid;
}

// Because only the path is kept, deleting the key does not invalidate the handle itself; the next
// use fails to find the record and reports 1018.
class RegistryKeyObject : public KernelObject {
 public:
  RegistryKeyObject(Hive hive, std::u16string path, REGSAM access, bool view32)
      : hive_(hive), path_(std::move(path)), access_(access), view32_(view32) {}
  Hive hive_;
  std::u16string path_;
  // Already mapped to specific key rights by MapAccess, so later calls can test single bits such
  // as KEY_SET_VALUE.
  REGSAM access_;
  bool view32_;
};

// What a handle designates: a hive, a path in it and the rights of the handle.
struct KeyRef {
  Hive hive = Hive::kLocalMachine;
  std::u16string path;
  REGSAM access = KEY_ALL_ACCESS;
  // Tells a missing record of a predefined key, which may simply not have been created yet, from
  // one that was deleted under an open handle.
  bool predefined = false;
  // The view the handle was opened in. Sub-key paths do not depend on it, as ResolveSubKey takes
  // the view from the call's own flags; RegEnumKeyExW uses it to hide WOW6432Node.
  bool view32 = false;
};

LONG Code(DWORD error) {
  return static_cast<LONG>(error);
}

// Generic and maximum rights map to the key rights, as the registry's generic mapping does.
REGSAM MapAccess(REGSAM desired) {
  REGSAM access = desired & ~kViewFlags;
  if (access & GENERIC_READ)
    access |= KEY_READ;
  if (access & GENERIC_WRITE)
    access |= KEY_WRITE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
    access |= KEY_ALL_ACCESS;
  // Drops the generic bits once they are expanded, along with anything else that is not a key
  // right: GENERIC_READ alone ends as KEY_READ.
  return access & KEY_ALL_ACCESS;
}

// The 64-bit flag wins when both are given, and a 32-bit machine has a single view whatever the
// flags say. Without a flag, the view follows the process: 32-bit under WOW64, otherwise 64-bit.
bool Use32BitView(REGSAM desired) {
  if (!Is64BitMachine() || (desired & KEY_WOW64_64KEY))
    return false;
  if (desired & KEY_WOW64_32KEY)
    return true;
  return IsWow64();
}

// Splits without dropping empty parts, except that one trailing separator adds none: "A\\B" gives
// A, an empty part and B, while "A\" gives just A. The views point into the argument, which must
// outlive them.
std::vector<std::u16string_view> Components(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    std::size_t end = path.find(u'\\');
    parts.push_back(path.substr(0, end));
    if (end == std::u16string_view::npos)
      break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

// Subkeys of HKLM\SOFTWARE that both views share (Windows 7 and later).
bool IsSharedSoftwareKey(const std::vector<std::u16string_view>& parts) {
  static const std::vector<std::vector<std::u16string_view>> kShared = {
      {u"Classes"},
      {u"Policies"},
      {u"RegisteredApplications"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"App Paths"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"Policies"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"Setup"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"Group Policy"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"ProfileList"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Time Zones"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Fonts"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Print"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Ports"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Perflib"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Image File Execution Options"},
      {u"Microsoft", u"SystemCertificates"},
      {u"Microsoft", u"Cryptography", u"Services"},
      {u"Microsoft", u"OLE"},
      {u"Microsoft", u"RPC"},
      {u"Microsoft", u"COM3"},
      {u"Microsoft", u"EventSystem"},
      {u"Microsoft", u"MSMQ"},
  };
  // Under Classes only these are redirected.
  static const std::vector<std::u16string_view> kRedirectedClasses = {
      u"CLSID", u"DirectShow", u"Interface", u"Media Type", u"MediaFoundation"};
  // Entries are compared from parts[1] on, since parts[0] is SOFTWARE itself. A match on the
  // leading components is enough, so everything below a shared key is shared too, while
  // SOFTWARE\Microsoft alone matches no entry and is redirected.
  for (const auto& shared : kShared) {
    if (parts.size() < shared.size() + 1)
      continue;
    bool match = true;
    for (std::size_t i = 0; i < shared.size() && match; ++i)
      match = registry::NamesEqual(parts[i + 1], shared[i]);
    if (!match)
      continue;
    // SOFTWARE\Classes\CLSID has three parts and is redirected, whereas SOFTWARE\Classes alone and
    // SOFTWARE\Classes\.txt stay shared.
    if (shared.size() == 1 && shared[0] == u"Classes" && parts.size() > 2) {
      for (auto name : kRedirectedClasses) {
        if (registry::NamesEqual(parts[2], name))
          return false;
      }
    }
    return true;
  }
  return false;
}

}  // namespace

namespace registry {

// In the 32-bit view SOFTWARE\Acme becomes SOFTWARE\WOW6432Node\Acme, keeping the caller's
// spelling of the first component. A path already below WOW6432Node comes back unchanged; this
// matters because a handle stores its redirected path, and opening a sub-key from it runs the
// joined path through here again. SOFTWARE by itself is not redirected.
std::u16string ViewPath(Hive hive, const std::u16string& path, bool view32) {
  if (hive != Hive::kLocalMachine || !view32)
    return path;
  auto parts = Components(path);
  if (parts.size() < 2 || !registry::NamesEqual(parts[0], u"SOFTWARE") ||
      registry::NamesEqual(parts[1], u"WOW6432Node") || IsSharedSoftwareKey(parts))
    return path;
  return std::u16string(parts[0]) + u"\\WOW6432Node" + path.substr(parts[0].size());
}

}  // namespace registry

namespace {

std::u16string Redirect(Hive hive, const std::u16string& path, bool view32) {
  return registry::ViewPath(hive, path, view32);
}

LONG Resolve(HKEY key, KeyRef& ref) {
  // Starts out as a predefined key with full rights at the root of the local machine hive; the
  // branches below change only what differs, and a real handle replaces the whole reference.
  ref = KeyRef{};
  ref.predefined = true;
  ref.view32 = Use32BitView(0);
  if (key == HKEY_LOCAL_MACHINE)
    return Code(ERROR_SUCCESS);
  if (key == HKEY_CLASSES_ROOT) {
    // The classes root is not a hive of its own but a path in the local machine hive, so its
    // sub-keys go through the same view redirection.
    ref.path = u"SOFTWARE\\Classes";
    return Code(ERROR_SUCCESS);
  }
  if (key == HKEY_USERS || key == HKEY_CURRENT_USER) {
    ref.hive = Hive::kUsers;
    // Read on each use, so a later SetRegistryCurrentUser moves HKEY_CURRENT_USER for the calls
    // that follow, while handles already opened keep their old path.
    if (key == HKEY_CURRENT_USER)
      ref.path = RegistryCurrentUser();
    return Code(ERROR_SUCCESS);
  }
  auto object = LookupHandleAs<RegistryKeyObject>(key);
  if (!object)
    return Code(ERROR_INVALID_HANDLE);
  ref = {object->hive_, object->path_, object->access_, false, object->view32_};
  return Code(ERROR_SUCCESS);
}

// Checks a sub-key name: no leading '\', components of at most 255 characters; trailing and
// doubled separators are dropped.
LONG ParseSubKey(LPCWSTR sub_key, std::u16string& out) {
  out.clear();
  // A null name leaves the result empty, which names the key of the handle itself.
  if (!sub_key)
    return Code(ERROR_SUCCESS);
  std::u16string_view text(sub_key);
  if (!text.empty() && text.front() == u'\\')
    return Code(ERROR_BAD_PATHNAME);
  // "A\\B\" comes out as "A\B". The limit applies to each component, not to the whole path, so 255
  // characters pass and 256 give 87.
  for (auto part : Components(text)) {
    if (part.empty())
      continue;
    if (part.size() > kMaxKeyNameLength)
      return Code(ERROR_INVALID_PARAMETER);
    if (!out.empty())
      out += u'\\';
    out += part;
  }
  return Code(ERROR_SUCCESS);
}

// Skips the separator when either side is empty, so a path never starts or ends with one because
// of the join.
std::u16string Join(const std::u16string& parent, const std::u16string& sub) {
  if (parent.empty())
    return sub;
  if (sub.empty())
    return parent;
  return parent + u"\\" + sub;
}

// The key record of a handle in `data`: a deleted key gives 1018; the predefined current user
// key that was never created counts as missing (2).
LONG FindKey(const KeyRef& ref, const HiveData& data, const KeyRecord*& record) {
  record = data.Find(ref.path);
  if (record)
    return Code(ERROR_SUCCESS);
  return Code(ref.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
}

// The record points into the hive data, so the caller must hold on to `data` for as long as it
// uses `record`.
LONG LoadKey(const KeyRef& ref, std::shared_ptr<const HiveData>& data, const KeyRecord*& record) {
  DWORD error = ERROR_SUCCESS;
  data = registry::LoadHive(ref.hive, error);
  if (!data)
    return Code(error);
  return FindKey(ref, *data, record);
}

HKEY NewHandle(Hive hive, const std::u16string& path, REGSAM access, bool view32) {
  return reinterpret_cast<HKEY>(
      AllocateHandle(std::make_shared<RegistryKeyObject>(hive, path, access, view32)));
}

std::u16string Detail(LPCWSTR text) {
  return text ? std::u16string(text) : std::u16string();
}

// The key that (key, sub_key) names in the view `desired` selects: its parent's reference and
// its full path in the hive.
LONG ResolveSubKey(HKEY key,
                   LPCWSTR sub_key,
                   REGSAM desired,
                   KeyRef& parent,
                   std::u16string& path) {
  std::u16string sub;
  if (LONG rc = Resolve(key, parent))
    return rc;
  if (LONG rc = ParseSubKey(sub_key, sub))
    return rc;
  // Redirection works on the joined path, because the handle may stand at the root and the sub-key
  // supply SOFTWARE, or the handle may already be at SOFTWARE.
  path = Redirect(parent.hive, Join(parent.path, sub), Use32BitView(desired));
  return Code(ERROR_SUCCESS);
}

LONG DeleteKeyIn(HKEY key, LPCWSTR sub_key, REGSAM desired) {
  // Null is refused, but an empty name is accepted and deletes the key that the handle itself
  // designates.
  if (!sub_key)
    return Code(ERROR_INVALID_PARAMETER);
  KeyRef parent;
  std::u16string path;
  if (LONG rc = ResolveSubKey(key, sub_key, desired, parent, path))
    return rc;
  if (path.empty())
    return Code(ERROR_ACCESS_DENIED);  // a hive root cannot be deleted
  // The parent, the target and its children are checked inside the change, against the same data
  // the removal works on. A check made on a separately loaded hive could be out of date by then.
  return registry::UpdateHive(parent.hive, [&](HiveData& data) {
    const KeyRecord* record = nullptr;
    if (LONG rc = FindKey(parent, data, record))
      return rc;
    if (!data.Find(path))
      return Code(ERROR_FILE_NOT_FOUND);
    // RegDeleteKey removes only leaf keys; a key with subkeys is refused as access denied.
    if (data.HasChildren(path))
      return Code(ERROR_ACCESS_DENIED);
    data.RemoveTree(path);
    return Code(ERROR_SUCCESS);
  });
}

}  // namespace

void SetRegistryCurrentUser(std::u16string sid) {
  std::lock_guard lock(UserMutex());
  UserSid() = std::move(sid);
}

std::u16string RegistryCurrentUser() {
  std::lock_guard lock(UserMutex());
  return UserSid();
}

}  // namespace glint::platform

using namespace glint::platform;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM desired, PHKEY result) {
  if (auto fault = glint::machine::CheckFault("RegOpenKeyExW", Detail(sub_key)))
    return Code(*fault);
  if (!result)
    return Code(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  // The result is cleared before this point, so failures from here on leave the caller a null
  // handle.
  KeyRef parent;
  std::u16string path;
  if (LONG rc = ResolveSubKey(key, sub_key, desired, parent, path))
    return rc;
  bool view32 = Use32BitView(desired);
  DWORD error = ERROR_SUCCESS;
  auto data = registry::LoadHive(parent.hive, error);
  if (!data)
    return Code(error);
  // A parent deleted under an open handle gives 1018, even if the target path exists again.
  // Predefined parents skip this test, so a current user key that was never created just leads to
  // "file not found" for the target.
  if (!parent.predefined && !data->Find(parent.path))
    return Code(ERROR_KEY_DELETED);
  // The new handle takes its path from the record found, not from the text the caller passed.
  const KeyRecord* target = data->Find(path);
  if (!target)
    return Code(ERROR_FILE_NOT_FOUND);
  *result = NewHandle(parent.hive, target->path, MapAccess(desired), view32);
  return Code(ERROR_SUCCESS);
}

LSTATUS RegCreateKeyExW(HKEY key,
                        LPCWSTR sub_key,
                        DWORD,
                        LPWSTR,
                        DWORD,
                        REGSAM desired,
                        const SECURITY_ATTRIBUTES*,
                        PHKEY result,
                        DWORD* disposition) {
  if (auto fault = glint::machine::CheckFault("RegCreateKeyExW", Detail(sub_key)))
    return Code(*fault);
  if (!result)
    return Code(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  KeyRef parent;
  std::u16string path;
  if (LONG rc = ResolveSubKey(key, sub_key, desired, parent, path))
    return rc;
  bool view32 = Use32BitView(desired);
  DWORD how = REG_OPENED_EXISTING_KEY;
  std::u16string stored_path;
  LONG rc = registry::UpdateHive(parent.hive, [&](HiveData& data) {
    const KeyRecord* record = nullptr;
    // Creating below a predefined key works even when that key has no record yet; a real handle
    // must still have its key.
    if (!parent.predefined) {
      if (LONG found = FindKey(parent, data, record))
        return found;
    }
    // An existing key is opened without the right to create sub-keys, as that right is tested only
    // when a key must be added. The path is copied out here because the record belongs to the data
    // of this change.
    if (const KeyRecord* existing = data.Find(path)) {
      stored_path = existing->path;
      return kNothingToWrite;
    }
    if (!(parent.access & KEY_CREATE_SUB_KEY))
      return Code(ERROR_ACCESS_DENIED);
    bool created = false;
    stored_path = data.Create(path, created).path;
    how = REG_CREATED_NEW_KEY;
    return Code(ERROR_SUCCESS);
  });
  // Opening an existing key needs no write, and the marker must not reach the caller as an error
  // code.
  if (rc == kNothingToWrite)
    rc = Code(ERROR_SUCCESS);
  // A failed update yields neither a handle nor a disposition, even when the change itself had
  // already set `how`.
  if (rc)
    return rc;
  *result = NewHandle(parent.hive, stored_path, MapAccess(desired), view32);
  if (disposition)
    *disposition = how;
  return Code(ERROR_SUCCESS);
}

LSTATUS RegQueryValueExW(HKEY key,
                         LPCWSTR name,
                         DWORD*,
                         DWORD* type,
                         BYTE* data,
                         DWORD* data_size) {
  if (auto fault = glint::machine::CheckFault("RegQueryValueExW", Detail(name)))
    return Code(*fault);
  KeyRef ref;
  if (LONG rc = Resolve(key, ref))
    return rc;
  if (!(ref.access & KEY_QUERY_VALUE))
    return Code(ERROR_ACCESS_DENIED);
  if (data && !data_size)
    return Code(ERROR_INVALID_PARAMETER);
  std::shared_ptr<const HiveData> hive;
  const KeyRecord* record = nullptr;
  if (LONG rc = LoadKey(ref, hive, record))
    return rc;
  const RegValue* value = record->FindValue(Detail(name));
  if (!value)
    return Code(ERROR_FILE_NOT_FOUND);
  // Supports the usual two-step query: with a null buffer the call succeeds and reports type and
  // size, so the caller can allocate and ask again. A buffer that is too small gets the needed
  // size and ERROR_MORE_DATA but no partial data; for 10 stored bytes and a buffer of 4, the size
  // becomes 10. The type is set in both cases.
  DWORD size = static_cast<DWORD>(value->data.size());
  if (type)
    *type = value->type;
  if (data) {
    if (*data_size < size) {
      *data_size = size;
      return Code(ERROR_MORE_DATA);
    }
    std::memcpy(data, value->data.data(), size);
  }
  if (data_size)
    *data_size = size;
  return Code(ERROR_SUCCESS);
}

LSTATUS RegSetValueExW(HKEY key,
                       LPCWSTR name,
                       DWORD,
                       DWORD type,
                       const BYTE* data,
                       DWORD data_size) {
  if (auto fault = glint::machine::CheckFault("RegSetValueExW", Detail(name)))
    return Code(*fault);
  KeyRef ref;
  if (LONG rc = Resolve(key, ref))
    return rc;
  if (!(ref.access & KEY_SET_VALUE))
    return Code(ERROR_ACCESS_DENIED);
  // A null pointer with size 0 is valid and stores an empty value.
  if (!data && data_size)
    return Code(ERROR_NOACCESS);
  std::u16string value_name = Detail(name);
  if (value_name.size() > kMaxValueNameLength)
    return Code(ERROR_INVALID_PARAMETER);
  std::string bytes(reinterpret_cast<const char*>(data), data ? data_size : 0);
  return registry::UpdateHive(ref.hive, [&](HiveData& hive) {
    KeyRecord* record = hive.Find(ref.path);
    // A predefined key comes into being with its first value. For a real handle a missing record
    // means the key was deleted, and writing must not bring it back.
    if (!record && ref.predefined) {
      bool created = false;
      record = &hive.Create(ref.path, created);
    }
    if (!record)
      return Code(ERROR_KEY_DELETED);
    // Overwriting in place keeps the value's position and the spelling of its name; a new value
    // goes to the end. RegEnumValueW indexes follow this order.
    if (RegValue* existing = record->FindValue(value_name)) {
      existing->type = type;
      existing->data = bytes;
    } else {
      record->values.push_back({value_name, type, bytes});
    }
    return Code(ERROR_SUCCESS);
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  if (auto fault = glint::machine::CheckFault("RegDeleteValueW", Detail(name)))
    return Code(*fault);
  KeyRef ref;
  if (LONG rc = Resolve(key, ref))
    return rc;
  if (!(ref.access & KEY_SET_VALUE))
    return Code(ERROR_ACCESS_DENIED);
  std::u16string value_name = Detail(name);
  return registry::UpdateHive(ref.hive, [&](HiveData& hive) {
    KeyRecord* record = hive.Find(ref.path);
    if (!record)
      return Code(ref.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    auto& values = record->values;
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (registry::NamesEqual(it->name, value_name)) {
        // Later values move down by one, so a caller deleting while it enumerates should not
        // advance its index. The iterator is invalid after the erase, hence the immediate return.
        values.erase(it);
        return Code(ERROR_SUCCESS);
      }
    }
    return Code(ERROR_FILE_NOT_FOUND);
  });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  if (auto fault = glint::machine::CheckFault("RegDeleteKeyW", Detail(sub_key)))
    return Code(*fault);
  // Without view flags, the process's own view decides which key is deleted; RegDeleteKeyExW lets
  // the caller choose.
  return DeleteKeyIn(key, sub_key, 0);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM desired, DWORD) {
  if (auto fault = glint::machine::CheckFault("RegDeleteKeyExW", Detail(sub_key)))
    return Code(*fault);
  return DeleteKeyIn(key, sub_key, desired);
}

LSTATUS RegCloseKey(HKEY key) {
  // A planned fault returns before the release, so the handle stays open.
  if (auto fault = glint::machine::CheckFault("RegCloseKey"))
    return Code(*fault);
  // Predefined keys are constants with no object behind them; without this test, closing one would
  // fail as an invalid handle.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER ||
      key == HKEY_CLASSES_ROOT)
    return Code(ERROR_SUCCESS);
  if (!LookupHandleAs<RegistryKeyObject>(key) || !ReleaseHandle(key))
    return Code(ERROR_INVALID_HANDLE);
  return Code(ERROR_SUCCESS);
}

LSTATUS RegEnumKeyExW(HKEY key,
                      DWORD index,
                      LPWSTR name,
                      DWORD* name_length,
                      DWORD*,
                      LPWSTR class_name,
                      DWORD* class_length,
                      FILETIME* last_write) {
  if (auto fault = glint::machine::CheckFault("RegEnumKeyExW"))
    return Code(*fault);
  if (!name || !name_length)
    return Code(ERROR_INVALID_PARAMETER);
  KeyRef ref;
  if (LONG rc = Resolve(key, ref))
    return rc;
  if (!(ref.access & KEY_ENUMERATE_SUB_KEYS))
    return Code(ERROR_ACCESS_DENIED);
  std::shared_ptr<const HiveData> hive;
  const KeyRecord* record = nullptr;
  if (LONG rc = LoadKey(ref, hive, record))
    return rc;
  // The list is rebuilt on each call, so an index is only a position at that moment: keys added or
  // deleted between calls can shift it. The hidden node is left out before indexing and therefore
  // causes no gap. The names are views into the hive data that `hive` keeps alive.
  std::vector<std::u16string_view> names;
  for (const KeyRecord* child : hive->Children(ref.path)) {
    std::u16string_view child_name =
        std::u16string_view(child->path).substr(ref.path.empty() ? 0 : ref.path.size() + 1);
    // The 32-bit view hides the node that holds it.
    if (ref.view32 && ref.hive == Hive::kLocalMachine &&
        registry::NamesEqual(ref.path, u"SOFTWARE") &&
        registry::NamesEqual(child_name, u"WOW6432Node"))
      continue;
    names.push_back(child_name);
  }
  if (index >= names.size())
    return Code(ERROR_NO_MORE_ITEMS);
  std::u16string_view found = names[index];
  // The length counts the terminating null on the way in but not on the way out: "Acme" needs at
  // least 5 and reports 4. When the buffer is too small, the length is left as it was.
  if (*name_length <= found.size())
    return Code(ERROR_MORE_DATA);
  std::memcpy(name, found.data(), found.size() * sizeof(WCHAR));
  name[found.size()] = 0;
  *name_length = static_cast<DWORD>(found.size());
  // Key classes are not stored, so the class is reported as an empty string of length 0.
  if (class_name && class_length && *class_length > 0)
    class_name[0] = 0;
  if (class_length)
    *class_length = 0;
  if (last_write)
    *last_write = FILETIME{0, 0};  // write times are not kept by the store
  return Code(ERROR_SUCCESS);
}

LSTATUS RegEnumValueW(HKEY key,
                      DWORD index,
                      LPWSTR name,
                      DWORD* name_length,
                      DWORD*,
                      DWORD* type,
                      BYTE* data,
                      DWORD* data_size) {
  if (auto fault = glint::machine::CheckFault("RegEnumValueW"))
    return Code(*fault);
  if (!name || !name_length || (data && !data_size))
    return Code(ERROR_INVALID_PARAMETER);
  KeyRef ref;
  if (LONG rc = Resolve(key, ref))
    return rc;
  if (!(ref.access & KEY_QUERY_VALUE))
    return Code(ERROR_ACCESS_DENIED);
  std::shared_ptr<const HiveData> hive;
  const KeyRecord* record = nullptr;
  if (LONG rc = LoadKey(ref, hive, record))
    return rc;
  if (index >= record->values.size())
    return Code(ERROR_NO_MORE_ITEMS);
  const RegValue& value = record->values[index];
  DWORD size = static_cast<DWORD>(value.data.size());
  // Both buffers are checked before anything is copied, so ERROR_MORE_DATA leaves name and data
  // untouched. Only the needed data size is reported; a name buffer that is too short gets no hint
  // of the length required.
  if (*name_length <= value.name.size() || (data && *data_size < size)) {
    if (data_size)
      *data_size = size;
    return Code(ERROR_MORE_DATA);
  }
  std::memcpy(name, value.name.data(), value.name.size() * sizeof(WCHAR));
  name[value.name.size()] = 0;
  *name_length = static_cast<DWORD>(value.name.size());
  if (type)
    *type = value.type;
  if (data)
    std::memcpy(data, value.data.data(), size);
  if (data_size)
    *data_size = size;
  return Code(ERROR_SUCCESS);
}
