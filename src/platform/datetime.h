// The user's date, time and number formats as read once at start-up, and the clock. The formats are
// never refreshed afterwards, so a change of the regional settings during a run does not change the
// log lines.
#pragma once

#include "platform/win.h"

#include <functional>
#include <string>

namespace platform {

struct TFormatSettings {
  std::wstring ShortDateFormat = L"dd/MM/yyyy";
  std::wstring LongTimeFormat = L"HH:mm:ss";
  wchar_t DecimalSeparator = L'.';
};

extern TFormatSettings FormatSettings;

// Reads the user's formats into FormatSettings.
void CaptureFormatSettings();

// The local time; tests may replace the clock.
SYSTEMTIME Now();
void SetClockForTesting(std::function<SYSTEMTIME()> clock);

// Milliseconds on a steady clock of high resolution, for measuring how long something took.
double ElapsedMs();

// Short date, a blank and the long time; the date alone at exactly midnight.
std::wstring DateTimeToLogText(const SYSTEMTIME& t);

}  // namespace platform
