// Text files in the system's ANSI code page.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The whole content of a file opened with read sharing only. Raises EOSError (or Exception for a
// path of more than 259 characters) when the file cannot be opened or read.
std::string ReadFileBytes(const std::wstring& path);

// The lines of ANSI text. A line ends at LF or CR LF; the text stops at its end or at Ctrl-Z
// (code 26). A byte-order mark is not special.
std::vector<std::wstring> AnsiLines(const std::string& bytes);

// ReadFileBytes, then AnsiLines.
std::vector<std::wstring> ReadAnsiLines(const std::wstring& path);

}  // namespace platform
