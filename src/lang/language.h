// The language switch: loads a satellite resource module for a locale, installs it as the source of
// every text and layout, and re-reads the open windows from it.
#pragma once

#include "platform/win.h"

#include <string>

namespace language {

// Reads \Lang Lang_selected; exactly "US" switches to English (1033). Never raises: a satellite
// that cannot be used is reported in a message box and the built-in texts stay. `programPath` is
// the program's full file name, beside which the satellites lie; empty: the running program's.
void SelectLanguage(const std::wstring& programPath = {});

// Loads <program>.<abbreviation> (then <program>.<first two letters>) as a data file, installs it
// and re-reads the open windows. Returns the installed module, or 0 when nothing was switched.
HMODULE LoadLanguageModule(WORD languageId, const std::wstring& programPath);

}  // namespace language
