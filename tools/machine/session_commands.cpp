// logon USER | logoff USER | session [list]: interactive sessions of the machine. Each logged-on
// user is a session, kept in <machine>/state/sessions.txt as lines "SESSION-ID USER" (ids from
// 1, as the console sessions of Windows count); each session stands for one explorer.exe of that
// user in the emulated process snapshot. Logging on creates the user's profile folders.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "platform/machine/machine.h"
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

int Logon(const Args& args) {
  if (args.size() != 1 || !ValidUserName(args[0]))
    return UsageError("usage: logon USER (a Windows user name)");
  machine::MachineLock lock("sessions");
  auto sessions = ReadSessions();
  for (const auto& s : sessions) {
    if (SameUser(s.user, args[0])) {
      std::cout << args[0] << " is already logged on (session " << s.id << ")\n";
      return 0;
    }
  }
  int id = 1;
  while (
      std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) { return s.id == id; }))
    ++id;
  std::error_code error;
  for (const char* folder : {"AppData/Roaming", "AppData/Local", "Desktop", "Documents"})
    std::filesystem::create_directories(machine::Root() / "drive_c/Users" / args[0] / folder,
                                        error);
  sessions.push_back({id, args[0]});
  if (error || !WriteSessions(sessions)) {
    std::cerr << "glint-machine: cannot log " << args[0] << " on\n";
    return 1;
  }
  std::cout << args[0] << " logged on (session " << id << ")\n";
  return 0;
}

int Logoff(const Args& args) {
  if (args.size() != 1)
    return UsageError("usage: logoff USER");
  machine::MachineLock lock("sessions");
  auto sessions = ReadSessions();
  auto end = std::remove_if(sessions.begin(), sessions.end(),
                            [&](const Session& s) { return SameUser(s.user, args[0]); });
  if (end == sessions.end()) {
    std::cerr << "glint-machine: " << args[0] << " is not logged on\n";
    return 1;
  }
  sessions.erase(end, sessions.end());
  if (!WriteSessions(sessions))
    return 1;
  std::cout << args[0] << " logged off\n";
  return 0;
}

int List(const Args&) {
  for (const auto& s : ReadSessions())
    std::cout << s.id << "  " << s.user << "\n";
  return 0;
}

const bool registered = [] {
  RegisterCommand("logon",
                  {"logon USER", "log a user on (a session with its explorer.exe)", Logon});
  RegisterCommand("logoff", {"logoff USER", "log a user off", Logoff});
  RegisterCommand("session", {"session [list]", "the logged-on users and their sessions", List});
  return true;
}();

}  // namespace
}  // namespace glint::tools
