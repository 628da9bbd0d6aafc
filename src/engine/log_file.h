// Helpers of the update log: its file name and the text of its lines.
#pragma once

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
