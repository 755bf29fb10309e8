/*
 * Logging on or off reads state/sessions.txt, changes the list and writes the whole file back, all
 * while holding the lock named "sessions", so that the read and the write belong together. A logon
 * also creates the user's folders on drive C and then enters the user in the registry's profile
 * list, where an existing entry is recognised by its folder rather than its SID. Explorer process
 * ids are stored nowhere: they are computed from the session id, and a lookup by process id
 * computes them again for the sessions in the file.
 */
#include "platform/machine/sessions.h"

#include <algorithm>
#include <sstream>

#include "platform/advapi32/registry_store.h"
#include "platform/machine/machine.h"
#include "platform/text.h"
#include "platform/win/errors.h"

namespace glint::machine {
namespace {

// Host pids stay below 2^22; explorer ids start well above that.
constexpr DWORD kExplorerIdBase = 0x10000000;

constexpr std::u16string_view kProfileList =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// The machine part of the SIDs of this emulation's local users, and the first RID Windows gives
// a local user account.
constexpr std::u16string_view kLocalUserSidPrefix = u"S-1-5-21-1717171717-2828282828-393939393-";
constexpr DWORD kFirstUserRid = 1001;

// REG_EXPAND_SZ data: UTF-16LE with its terminating zero.
std::string ExpandStringData(const std::u16string& text) {
  std::string data;
  // Walking a copy with the zero appended puts the terminator in the data: u"C" becomes the four
  // bytes 43 00 00 00.
  for (char16_t c : text + u'\0') {
    data.push_back(static_cast<char>(c & 0xFF));
    data.push_back(static_cast<char>(c >> 8));
  }
  return data;
}

// REG_SZ or REG_EXPAND_SZ data as text, up to its terminating zero.
std::u16string StringDataText(const std::string& data) {
  std::u16string text;
  // Testing i + 1 leaves out an odd last byte and lets empty data give empty text. The casts to
  // unsigned char keep a byte such as 0xE9 from being sign-extended over the other half of the
  // unit.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                       (static_cast<unsigned char>(data[i + 1]) << 8));
    if (c == 0)
      break;
    text.push_back(c);
  }
  return text;
}

// The RID a local user SID ends with; 0 for any other SID.
DWORD LocalUserRid(std::u16string_view sid) {
  if (sid.substr(0, kLocalUserSidPrefix.size()) != kLocalUserSidPrefix)
    return 0;
  DWORD rid = 0;
  for (char16_t c : sid.substr(kLocalUserSidPrefix.size())) {
    // The limit is tested before the multiplication: from 100000000 the largest result is
    // 1000000009, which still fits a DWORD, and one more digit makes the SID count as foreign. A
    // bare prefix without digits also ends as 0.
    if (c < u'0' || c > u'9' || rid > 100000000)
      return 0;
    rid = rid * 10 + static_cast<DWORD>(c - u'0');
  }
  return rid;
}

// The RID of the profile whose image path is `folder`, or the next free one (`found` tells).
DWORD ProfileRid(const platform::registry::HiveData& hive,
                 const std::u16string& folder,
                 bool& found) {
  DWORD next = kFirstUserRid;
  found = false;
  for (const auto* key : hive.Children(kProfileList)) {
    // The child's path must begin with the list's path and a backslash; what is left after both is
    // the subkey's name, the SID.
    DWORD rid = LocalUserRid(std::u16string_view(key->path).substr(kProfileList.size() + 1));
    if (rid == 0)
      continue;
    // One above the highest RID seen, so gaps are not filled: with 1001 and 1004 in the list the
    // next one is 1005.
    next = std::max(next, rid + 1);
    const auto* image = key->FindValue(u"ProfileImagePath");
    if (image != nullptr && platform::EqualsIgnoreCase(StringDataText(image->data), folder)) {
      found = true;
      return rid;
    }
  }
  return next;
}

}  // namespace

std::vector<Session> ReadSessions() {
  std::vector<Session> sessions;
  std::string text;
  if (!ReadHostFile(Root() / "state" / "sessions.txt", text))
    return sessions;
  // "ID USER": the user is the rest of the line, since Windows user names may hold blanks
  // ("John Smith").
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int id = 0;
    std::string user;
    // Exactly one blank is taken after the id, so "3 John Smith" gives 3 and "John Smith". A line
    // without a number, blank or user is skipped and the rest are still read.
    if (!(fields >> id) || fields.get() != ' ' || !std::getline(fields, user) || user.empty())
      continue;
    sessions.push_back({id, platform::ToUtf16(user)});
  }
  return sessions;
}

namespace {

bool WriteSessions(const std::vector<Session>& sessions) {
  std::string text;
  for (const auto& s : sessions)
    text += std::to_string(s.id) + " " + platform::ToUtf8(s.user) + "\n";
  return WriteHostFileAtomically(Root() / "state" / "sessions.txt", text);
}

}  // namespace

bool LogOnUser(const std::u16string& user) {
  MachineLock lock("sessions");
  auto sessions = ReadSessions();
  int id = 1;
  // The list is in logon order, not id order, so a pass that raised the id must be followed by
  // another. With ids 2 and 1, the first pass ends at 2, the second at 3, and the third finds 3
  // free. The first pass already compares every user, so a user who is logged on returns before
  // anything is changed.
  for (bool taken = true; taken;) {
    taken = false;
    for (const auto& s : sessions) {
      if (platform::EqualsIgnoreCase(std::u16string_view(s.user), user))
        return true;
      if (s.id == id) {
        taken = true;
        ++id;
      }
    }
  }
  std::error_code error;
  for (const char* folder : {"AppData/Roaming", "AppData/Local", "Desktop", "Documents"})
    std::filesystem::create_directories(
        Root() / "drive_c" / "Users" / platform::ToUtf8(user) / folder, error);
  sessions.push_back({id, user});
  // The profile is registered only after the session list has been written.
  return WriteSessions(sessions) && RegisterUserProfile(user);
}

bool RegisterUserProfile(const std::u16string& user) {
  using platform::registry::Hive;
  std::u16string folder = UserProfileFolder(user);
  LONG result = platform::registry::UpdateHive(Hive::kLocalMachine, [&](auto& hive) -> LONG {
    bool found = false;
    // Choosing the RID inside the callback ties it to the same hive contents that the new key is
    // added to.
    DWORD rid = ProfileRid(hive, folder, found);
    if (found)
      return static_cast<LONG>(ERROR_ALREADY_EXISTS);  // nothing to write
    std::u16string sid =
        std::u16string(kLocalUserSidPrefix) + platform::ToUtf16(std::to_string(rid));
    bool created = false;
    auto& key = hive.Create(std::u16string(kProfileList) + u"\\" + sid, created);
    // Type 2 is REG_EXPAND_SZ, the form ExpandStringData builds.
    key.values.push_back({u"ProfileImagePath", 2, ExpandStringData(folder)});
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  // Both codes mean that the profile is in the list now, which lets a user log on again after a
  // logoff.
  return result == static_cast<LONG>(ERROR_SUCCESS) ||
         result == static_cast<LONG>(ERROR_ALREADY_EXISTS);
}

bool LogOffUser(const std::u16string& user) {
  MachineLock lock("sessions");
  auto sessions = ReadSessions();
  // A user who is not logged on leaves the list as it was, and the result is still that of the
  // write.
  std::erase_if(sessions, [&](const Session& s) {
    return platform::EqualsIgnoreCase(std::u16string_view(s.user), user);
  });
  return WriteSessions(sessions);
}

DWORD ExplorerProcessId(int session_id) {
  // The factor 4 keeps ids of different sessions apart and aligned: session 1 gives 0x10000004,
  // session 3 gives 0x1000000C.
  return kExplorerIdBase + static_cast<DWORD>(session_id) * 4;
}

std::optional<Session> SessionOfProcess(DWORD process_id) {
  for (const auto& session : ReadSessions()) {
    if (ExplorerProcessId(session.id) == process_id)
      return session;
  }
  return std::nullopt;
}

bool ProfileIsPreVista() {
  // A profile without a major version counts as 10, hence as Vista or later.
  return ProfileInt("windows", "major", 10) < 6;
}

std::u16string ProfilesFolder() {
  return ProfileIsPreVista() ? u"C:\\Documents and Settings" : u"C:\\Users";
}

std::u16string UserProfileFolder(const std::u16string& user) {
  return ProfilesFolder() + u"\\" + user;
}

std::u16string SystemProfileFolder() {
  return u"C:\\Windows\\system32\\config\\systemprofile";
}

}  // namespace glint::machine
