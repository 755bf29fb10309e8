// Folders of the user's tree, held while the service works in them.
//
// The service runs as LocalSystem in folders that the logged-on user owns and can change at any
// moment. Every folder on the way from the profile folder to where it works is opened without
// following a link (FILE_FLAG_OPEN_REPARSE_POINT), checked through its handle (a folder, not a
// reparse point) and held without FILE_SHARE_DELETE for as long as the work lasts:
// - on Windows nobody can then rename, replace or delete a held folder, so a path below the
//   deepest one names what was checked and cannot be turned into a link meanwhile;
// - on the emulated machine a host process can still rename it, so the platform resolves every
//   path at or below a held folder through the held handle, not through the path string
//   (platform/kernel32/held_folders.h).
// What the service then does by name is done only to direct entries of the deepest held folder,
// and on that last component no call follows a link: files are created with CREATE_NEW, read
// through a handle opened with FILE_FLAG_OPEN_REPARSE_POINT and checked, deleted and renamed
// through such a handle after the same check (common/held_entry.h: a link goes as a link).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.h"

class HeldPath {
 public:
  // Holds `base` and every folder from it down to `path` (UTF-8, `path` at or below `base`).
  // With `create`, folders missing below `base` are created on the way, each inside its held
  // parent. Null when `base` or `path` is empty, `path` is not below `base`, or a folder on the
  // way is missing, a link or junction, or not a folder.
  [[nodiscard]] static std::unique_ptr<HeldPath> Hold(std::string_view base,
                                                      std::string_view path,
                                                      bool create);
  // The same from the logged-on user's profile folder.
  [[nodiscard]] static std::unique_ptr<HeldPath> HoldInProfile(std::string_view path,
                                                               bool create = false);

  ~HeldPath();
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;

  // The deepest held folder (UTF-8 and UTF-16).
  const std::string& path() const { return path_; }
  const std::u16string& wide_path() const { return wide_path_; }
  // The path of a direct entry of the deepest folder.
  std::u16string Child(std::u16string_view name) const;

 private:
  HeldPath() = default;
  [[nodiscard]] bool HoldNext(const std::u16string& folder, bool create);

  std::vector<HANDLE> handles_;
  std::string path_;
  std::u16string wide_path_;
};
