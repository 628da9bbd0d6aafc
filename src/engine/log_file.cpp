#include "engine/log_file.h"

#include "platform/datetime.h"
#include "platform/text.h"

void AddTrailingBackslash(std::wstring& path) {
  if (!path.empty() && path.back() != L'\\') path += L'\\';
}

std::wstring PadNumber(int64_t value, int64_t modulus) {
  std::wstring digits = std::to_wstring(value);
  size_t width = 0;
  switch (modulus) {
    case 100: width = 2; break;
    case 1000: width = 3; break;
    case 10000: width = 4; break;
    case 100000: width = 5; break;
    default: break;
  }
  if (digits.size() < width) digits.insert(0, width - digits.size(), L'0');
  return digits;
}

std::wstring TimeStampText(const SYSTEMTIME& t) {
  return std::to_wstring(t.wYear) + L"-" + PadNumber(t.wMonth, 100) + L"-" + PadNumber(t.wDay, 100) +
         L"-" + PadNumber(t.wHour, 100) + L"h" + PadNumber(t.wMinute, 100) + L"m" +
         PadNumber(t.wSecond, 100) + L"s";
}

std::wstring TimeStampText() { return TimeStampText(platform::Now()); }

std::wstring LogFileLine(const SYSTEMTIME& t, const std::wstring& text) {
  return platform::DateTimeToLogText(t) + L" : " + text;
}

namespace {

// Never through a link: a reparse point is opened as itself, and refused below.
HANDLE OpenForAppending(const std::wstring& path, DWORD disposition) {
  return ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A name that another program prepared to make the updater write elsewhere: a link or reparse
// point, or a file that also has another name.
bool Planted(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return true;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1;
}

}  // namespace

bool LogFile::Open(const std::wstring& fallbackFolder) {
  fallbackFolder_ = fallbackFolder;
  return OpenOrMove();
}

bool LogFile::OpenOrMove() {
  if (path_.empty()) return false;  // a run that may write no log file
  file_.Reset(OpenForAppending(path_, OPEN_ALWAYS));
  DWORD error = ::GetLastError();
  if (file_.IsValid()) {
    if (!Planted(file_.Get())) {
      opened_ = true;
      return false;
    }
    file_.Reset();
    error = ERROR_ACCESS_DENIED;
  }
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || fallbackFolder_.empty()) return false;
  // The temporary folder is shared with every program the user runs: a name that is already taken
  // there, a link included, is never written through.
  const std::wstring fallback = fallbackFolder_ + platform::ExtractFileName(path_);
  file_.Reset(OpenForAppending(fallback, CREATE_NEW));
  if (!file_.IsValid()) return false;  // the lines stay in the window, and the next line tries again
  path_ = fallback;
  opened_ = true;
  moved_ = true;
  return true;
}

bool LogFile::Append(const std::wstring& text) {
  if (!file_.IsValid()) {
    if (moved_) return false;
    OpenOrMove();
    if (!file_.IsValid()) return false;
  }
  const std::string bytes = platform::WideToAnsi(text) + "\r\n";
  DWORD written = 0;
  if (::WriteFile(file_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size())
    return true;
  // A full disk or a lost network share: open again at the next line, which may then succeed. The
  // file made in the fallback folder keeps its handle and is written again through it.
  if (!moved_) file_.Reset();
  return false;
}

void LogFile::Flush() {
  if (file_.IsValid()) ::FlushFileBuffers(file_.Get());
}
