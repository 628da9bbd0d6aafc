/*
 * Reads a whole file into memory and splits ANSI bytes into UTF-16 lines. ReadAnsiLines chains the
 * two steps; failures to open or read surface as exceptions.
 */
#include "platform/textfile.h"

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/text.h"

namespace platform {

std::string ReadFileBytes(const std::wstring& path) {
  if (path.size() > MAX_PATH - 1) throw Exception(L"File name too long: " + path);
  // Sharing for reading only makes the open fail while another handle has the file open for
  // writing.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) throw EOSError(::GetLastError());
  std::string bytes;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) throw EOSError(::GetLastError());
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

std::vector<std::wstring> AnsiLines(const std::string& content) {
  std::string_view bytes = content;
  size_t eof = bytes.find('\x1A');
  // The character 0x1A ends the text, as in old DOS files; it and what follows are dropped.
  if (eof != std::string::npos) bytes = bytes.substr(0, eof);

  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    // A carriage return is removed only before a line feed: "a\r\nb\r" gives "a" and "b\r".
    size_t cut = (end > start && bytes[end - 1] == '\r' && lf != std::string::npos) ? end - 1 : end;
    lines.push_back(AnsiToWide(bytes.substr(start, cut - start)));
    if (lf == std::string::npos) break;
    // A final line feed adds no empty line, because the loop then ends.
    start = lf + 1;
  }
  return lines;
}

std::vector<std::wstring> ReadAnsiLines(const std::wstring& path) { return AnsiLines(ReadFileBytes(path)); }

}  // namespace platform
