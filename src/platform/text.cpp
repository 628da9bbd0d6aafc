/*
 * Converts text between UTF-16 and byte encodings, and provides trimming, upper-casing, path
 * splitting and placeholder filling. The four public conversions share ToWide and FromWide and
 * differ in code page and direction. The path functions cut at the same delimiter, so folder and
 * file name joined give back the original path.
 */
#include "platform/text.h"

#include "platform/win.h"

#include <vector>

namespace platform {

namespace {

std::wstring ToWide(UINT codePage, std::string_view text) {
  // The conversion functions treat a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures and the second fills. Because the length is passed explicitly, no
  // terminator is counted and embedded nulls are converted like other characters.
  int n = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string FromWide(UINT codePage, std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The colon counts too, so "C:app.exe" splits into "C:" and "app.exe".
size_t LastDelimiter(std::wstring_view path) { return path.find_last_of(L"\\:"); }

}  // namespace

std::wstring Utf8ToWide(std::string_view text) { return ToWide(CP_UTF8, text); }
std::string WideToUtf8(std::wstring_view text) { return FromWide(CP_UTF8, text); }
std::string WideToAnsi(std::wstring_view text) { return FromWide(CP_ACP, text); }
std::wstring AnsiToWide(std::string_view text) { return ToWide(CP_ACP, text); }

std::wstring Trim(std::wstring_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] <= L' ') ++begin;
  while (end > begin && text[end - 1] <= L' ') --end;
  // When the text is all blanks, begin has reached end and the result is empty.
  return std::wstring(text.substr(begin, end - begin));
}

std::wstring UpperLocale(std::wstring_view text) {
  std::wstring out(text);
  if (!out.empty()) ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

std::wstring UpperAscii(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - (L'a' - L'A'));
  return out;
}

std::wstring ExtractFileName(std::wstring_view path) {
  size_t p = LastDelimiter(path);
  return std::wstring(p == std::wstring_view::npos ? path : path.substr(p + 1));
}

std::wstring ExtractFilePath(std::wstring_view path) {
  size_t p = LastDelimiter(path);
  return p == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, p + 1));
}

bool FileExists(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  // The invalid value has all bits set, so it is tested apart from the folder bit.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring ProgramFileName() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, and the call is repeated.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring FormatText(std::wstring_view pattern, std::initializer_list<std::wstring> values) {
  std::wstring out;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The pattern "%d of %s" with the values 3 and 7 gives "3 of 7"; with 3 alone it gives "3 of
    // %s", as placeholders without a value stay in the text. Surplus values are ignored, and "%%"
    // is no escape: both signs are copied.
    if (pattern[i] == L'%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == L's' || pattern[i + 1] == L'd') && next != values.end()) {
      // The value goes straight to the output and is not scanned, so a "%s" inside it stays
      // literal.
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace platform
