// Text helpers shared by every subsystem: conversions between UTF-16, UTF-8 and the ANSI code page,
// trimming, the two upper-casing rules, the parts of a path and message formatting.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// The system's ANSI code page; characters it cannot hold become its default character.
std::string WideToAnsi(std::wstring_view text);
std::wstring AnsiToWide(std::string_view text);

// Removes every character of code 32 or less from both ends.
std::wstring Trim(std::wstring_view text);
// Windows' upper-casing for the user's language (CharUpperBuffW).
std::wstring UpperLocale(std::wstring_view text);
// Only a to z change; every other character stays as it is.
std::wstring UpperAscii(std::wstring_view text);

// The text behind the last backslash or colon, or the whole text when it holds neither.
std::wstring ExtractFileName(std::wstring_view path);
// The text up to and including the last backslash or colon; empty when it holds neither.
std::wstring ExtractFilePath(std::wstring_view path);
// True only when the path names an existing file; a folder of that name does not count.
bool FileExists(const std::wstring& path);
// The full path of the running program.
std::wstring ProgramFileName();

// Replaces the placeholders %s and %d of a resource text, in order, with the given values.
std::wstring FormatText(std::wstring_view pattern, std::initializer_list<std::wstring> values);

}  // namespace platform
