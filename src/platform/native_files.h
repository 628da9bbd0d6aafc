// File requests that the Win32 API makes only by name, made through handles with the system's own
// (native) calls, which are looked up at run time: the program imports nothing more for them.
#pragma once

#include "platform/win.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Opens `name`, a name without a backslash or a colon, inside the folder open as `folder`, as itself: a reparse
// point is opened, never followed, and a folder is not opened. What is opened is an entry of that
// folder, whatever any path leads to. `access` and `share` as CreateFileW takes them. An invalid
// handle with the error set on failure.
HANDLE OpenInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share);

// Gives the file open as `file` the second name `link` (a hard link) through that handle: the file
// that gets the name is the one open, whatever its own name leads to by now. With `folder`, `link`
// is a name without a backslash inside the folder open as `folder`; without, a full path. On
// Windows the handle needs FILE_WRITE_ATTRIBUTES. FALSE with the error set when the name cannot be
// given.
BOOL LinkThrough(HANDLE file, HANDLE folder, const std::wstring& link);

// The file's index on its volume, as the file system keeps it; nothing when it cannot be asked.
std::optional<uint64_t> FileInternalIndex(HANDLE file);

}  // namespace platform
