#include "platform/machine/sessions.h"

#include <sstream>

#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::machine {
namespace {

// Host pids stay below 2^22; explorer ids start well above that.
constexpr DWORD kExplorerIdBase = 0x10000000;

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
  return WriteSessions(sessions);
}

bool LogOffUser(const std::u16string& user) {
  MachineLock lock("sessions");
  auto sessions = ReadSessions();
  std::erase_if(sessions, [&](const Session& s) {
    return platform::EqualsIgnoreCase(std::u16string_view(s.user), user);
  });
  return WriteSessions(sessions);
}

DWORD ExplorerProcessId(int session_id) {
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
