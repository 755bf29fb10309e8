// Deleting and renaming entries of held folders through a handle.
//
// A name is looked up once: the entry is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT, so a
// link is the link, never what it points to) with DELETE access, checked through that handle,
// and deleted or renamed through the same handle (SetFileInformationByHandle). What is acted on
// is therefore what was checked, even if the name is swapped for something else in between.
// The paths are entries of a folder the caller holds (the feedback service's HeldPath), whose
// full path names the checked folder for as long as it is held; a rename target is a full path
// in such a folder.
#pragma once

#include <string>

#include "platform/windows.h"

enum class EntryKind {
  kFile,    // anything but a folder: a file (this name only) or a link (as a link)
  kFolder,  // an empty folder that is not a link or junction, or a link (as a link)
};

// Deletes the entry at `path` when the handle shows the kind asked for (a folder asked to go as
// a file: ERROR_ACCESS_DENIED; a file asked to go as a folder: ERROR_DIRECTORY; a folder with
// anything in it stays: ERROR_DIR_NOT_EMPTY).
[[nodiscard]] bool DeleteHeldEntry(const std::u16string& path, EntryKind kind = EntryKind::kFile);

// Renames the file or link at `from` to `to`; an existing target is replaced only with
// `replace` (else ERROR_ALREADY_EXISTS). A folder is not renamed (ERROR_ACCESS_DENIED).
[[nodiscard]] bool RenameHeldEntry(const std::u16string& from,
                                   const std::u16string& to,
                                   bool replace);

// The same through a handle the caller opened with DELETE access and has checked already.
[[nodiscard]] bool DeleteThroughHandle(HANDLE handle);
[[nodiscard]] bool RenameThroughHandle(HANDLE handle, const std::u16string& to, bool replace);
