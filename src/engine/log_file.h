// The update log file: its name, the text of its lines and the writer that a run keeps open.
#pragma once

#include "platform/handles.h"
#include "platform/win.h"

#include <cstdint>
#include <string>

// Appends a backslash unless the path already ends with one (an empty path stays empty).
void AddTrailingBackslash(std::wstring& path);

// `value` in decimal, padded with zeros to k digits when `modulus` is 10^k (k = 2..5); longer
// values are never cut, and any other modulus pads nothing.
std::wstring PadNumber(int64_t value, int64_t modulus);

// The local date and time as used in the log file's name, e.g. 2016-11-22-09h05m03s.
std::wstring TimeStampText();
std::wstring TimeStampText(const SYSTEMTIME& t);

// One line of the log file without its CR LF: date and time, " : " and the text unchanged.
std::wstring LogFileLine(const SYSTEMTIME& t, const std::wstring& text);

// The run's log file, open from its first line to the end of the run, so that a line costs one
// write. Other programs may read, write, rename and delete it meanwhile, and each line is handed to
// the system as it comes, so that they read it at once.
class LogFile {
 public:
  // An empty path: no log file at all.
  explicit LogFile(std::wstring path) : path_(std::move(path)) {}
  // Opens the file at the start of the run, appending to a file of that name (two runs in the same
  // second share it). When its folder refuses it (access denied, a missing folder: anything but a
  // passing lock, which the next line tries again), or the name holds something planted there (a
  // link or reparse point, or a file with a second name), the log moves once to `fallbackFolder`
  // under the same name, in a file created new there, never through an existing file or link.
  // Returns true when it moved; Path() then names the new place.
  bool Open(const std::wstring& fallbackFolder);
  // Appends text + CR LF in the ANSI code page, creating the file when it is missing. A file that
  // cannot be opened is tried again at the next line, by the same rules as Open. Never raises;
  // false when the line was lost.
  bool Append(const std::wstring& text);
  // Hands what was written to the disk.
  void Flush();
  const std::wstring& Path() const { return path_; }
  // True once the file at Path() was opened or created: a log that no folder accepted names none.
  bool Exists() const { return opened_; }

 private:
  std::wstring path_;
  platform::UniqueHandle file_;
  bool opened_ = false;
  bool moved_ = false;  // in the fallback folder, only the file created there is ever written
  std::wstring fallbackFolder_;

  bool OpenOrMove();
};
