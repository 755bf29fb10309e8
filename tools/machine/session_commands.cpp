// logon USER | logoff USER | session [list]: interactive sessions of the machine. Each logged-on
// user is a session, kept in <machine>/state/sessions.txt as lines "SESSION-ID USER" (ids from
// 1, as the console sessions of Windows count); each session stands for one explorer.exe of that
// user in the emulated process snapshot. Logging on creates the user's profile folders.
#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/machine/machine.h"
#include "platform/machine/sessions.h"
#include "platform/text.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

struct Session {
  int id;
  std::string user;
};

std::filesystem::path SessionsFile() {
  return machine::Root() / "state" / "sessions.txt";
}

std::vector<Session> ReadSessions() {
  std::vector<Session> sessions;
  std::string text;
  if (!machine::ReadHostFile(SessionsFile(), text))
    return sessions;
  std::istringstream in(text);
  Session s;
  while (in >> s.id >> s.user)
    sessions.push_back(s);
  return sessions;
}

bool WriteSessions(const std::vector<Session>& sessions) {
  std::ostringstream out;
  for (const auto& s : sessions)
    out << s.id << " " << s.user << "\n";
  return machine::WriteHostFileAtomically(SessionsFile(), out.str());
}

bool SameUser(const std::string& a, const std::string& b) {
  return platform::EqualsIgnoreCase(std::string_view(a), std::string_view(b));
}

bool ValidUserName(const std::string& user) {
  return !user.empty() && user.size() <= 20 &&
         user.find_first_of("\\/\"[]:|<>+=;,?* ") == std::string::npos;
}

int Logon(const std::string& user) {
  if (!ValidUserName(user))
    return UsageError("'" + user + "' is not a Windows user name");
  machine::MachineLock lock("sessions");
  auto sessions = ReadSessions();
  for (const auto& s : sessions) {
    if (SameUser(s.user, user)) {
      std::cout << user << " is already logged on (session " << s.id << ")\n";
      return 0;
    }
  }
  int id = 1;
  while (
      std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) { return s.id == id; }))
    ++id;
  std::error_code error;
  for (const char* folder : {"AppData/Roaming", "AppData/Local", "Desktop", "Documents"})
    std::filesystem::create_directories(machine::Root() / "drive_c/Users" / user / folder, error);
  sessions.push_back({id, user});
  if (error || !WriteSessions(sessions) || !machine::RegisterUserProfile(platform::ToUtf16(user))) {
    return Failure("cannot log " + user + " on");
  }
  std::cout << user << " logged on (session " << id << ")\n";
  return 0;
}

int Logoff(const std::string& user) {
  machine::MachineLock lock("sessions");
  auto sessions = ReadSessions();
  auto end = std::remove_if(sessions.begin(), sessions.end(),
                            [&](const Session& s) { return SameUser(s.user, user); });
  if (end == sessions.end()) {
    return Failure(user + " is not logged on");
  }
  sessions.erase(end, sessions.end());
  if (!WriteSessions(sessions))
    return Failure("cannot write the sessions file");
  std::cout << user << " logged off\n";
  return 0;
}

int List() {
  for (const auto& s : ReadSessions())
    std::cout << s.id << "  " << s.user << "\n";
  return 0;
}

}  // namespace

std::vector<std::string> LoggedOnUsers() {
  std::vector<std::string> users;
  for (const auto& s : ReadSessions())
    users.push_back(s.user);
  return users;
}

namespace {

const bool registered = RegisterCommands(50, [](CommandSet& set) {
  auto user = std::make_shared<std::string>();
  auto* logon = set.Add(&set.app(), "logon", "log a user on (a session with its explorer.exe)");
  logon->add_option("USER", *user, "a Windows user name")->required();
  set.Handle(logon, [=] { return Logon(*user); });
  auto* logoff = set.Add(&set.app(), "logoff", "log a user off");
  logoff->add_option("USER", *user)->required();
  set.Handle(logoff, [=] { return Logoff(*user); });
  auto* session = set.Add(&set.app(), "session", "the logged-on users and their sessions");
  set.Handle(session, List);
  set.Handle(set.Add(session, "list", "the sessions"), List);
});

}  // namespace
}  // namespace glint::tools
