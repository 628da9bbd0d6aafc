// Text files in the system's ANSI code page.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Reads a text file opened with read sharing only. A line ends at LF or CR LF; reading stops at
// the end or at Ctrl-Z (code 26). A byte-order mark is not special. Raises EOSError (or Exception
// for a path of more than 259 characters) when the file cannot be opened or read.
std::vector<std::wstring> ReadAnsiLines(const std::wstring& path);

}  // namespace platform
