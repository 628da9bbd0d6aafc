/*
 * Formats a time as log text with the patterns held in the shared FormatSettings, which keep their
 * defaults until CaptureFormatSettings runs, and supplies the clocks for time of day and for
 * durations.
 */
#include "platform/datetime.h"

#include <vector>

namespace platform {

TFormatSettings FormatSettings;

namespace {

std::function<SYSTEMTIME()> g_clock;

// The first call returns the length including the terminating null, so 0 (failure) and 1 (empty
// text) both give the fallback.
std::wstring LocaleText(LCTYPE type, const std::wstring& fallback) {
  int n = ::GetLocaleInfoW(LOCALE_USER_DEFAULT, type, nullptr, 0);
  if (n <= 1) return fallback;
  std::vector<wchar_t> buffer(static_cast<size_t>(n));
  if (::GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer.data(), n) <= 1) return fallback;
  return std::wstring(buffer.data());
}

}  // namespace

void CaptureFormatSettings() {
  // The current value is the fallback, so a failed read leaves it unchanged.
  FormatSettings.ShortDateFormat = LocaleText(LOCALE_SSHORTDATE, FormatSettings.ShortDateFormat);
  FormatSettings.LongTimeFormat = LocaleText(LOCALE_STIMEFORMAT, FormatSettings.LongTimeFormat);
  std::wstring decimal = LocaleText(LOCALE_SDECIMAL, L".");
  FormatSettings.DecimalSeparator = decimal.empty() ? L'.' : decimal[0];
}

SYSTEMTIME Now() {
  if (g_clock) return g_clock();
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  return t;
}

// An empty function brings back the system's local time.
void SetClockForTesting(std::function<SYSTEMTIME()> clock) { g_clock = std::move(clock); }

std::wstring DateTimeToLogText(const SYSTEMTIME& t) {
  wchar_t buffer[128];
  std::wstring text;
  if (::GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, FormatSettings.ShortDateFormat.c_str(), buffer,
                       128) > 0)
    text = buffer;
  // Milliseconds count too: 00:00:00.500 still gets its time part, shown as 00:00:00 by the
  // default pattern.
  if (t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0 && t.wMilliseconds == 0) return text;
  if (::GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, FormatSettings.LongTimeFormat.c_str(), buffer,
                       128) > 0)
    text += L" " + std::wstring(buffer);
  return text;
}

double ElapsedMs() {
  LARGE_INTEGER frequency, counter;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&counter);
  // Floating-point division keeps fractions: 25,000 ticks at 10,000,000 per second give 2.5.
  return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace platform
