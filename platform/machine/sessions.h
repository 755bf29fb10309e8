// The interactive sessions of the machine, as the machine tool's logon and logoff keep them in
// <machine>/state/sessions.txt ("SESSION-ID USER" lines in logon order, the user being the rest
// of the line). Each session stands for
// one explorer.exe of its user in the process snapshot; the user's profile folder follows the
// profile's Windows version.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win/types.h"

namespace glint::machine {

struct Session {
  int id = 0;
  std::u16string user;
};

// The sessions in logon order; none when nobody is logged on.
std::vector<Session> ReadSessions();

// Logs a user on (a new session with the lowest free id, and the profile's usual folders) or
// off, in the same file and form as the machine tool. False when the file cannot be written;
// logging on a user who is logged on already changes nothing.
[[nodiscard]] bool LogOnUser(const std::u16string& user);
[[nodiscard]] bool LogOffUser(const std::u16string& user);

// Registers the user's profile in the machine's profile list
// (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList), as Windows does at a user's
// first logon: a subkey named by the user's SID (made up per machine: S-1-5-21-<fixed machine
// part>-<RID from 1001>) with ProfileImagePath set to the profile folder. A user registered already
// keeps the SID. False when the registry cannot be written. LogOnUser calls it; programs that look
// for "every profile" read this list.
[[nodiscard]] bool RegisterUserProfile(const std::u16string& user);

// The process id of a session's explorer.exe: a multiple of 4 above every host pid, so that it
// never names a real process.
DWORD ExplorerProcessId(int session_id);
// The session whose explorer has this process id, when it is still logged on.
std::optional<Session> SessionOfProcess(DWORD process_id);

// A user's profile folder: "C:\Users\NAME" from Vista on, "C:\Documents and Settings\NAME"
// before it; LocalSystem's is "C:\Windows\system32\config\systemprofile".
std::u16string UserProfileFolder(const std::u16string& user);
std::u16string SystemProfileFolder();
// The folder that holds every user's profile ("C:\Users" or "C:\Documents and Settings").
std::u16string ProfilesFolder();
// True on a profile older than Vista (major version below 6).
bool ProfileIsPreVista();

}  // namespace glint::machine
