/*
 * Translates paths between the emulated Windows machine and the host, in both directions.
 * MapToHost splits the path, checks its names, applies the WOW64 redirection and then walks down
 * from the drive folder, taking each name's spelling from the disk through ResolveComponent.
 * MapFromHost tries the drive folders below Root() and falls back to Z:. Only the drive folder
 * must exist; the rest of a path may name something yet to be created.
 */
#include "platform/machine/path_map.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "platform/machine/machine.h"
#include "platform/text.h"
#include "platform/win/errors.h"

namespace glint::machine {
namespace {

using platform::EqualsIgnoreCase;

bool HasForbiddenCharacter(std::u16string_view component) {
  for (char16_t c : component) {
    if (c < 32 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*' ||
        c == u':' || c == u'/')
      return true;
  }
  return false;
}

// Folders below System32 that WOW64 leaves alone.
bool IsRedirectionExempt(const std::vector<std::u16string>& parts) {
  // parts: C:, Windows, System32, <rest>
  if (parts.size() < 4)
    return false;
  const std::u16string& first = parts[3];
  for (const char16_t* exempt : {u"catroot", u"catroot2", u"logfiles", u"spool"}) {
    if (EqualsIgnoreCase(first, exempt))
      return true;
  }
  // Of drivers only its etc folder is exempt: System32\drivers\etc\hosts stays, while
  // System32\drivers\a.sys moves to SysWOW64.
  return parts.size() >= 5 && EqualsIgnoreCase(first, u"drivers") &&
         EqualsIgnoreCase(parts[4], u"etc");
}

}  // namespace

std::string ResolveComponent(const std::filesystem::path& dir, const std::string& name) {
  struct stat info {};
  // The exact name wins without a scan of the folder. lstat does not follow links, so a link whose
  // target is gone still counts as an entry.
  if (::lstat((dir / name).c_str(), &info) == 0)
    return name;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr)
    return name;
  std::string found = name;
  while (dirent* entry = ::readdir(handle)) {
    // When several entries differ only in case, the first in readdir order is taken.
    if (EqualsIgnoreCase(std::string_view(entry->d_name), name)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(handle);
  return found;
}

bool IsValidComponent(std::u16string_view component) {
  return !component.empty() && component != u"." && component != u".." &&
         !HasForbiddenCharacter(component);
}

std::vector<std::u16string> SplitWindowsPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::u16string current;
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      if (!current.empty())
        parts.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty())
    parts.push_back(std::move(current));
  return parts;
}

std::filesystem::path DriveFolder(char16_t letter) {
  char lower = static_cast<char>(platform::FoldCase(letter));
  return Root() / (std::string("drive_") + lower);
}

std::optional<std::filesystem::path> MapToHost(std::u16string_view full_path,
                                               bool wow64_redirect,
                                               DWORD& error) {
  std::vector<std::u16string> parts = SplitWindowsPath(full_path);
  // Paths without a drive fail here: "\\server\share" starts with "server", and "C:a" has a first
  // part of three characters.
  if (parts.empty() || parts[0].size() != 2 || parts[0][1] != u':') {
    error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  char16_t letter = platform::FoldCase(parts[0][0]);
  if (letter < u'a' || letter > u'z') {
    error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (HasForbiddenCharacter(parts[i])) {
      error = ERROR_INVALID_NAME;
      return std::nullopt;
    }
  }
  // Done on the Windows names before any disk lookup. The two cases exclude each other, so a
  // System32 that came from Sysnative is not redirected again.
  if (wow64_redirect && letter == u'c' && parts.size() >= 3 &&
      EqualsIgnoreCase(parts[1], u"Windows")) {
    if (EqualsIgnoreCase(parts[2], u"System32") && !IsRedirectionExempt(parts))
      parts[2] = u"SysWOW64";
    else if (EqualsIgnoreCase(parts[2], u"Sysnative"))
      parts[2] = u"System32";
  }
  std::filesystem::path host;
  if (letter == u'z') {
    host = "/";
  } else {
    host = DriveFolder(letter);
    struct stat info {};
    // Without this check an unknown drive would map to a host path that looks usable, because the
    // names below it may be missing.
    if (::stat(host.c_str(), &info) != 0) {
      error = ERROR_PATH_NOT_FOUND;
      return std::nullopt;
    }
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string name = platform::ToUtf8(parts[i]);
    // On the host ".." would climb out of the drive folder: C:\..\a would reach the machine folder
    // itself. Callers must resolve dots beforehand.
    if (name == "." || name == "..") {
      error = ERROR_INVALID_NAME;
      return std::nullopt;
    }
    // Each level needs the real spelling of the one above, since the next lookup opens that
    // folder. Below a missing folder the names stay as given.
    host /= ResolveComponent(host, name);
  }
  return host;
}

std::u16string MapFromHost(const std::filesystem::path& host_path) {
  std::filesystem::path absolute = std::filesystem::absolute(host_path).lexically_normal();
  std::filesystem::path root = Root().lexically_normal();
  std::error_code ignored;
  // With an error code, a root that cannot be listed gives the end iterator instead of an
  // exception, and the path falls through to Z:.
  for (auto it = std::filesystem::directory_iterator(root, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    std::string name = it->path().filename().string();
    // Six characters of "drive_" and one letter, which is name[6] below.
    if (name.size() != 7 || name.rfind("drive_", 0) != 0)
      continue;
    // For drive folder /m/drive_c, /m/drive_c/a/b gives "a/b" and so C:\a\b, while /m/x gives
    // "../x" and lies outside this drive.
    std::filesystem::path relative = absolute.lexically_relative(it->path());
    if (relative.empty() || *relative.begin() == "..") {
      // The host's own record of a path (a descriptor's) has every link on the way resolved.
      relative =
          absolute.lexically_relative(std::filesystem::weakly_canonical(it->path(), ignored));
    }
    if (relative.empty() || *relative.begin() == "..")
      continue;
    std::u16string result = {static_cast<char16_t>(name[6] - 'a' + 'A'), u':', u'\\'};
    // The drive folder itself is "." and maps to the bare "C:\".
    if (relative != ".") {
      std::u16string tail = platform::ToUtf16(relative.string());
      for (auto& c : tail) {
        if (c == u'/')
          c = u'\\';
      }
      result += tail;
    }
    return result;
  }
  std::u16string tail = platform::ToUtf16(absolute.string());
  for (auto& c : tail) {
    if (c == u'/')
      c = u'\\';
  }
  return u"Z:" + tail;
}

}  // namespace glint::machine
