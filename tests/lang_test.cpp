// The language switch: selection from the registry, the satellite's texts and layout.
#include "fixtures.h"

#include "ids.h"
#include "engine/launch.h"
#include "lang/language.h"

using fixtures::UpdaterTest;
using fixtures::WindowText;

namespace {

// Copies a satellite resource file beside a program path in the temporary folder, then checks
// which resource module is current and what the form's texts and string lookups give. The switch
// is made either through SelectLanguage, driven by a registry value, or through LoadLanguageModule
// with a language number. The current resource module outlives a single call, so a case that must
// start in French sets it back before it builds the form. The layout reader is also tested alone,
// with damaged texts and a stub target.
class LangTest : public UpdaterTest {
 protected:
  std::wstring Program() { return temp / L"update.exe"; }
  // The assertion leaves only this helper when the copy fails; the calling test carries on. FALSE
  // lets the copy replace a file of that name.
  void PlaceSatellite(const char* hostFile, const std::wstring& name) {
    ASSERT_TRUE(::CopyFileW(fixtures::HostPath(hostFile).c_str(), (temp / name).c_str(), FALSE));
  }
  bool Switched() { return platform::ResourceModule() != platform::ProgramModule(); }
};

}  // namespace

TEST_F(LangTest, OnlyTheExactTextUSBetweenQuotesSelectsEnglish) {
  PlaceSatellite(SATELLITE_FILE, L"update.ENU");
  struct Case { const char* name; const wchar_t* raw; bool switches; };
  // The quotes are part of the stored text. The row with nullptr writes nothing and has to stay
  // first, because no later step removes the value.
  const Case cases[] = {
      {"missing", nullptr, false},     {"empty", L"\"\"", false},        {"lower case", L"\"us\"", false},
      {"bare letters", L"US", false},  {"another text", L"\"FR\"", false}, {"US between quotes", L"\"US\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The module is reset before the form is built, so that the form takes its first texts from
    // the program and not from a satellite.
    platform::SetResourceModule(platform::ProgramModule());
    form = std::make_unique<TFormUpdater>();
    if (c.raw != nullptr) registry.SetRawText(L"\\Lang", L"Lang_selected", c.raw);
    language::SelectLanguage(Program());
    EXPECT_EQ(Switched(), c.switches);
    EXPECT_EQ(WindowText(form->Handle()),
              c.switches ? L"ZEFRO Update (Updater v 22/11/16)" : L"Mise à Jour de ZEFRO (Updater v 22/11/16)");
    EXPECT_EQ(platform::LoadResString(IDS_FILES_COPIED), c.switches ? L"Files copied: " : L"Fichiers copiés : ");
    EXPECT_EQ(WindowText(form->ButtonDetails), c.switches ? L">> Details" : L">> Détails");
  }
  // The explanations of a failed launch are English in both languages.
  EXPECT_EQ(ShellExecuteErrorText(5), L"The operating system denied access to the specified file.");
}

TEST_F(LangTest, TheTwoLetterNameIsTriedWhenTheThreeLetterOneIsMissing) {
  // 1033 is the Windows identifier of US English, hence the endings ENU and EN. Neither file
  // exists yet.
  EXPECT_EQ(language::LoadLanguageModule(1033, Program()), nullptr);
  EXPECT_FALSE(Switched());
  PlaceSatellite(SATELLITE_FILE, L"update.EN");
  HMODULE module = language::LoadLanguageModule(1033, Program());
  EXPECT_NE(module, nullptr);
  EXPECT_EQ(platform::ResourceModule(), module);
  EXPECT_EQ(language::LoadLanguageModule(1033, temp / L"noextension"), nullptr);
}

TEST_F(LangTest, ASatelliteLayoutOfCaptionsKeepsSizesAndAMissingTextLoadsEmpty) {
  PlaceSatellite(SATELLITE_PARTIAL, L"update.ENU");
  // These are screen coordinates, so equal rectangles rule out a move as well as a resize.
  RECT before, buttonBefore, after, buttonAfter;
  ::GetWindowRect(form->Handle(), &before);
  ::GetWindowRect(form->ButtonDetails, &buttonBefore);
  ASSERT_NE(language::LoadLanguageModule(1033, Program()), nullptr);
  ::GetWindowRect(form->Handle(), &after);
  ::GetWindowRect(form->ButtonDetails, &buttonAfter);
  EXPECT_TRUE(::EqualRect(&before, &after));
  EXPECT_TRUE(::EqualRect(&buttonBefore, &buttonAfter));
  EXPECT_EQ(WindowText(form->Handle()), L"Partial window");
  EXPECT_EQ(WindowText(form->ButtonDetails), L"Partial button");
  EXPECT_EQ(form->StatusText(), L"''");
  EXPECT_EQ(platform::LoadResString(IDS_FORM_CAPTION), L"Partial caption");
  // A text that the satellite lacks does not fall back to the program's French one.
  EXPECT_EQ(platform::LoadResString(IDS_FILES_COPIED), L"");
}

TEST_F(LangTest, ASatelliteWhoseLayoutCannotBeReadIsRefusedAndReported) {
  PlaceSatellite(SATELLITE_BROKEN, L"update.ENU");
  EXPECT_EQ(language::LoadLanguageModule(1033, Program()), nullptr);
  EXPECT_FALSE(Switched());
  ASSERT_EQ(messageBoxes.size(), 1u);
  EXPECT_NE(messageBoxes[0].find(L"PanelMissing"), std::wstring::npos) << platform::WideToUtf8(messageBoxes[0]);
  // A refused satellite leaves no mix of languages: the window and later lookups both stay French.
  EXPECT_EQ(WindowText(form->Handle()), L"Mise à Jour de ZEFRO (Updater v 22/11/16)");
  EXPECT_EQ(platform::LoadResString(IDS_FILES_COPIED), L"Fichiers copiés : ");
}

TEST(LayoutReader, DamagedLayoutsNameTheLine) {
  // This stub accepts every property, so an exception can only come from the reader's own checks.
  struct Target : platform::LayoutTarget {
    std::wstring RootName() const override { return L"TFormUpdater"; }
    void CheckProperty(const platform::LayoutProperty&) const override {}
    void SetProperty(const platform::LayoutProperty&) override {}
  } target;
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"object TOther\n  Caption = x\n", L"line 1"},
      {"Caption = x\n", L"line 1"},
      {"object TFormUpdater\n\n  Caption x\n", L"line 3"},
      {"", L"no object"},
  };
  for (const auto& [text, where] : cases) {
    try {
      platform::ApplyLayout(text, target);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const platform::Exception& e) {
      EXPECT_NE(e.Message().find(where), std::wstring::npos) << platform::WideToUtf8(e.Message());
    }
  }
  // A byte-order mark and a comment may precede the object, and a value may itself contain an
  // equals sign.
  EXPECT_NO_THROW(platform::ApplyLayout("\xEF\xBB\xBF# comment\nobject TFormUpdater\n  Caption = a = b\n", target));
}
