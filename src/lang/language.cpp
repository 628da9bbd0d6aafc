#include "lang/language.h"

#include "config/registry_store.h"
#include "config/zefro_names.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/form.h"
#include "platform/handles.h"
#include "platform/layout.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace language {

namespace {

constexpr WORD kEnglish = 1033;

HMODULE LoadDataFile(const std::wstring& path) {
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

// Reads every layout resource of the window's classes, highest ancestor first.
void ReloadFormFromResources(platform::TForm& form) {
  for (const std::wstring& name : form.ClassChain()) {
    std::string layout;
    if (platform::FindRcData(platform::ResourceModule(), name, layout)) platform::ApplyLayout(layout, form);
  }
}

void ReloadAllForms() {
  for (platform::TForm* form : platform::ScreenForms()) ReloadFormFromResources(*form);
}

// Checks every layout that the satellite holds for an open window, without changing any window,
// so that a satellite which cannot be read is refused before it replaces anything.
void CheckSatelliteLayouts(HMODULE satellite) {
  for (platform::TForm* form : platform::ScreenForms()) {
    for (const std::wstring& name : form->ClassChain()) {
      std::string layout;
      if (platform::FindRcData(satellite, name, layout)) platform::CheckLayout(layout, *form);
    }
  }
}

}  // namespace

void SelectLanguage(const std::wstring& programPath) {
  RegistryStore store;
  std::wstring selected;
  store.ReadText(zefro::kLangKey, zefro::kLangValue, selected);
  if (selected == zefro::kEnglishSelected)
    LoadLanguageModule(kEnglish, programPath.empty() ? platform::ProgramFileName() : programPath);
}

HMODULE LoadLanguageModule(WORD languageId, const std::wstring& programPath) {
  wchar_t abbreviation[16] = {};
  ::GetLocaleInfoW(languageId, LOCALE_SABBREVLANGNAME, abbreviation, 16);
  std::wstring abbr = abbreviation;
  size_t dot = programPath.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0 || abbr.empty()) return nullptr;
  std::wstring stem = programPath.substr(0, dot + 1);
  platform::UniqueModule satellite(LoadDataFile(stem + abbr));
  if (!satellite.IsValid()) satellite.Reset(LoadDataFile(stem + abbr.substr(0, 2)));
  if (!satellite.IsValid()) return nullptr;

  try {
    CheckSatelliteLayouts(satellite.Get());
  } catch (const platform::Exception& e) {
    // A layout that cannot be read would otherwise end the activation before the worker starts,
    // leaving a window that never updates and never closes.
    platform::Application.MessageBox(e.Message());
    return nullptr;
  }
  // From now on every text and layout comes from the satellite, which stays loaded to the end.
  HMODULE installed = satellite.Release();
  platform::SetResourceModule(installed);
  ReloadAllForms();
  return installed;
}

}  // namespace language
