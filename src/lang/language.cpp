#include "lang/language.h"

#include "config/registry_store.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/layout.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <memory>

namespace language {

namespace {

constexpr wchar_t kLangKey[] = L"\\Lang";
constexpr wchar_t kLangValue[] = L"Lang_selected";
constexpr WORD kEnglish = 1033;

HMODULE LoadDataFile(const std::wstring& path) {
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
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

void SelectLanguage() { SelectLanguage(platform::ProgramFileName()); }

void SelectLanguage(const std::wstring& programPath) {
  auto store = std::make_unique<RegistryStore>();
  std::wstring selected;
  store->ReadValueRegisterDFset(kLangKey, &selected, kLangValue, vt::String);
  if (selected == L"US") LoadLanguageModule(kEnglish, programPath);
}

HMODULE LoadLanguageModule(WORD languageId) {
  return LoadLanguageModule(languageId, platform::ProgramFileName());
}

HMODULE LoadLanguageModule(WORD languageId, const std::wstring& programPath) {
  wchar_t abbreviation[16] = {};
  ::GetLocaleInfoW(languageId, LOCALE_SABBREVLANGNAME, abbreviation, 16);
  std::wstring abbr = abbreviation;
  size_t dot = programPath.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0 || abbr.empty()) return nullptr;
  std::wstring stem = programPath.substr(0, dot + 1);
  HMODULE satellite = LoadDataFile(stem + abbr);
  if (satellite == nullptr) satellite = LoadDataFile(stem + abbr.substr(0, 2));
  if (satellite == nullptr) return nullptr;

  try {
    CheckSatelliteLayouts(satellite);
  } catch (const platform::Exception& e) {
    // A layout that cannot be read would otherwise end the activation before the worker starts,
    // leaving a window that never updates and never closes.
    ::FreeLibrary(satellite);
    platform::Application.MessageBox(e.Message());
    return nullptr;
  }
  HMODULE installed = ReplaceResourceModule(satellite);
  if (installed != nullptr) ReloadAllForms();
  return installed;
}

HMODULE ReplaceResourceModule(HMODULE satellite) {
  platform::SetResourceModule(satellite);
  return satellite;
}

void ReloadAllForms() {
  const auto forms = platform::ScreenForms();
  for (platform::TForm* form : forms) ReloadFormFromResources(*form);
}

bool ReloadFormFromResources(platform::TForm& form) {
  bool read = false;
  for (const std::wstring& name : form.ClassChain())
    read = ReadFormResource(name, platform::ResourceModule(), form) || read;
  return read;
}

bool ReadFormResource(const std::wstring& name, HMODULE module, platform::TForm& form) {
  std::string layout;
  if (!platform::FindRcData(module, name, layout)) return false;
  platform::ApplyLayout(layout, form);
  return true;
}

}  // namespace language
