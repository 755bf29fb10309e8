// logon USER | logoff USER | session [list]: interactive sessions of the machine. Each logged-on
// user is a session, kept by the platform in <machine>/state/sessions.txt (ids from 1, as the
// console sessions of Windows count); each session stands for one explorer.exe of that user in
// the emulated process snapshot. Logging on creates the user's profile folders.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/sessions.h"
#include "platform/text.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

// Windows refuses these characters in a user name, and a name of only dots or blanks; a name
// may hold blanks inside ("John Smith") and has at most 20 characters. Blanks at either end are
// refused too: the name would not survive being typed again.
bool ValidUserName(const std::u16string& user) {
  return !user.empty() && user.size() <= 20 &&
         user.find_first_of(u"\\/\"[]:|<>+=;,?*") == std::u16string::npos &&
         user.find_first_not_of(u". ") != std::u16string::npos && user.front() != u' ' &&
         user.back() != u' ';
}

std::optional<machine::Session> SessionOf(const std::u16string& user) {
  for (const auto& session : machine::ReadSessions())
    if (platform::EqualsIgnoreCase(std::u16string_view(session.user), user))
      return session;
  return std::nullopt;
}

int Logon(const std::string& name) {
  std::u16string user;
  if (!platform::ToUtf16Strict(name, user) || !ValidUserName(user))
    return UsageError("'" + name + "' is not a Windows user name");
  if (auto session = SessionOf(user)) {
    std::cout << name << " is already logged on (session " << session->id << ")\n";
    return 0;
  }
  auto session = machine::LogOnUser(user) ? SessionOf(user) : std::nullopt;
  if (!session)
    return Failure("cannot log " + name + " on");
  std::cout << name << " logged on (session " << session->id << ")\n";
  return 0;
}

int Logoff(const std::string& name) {
  std::u16string user = platform::ToUtf16(name);
  if (!SessionOf(user))
    return Failure(name + " is not logged on");
  if (!machine::LogOffUser(user))
    return Failure("cannot write the sessions file");
  std::cout << name << " logged off\n";
  return 0;
}

int List() {
  for (const auto& session : machine::ReadSessions())
    std::cout << session.id << "  " << platform::ToUtf8(session.user) << "\n";
  return 0;
}

}  // namespace

std::vector<std::string> LoggedOnUsers() {
  std::vector<std::string> users;
  for (const auto& session : machine::ReadSessions())
    users.push_back(platform::ToUtf8(session.user));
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
