// The language switch: loads a satellite resource module for a locale, installs it as the source of
// every text and layout, and re-reads the open windows from it.
#pragma once

#include "platform/form.h"
#include "platform/win.h"

#include <string>

namespace language {

// Reads \Lang Lang_selected; exactly "US" switches to English (1033). Never raises: a satellite
// that cannot be used is reported in a message box and the built-in texts stay.
void SelectLanguage();
void SelectLanguage(const std::wstring& programPath);

// Loads <program>.<abbreviation> (then <program>.<first two letters>) as a data file, installs it
// and re-reads the open windows. Returns the installed module, or 0 when nothing was switched.
// `programPath` is the program's full file name; tests point it at a folder of their own.
HMODULE LoadLanguageModule(WORD languageId);
HMODULE LoadLanguageModule(WORD languageId, const std::wstring& programPath);

// Installs a loaded satellite as the resource source (unloading one installed before).
HMODULE ReplaceResourceModule(HMODULE satellite);

void ReloadAllForms();
// Reads every layout resource of the window's classes, highest ancestor first.
bool ReloadFormFromResources(platform::TForm& form);
// Reads the RT_RCDATA layout `name` of `module` (0: the program's own) into the window.
bool ReadFormResource(const std::wstring& name, HMODULE module, platform::TForm& form);

}  // namespace language
