// The whole update run in-process, without a window or a worker, with the pauses, the dry-run
// query and the shell launch injected.
#include "fixtures.h"

#include "config/zefro_names.h"
#include "engine/detection.h"
#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/last_run.h"
#include "engine/launch.h"
#include "engine/sequence.h"
#include "engine/paths.h"
#include "platform/handles.h"

#include <optional>
#include <thread>

using fixtures::InOrder;
using fixtures::ReadBytes;
using fixtures::ReleaseTest;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

class SequenceTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    services.launch = [this](const std::wstring& file, const std::wstring& folder) {
      launches.push_back(file + L"|" + folder);
      return launchResult;
    };
  }
  void Run() { Engine().Run(UpdateSequence); }
  // A new run reporting to a new recorder, for tests that make several runs.
  void RunAgain() { NewEngine().Run(UpdateSequence); }
  // What the window would make of the run's end.
  bool MayClose() const { return reporter.closing.has_value(); }
  bool ClosesItself() const { return reporter.closing.value_or(false); }
  platform::UniqueHandle HoldMarker(const std::wstring& exe) {
    platform::UniqueHandle marker(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8,
                                                       zefro::RunningMarkerName(app + exe).c_str()));
    EXPECT_TRUE(marker.IsValid());
    return marker;
  }
  Lines Waits() {
    return {L"N'est pas/plus en cours d'execution : " + app + L"zefro.exe",
            L"Application \"" + app + L"zefro.exe\" terminée",
            L"N'est pas/plus en cours d'execution : " + app + L"Zefro.exe",
            L"Application \"" + app + L"Zefro.exe\" terminée"};
  }
  // Every copy of a staged file fails as on a full disk, until the test ends.
  void FillTheDiskOnEveryCopy() {
    SetFileCopierForTesting([](const std::wstring&, HANDLE) { return DWORD{ERROR_DISK_FULL}; });
  }
  void TearDown() override {
    SetFileCopierForTesting(nullptr);
    ReleaseTest::TearDown();
  }
  bool Logged(const std::wstring& line) {
    Lines log = LogLines();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  Lines launches;
  intptr_t launchResult = 42;
};


// What the file copier does, for tests that replace it to watch the copies.
DWORD CopyStagedBytes(const std::wstring& source, HANDLE into) {
  const std::string bytes = ReadBytes(source);
  DWORD written = 0;
  return ::WriteFile(into, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ? 0 : ::GetLastError();
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(SequenceTest, ACompleteRunInstallsDeletesAndRestartsInThisOrder) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe.new", "new zefro");
  Stage(L"update.exe", "new updater");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"zefro.exe", "zefro");
  WriteBytes(app + L"update.exe", "running updater");
  WriteBytes(app + L"obsolete.dll", "obsolete");
  Manifest("[LocalFiles]\nviewer.dll\nupdate.exe\n[end]\n[ExtraLocalFiles]\nzefro.exe.new\n[end]\n"
           "[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
  Run();

  const std::wstring target = app + L"zefro.exe";
  auto added = [&](const std::wstring& f) {
    return Lines{L"Ajouté (origine) : " + stage + f, L"Destination : " + app + f};
  };
  const Lines expected = Concat({
      {L"Chemin de destination: [" + app + L"]", L"Chemin de source : [" + stage + L"]"},
      Waits(),
      {L"Début de section ->[LocalFiles]"}, added(L"viewer.dll"), added(L"update.exe"),
      {L"Fin de section ->[end]", L"Début de section ->[ExtraLocalFiles]"}, added(L"zefro.exe.new"),
      {L"Fin de section ->[end]"},
      {L"Renomme : " + app + L"viewer.dll en " + app + L"viewer.dll.old", L"Renommé...",
       L"Copie le fichier : " + stage + L"viewer.dll en " + app + L"viewer.dll", L"Fichier copié !", L"OK ", L""},
      {L"N'existe pas [non fatal] : " + app + L"zefro.exe.new",
       L"Copie le fichier : " + stage + L"zefro.exe.new en " + app + L"zefro.exe.new", L"Fichier copié !",
       L"OK ", L""},
      {L"Echanges fichiers terminé", L"Début de section ->[DeleteLocalFiles]",
       L"Ajouté (origine) : " + app + L"obsolete.dll", L"Destination : " + app + L"obsolete.dll",
       L"Fin de section ->[end]", L"Effacé : " + app + L"obsolete.dll", L"Effacement fichiers terminé",
       L"Redémarre -> \"" + target + L"\"", L"l'application : " + target + L" va demarrer",
       L"Fichiers copiés : 2", L"Terminé ....", L""},
  });
  EXPECT_EQ(LogLines(), expected);
  // A close request could stop the run from the first probe until the first file was touched.
  const auto call = [&](const std::wstring& text) {
    return std::find(reporter.calls.begin(), reporter.calls.end(), text) - reporter.calls.begin();
  };
  EXPECT_LT(call(L"cancel allowed"), call(L"log " + Waits()[0]));
  EXPECT_LT(call(L"cancel refused"), call(L"log Renomme : " + app + L"viewer.dll en " + app + L"viewer.dll.old"));
  EXPECT_LT(call(L"log " + Waits()[3]), call(L"cancel refused"));
  EXPECT_EQ(launches, (Lines{target + L"|" + app}));
  EXPECT_EQ(pauses, (std::vector<DWORD>{2000, 2000, 5000, 1000}));
  EXPECT_TRUE(MayClose());
  EXPECT_TRUE(ClosesItself());
  EXPECT_TRUE(messageBoxes.empty());
  EXPECT_EQ(reporter.status, L"l'application : " + target + L" va demarrer...");
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
  EXPECT_EQ(ReadBytes(app + L"viewer.dll.old"), "old viewer");
  EXPECT_EQ(ReadBytes(app + L"update.exe"), "running updater");
  EXPECT_FALSE(fixtures::Exists(app + L"obsolete.dll"));
  // The log file holds the same lines.
  const std::string file = ReadBytes(temp / Engine().LogFileName());
  EXPECT_NE(file.find(platform::WideToAnsi(L" : Effacé : " + app + L"obsolete.dll\r\n")), std::string::npos);
}

TEST_F(SequenceTest, AMissingFolderValueEndsTheRunBeforeAnythingIsTouched) {
  for (const wchar_t* value : {L"ExecPath", L"FilesPath"}) {
    SCOPED_TRACE(platform::WideToUtf8(value));
    RegistryStore().DeleteKey(L"\\Updates");
    if (std::wstring(value) == L"FilesPath") registry.SetText(L"\\Updates", L"ExecPath", app);
    RunAgain();
    const std::wstring message = L"Chemin non trouvé dans la base de registres (" + std::wstring(value) + L") !";
    EXPECT_EQ(messageBoxes, Lines{message});
    EXPECT_EQ(reporter.status, ErrorStatusText(message));
    const Lines log = LogLines();
    EXPECT_EQ(log.size(), std::wstring(value) == L"ExecPath" ? 3u : 4u);
    EXPECT_EQ(log[log.size() - 3], L"Fichiers copiés : 0");
    EXPECT_TRUE(MayClose());
    EXPECT_FALSE(ClosesItself());
  }
}

TEST_F(SequenceTest, LaunchFailuresAreLoggedWithTheirExplanationAndEndTheRun) {
  struct Case { intptr_t code; const wchar_t* explanation; const wchar_t* error; };
  const Case cases[] = {
      {5, L"The operating system denied access to the specified file.",
       L"Ne peut démarrer l'application (Erreur de téléchargement): "},
      {1, L"UNKNOW ERROR", L"Ne peut démarrer l'application : "},
      {2, L"The specified file was not found.", L"Ne peut démarrer l'application : "},
  };
  Stage(L"zefro.exe", "z");
  Manifest("[LocalFiles]\nzefro.exe\n[end]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    launchResult = c.code;
    RunAgain();
    const std::wstring target = app + L"zefro.exe";
    EXPECT_TRUE(Logged(L"Ne peut démarrer l'application : " + target + L" (" + std::to_wstring(c.code) + L") >>" +
                       c.explanation));
    EXPECT_EQ(messageBoxes, Lines{c.error + target});
    EXPECT_TRUE(MayClose());
    EXPECT_FALSE(ClosesItself());
  }
}

TEST_F(SequenceTest, ShellExecuteErrorTextCoversTheTable) {
  EXPECT_EQ(ShellExecuteErrorText(0), L"The operating system is out of memory or resources.");
  EXPECT_EQ(ShellExecuteErrorText(26), L"A sharing violation occurred.");
  EXPECT_EQ(ShellExecuteErrorText(32), L"The specified dynamic-link library (DLL) was not found.");
  for (intptr_t code : {-1, 1, 4, 33, 100}) EXPECT_EQ(ShellExecuteErrorText(code), L"UNKNOW ERROR") << code;
}

TEST_F(SequenceTest, WithoutARestartTargetTheRunEndsWithNExistePasOrWithNothing) {
  Manifest("[LocalFiles]\n[end]\n");
  Run();
  EXPECT_EQ(messageBoxes, Lines{L"N'existe pas : " + app});
  EXPECT_TRUE(Logged(L"Pas de fichier à effacer !"));
  EXPECT_TRUE(Logged(L"N'existe pas : " + app));
  EXPECT_TRUE(launches.empty());

  // An empty installation folder is no folder at all: the run ends before anything is touched.
  registry.SetText(L"\\Updates", L"ExecPath", L"");
  RunAgain();
  EXPECT_EQ(messageBoxes, Lines{L"Chemin non trouvé dans la base de registres (ExecPath) !"});
  EXPECT_FALSE(Logged(L"Redémarre -> \"\""));
  EXPECT_TRUE(MayClose());
}

// The folders come from a registry that any of the user's programs can write, and the updater may
// run elevated: only an absolute path to an existing folder is used.
TEST_F(SequenceTest, OnlyAnAbsolutePathToAnExistingFolderIsUsedAsAFolder) {
  Stage(L"viewer.dll", "new viewer");
  Manifest("[LocalFiles]\nviewer.dll\n[end]\n");
  WriteBytes(temp / L"afile.txt", "x");
  const std::wstring missing = L"Chemin non trouvé dans la base de registres (ExecPath) !";
  struct Case { const char* name; std::wstring execPath; std::wstring usedAs; };  // usedAs empty: missing
  const Case cases[] = {
      {"empty", L"", L""},
      {"relative", L"App\\", L""},
      {"drive-relative", L"C:App\\", L""},
      {"without its final backslash", app.substr(0, app.size() - 1), app},
      {"a file", temp / L"afile.txt", L""},
      {"a missing folder", temp / L"Missing\\", L""},
      {"a share that is not there", L"\\\\nowhere-server\\share\\", L""},
      {"a device path", L"\\\\?\\" + app, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.SetText(L"\\Updates", L"ExecPath", c.execPath);
    // The updater's own file stays: elevated, it installs into its folder only.
    for (const wchar_t* left : {L"viewer.dll", L"viewer.dll.old"}) ::DeleteFileW((app + left).c_str());
    RunAgain();
    if (c.usedAs.empty()) {
      EXPECT_EQ(messageBoxes, Lines{missing});
      EXPECT_FALSE(Logged(L"Chemin de destination: [" + c.execPath + L"]"));
      EXPECT_FALSE(fixtures::Exists(app + L"viewer.dll"));
    } else {
      EXPECT_TRUE(Logged(L"Chemin de destination: [" + c.usedAs + L"]"));
      EXPECT_EQ(ReadBytes(c.usedAs + L"viewer.dll"), "new viewer");
      EXPECT_FALSE(fixtures::Exists(c.execPath + L"viewer.dll")) << "never beside the folder";
    }
  }
}

TEST_F(SequenceTest, AnElevatedUpdaterSaysWhenItCannotSeeTheDriveOfAFolder) {
  // Drive Q: is not mapped in the test prefix, as a user's network drive is not for an elevated
  // process.
  registry.SetText(L"\\Updates", L"ExecPath", L"Q:\\Zefro\\");
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    RunAgain();
    EXPECT_EQ(messageBoxes, Lines{L"Chemin non trouvé dans la base de registres (ExecPath) !"});
    EXPECT_EQ(Logged(L"Le lecteur Q: n'est pas visible du programme de mise à jour lancé en administrateur "
                     L"(lecteur réseau connecté sans les droits d'administrateur ?)"),
              elevated);
  }
}

// An elevated updater that could start Zefro only with its own rights does not start it: the user
// does, and the run says so as its error.
TEST_F(SequenceTest, ZefroLeftToTheUserEndsTheRunAsAnErrorWithTheWindowOpen) {
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"zefro.exe", "zefro");
  Manifest("[LocalFiles]\nzefro.exe\n[end]\n");
  const std::wstring message = L"Zefro n'a pas été redémarré : démarrez-le vous-même.";
  struct Case { const char* name; ShellLauncher launch; };
  const Case cases[] = {
      {"the launcher leaves Zefro to the user",
       [](const std::wstring&, const std::wstring&) { return LaunchResult::LeftToTheUser(); }},
      {"a run made without a launcher", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.launch = c.launch;
    RunAgain();
    EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "new zefro") << "the update itself is done";
    EXPECT_EQ(messageBoxes, Lines{message});
    EXPECT_EQ(reporter.status, ErrorStatusText(message));
    const Lines log = LogLines();
    const auto line = std::find(log.begin(), log.end(), message);
    ASSERT_NE(line, log.end());
    EXPECT_EQ(line[-1], L"Redémarre -> \"" + app + L"zefro.exe\"");
    EXPECT_FALSE(Logged(L"l'application : " + app + L"zefro.exe va demarrer"));
    EXPECT_EQ(taskbar.back(), L"failed");
    EXPECT_TRUE(MayClose());
    EXPECT_FALSE(ClosesItself()) << "the window stays open on the error";
  }
}

TEST(LaunchChoice, ZefroGetsTheUsersRightsThroughTheShellOrIsNotStartedAtAll) {
  using platform::ShellLaunchResult;
  struct Case {
    const char* name;
    bool updaterElevated;
    std::vector<std::optional<bool>> shellElevated;  // what each query answers; the last one repeats
    ShellLaunchResult shell;
    bool shellAsked, direct;
    intptr_t code;
    bool leftToTheUser;
  };
  const ShellLaunchResult notReached{ShellLaunchResult::NotReached, E_NOINTERFACE};
  const ShellLaunchResult started{ShellLaunchResult::Started, S_OK};
  const ShellLaunchResult refused{ShellLaunchResult::Refused, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)};
  const ShellLaunchResult failed{ShellLaunchResult::Refused, E_FAIL};
  const Case cases[] = {
      {"updater not elevated", false, {false}, started, false, true, 42, false},
      {"updater not elevated, no shell", false, {std::nullopt}, notReached, false, true, 42, false},
      {"shell elevated too", true, {true}, started, false, true, 42, false},
      {"the shell's window back after a moment, elevated too", true, {std::nullopt, std::nullopt, true}, started,
       false, true, 42, false},
      {"the shell starts Zefro", true, {false}, started, true, false, 33, false},
      {"the shell's dispatch out of reach: Zefro is left to the user", true, {false}, notReached, true, false, 0, true},
      {"the shell's rights unknown: the shell is asked", true, {std::nullopt}, started, true, false, 33, false},
      {"the shell's rights unknown and its dispatch out of reach: Zefro is left to the user", true, {std::nullopt},
       notReached, true, false, 0, true},
      {"the shell refuses: never a second start", true, {false}, refused, true, false, 5, false},
      {"the shell fails otherwise", true, {false}, failed, true, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool shellAsked = false, direct = false;
    LaunchSystem system;
    system.updaterElevated = [&] { return c.updaterElevated; };
    size_t queries = 0;
    std::vector<DWORD> waits;
    system.shellElevated = [&] { return c.shellElevated[std::min(queries++, c.shellElevated.size() - 1)]; };
    system.pause = [&](DWORD ms) { waits.push_back(ms); };
    system.throughShell = [&](const std::wstring& file, const std::wstring& folder) {
      EXPECT_EQ(file, L"C:\\App\\zefro.exe");
      EXPECT_EQ(folder, L"C:\\App\\");
      shellAsked = true;
      return c.shell;
    };
    system.direct = [&](const std::wstring&, const std::wstring&) {
      direct = true;
      return intptr_t{42};
    };
    const LaunchResult result = LaunchWithUsersRights(L"C:\\App\\zefro.exe", L"C:\\App\\", nullptr, system);
    EXPECT_EQ(shellAsked, c.shellAsked);
    EXPECT_EQ(direct, c.direct);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.leftToTheUser, c.leftToTheUser);
    // A missing shell window is waited for, a few seconds at most, and only by an elevated updater.
    if (c.updaterElevated && !c.shellElevated.back().has_value()) {
      EXPECT_EQ(waits.size(), 20u);
    }
    if (!c.updaterElevated) {
      EXPECT_TRUE(waits.empty());
    }
  }
}

// The folders come from a registry that any of the user's programs can write: elevated, the updater
// installs only into its own folder, and not through a link.
TEST_F(SequenceTest, AnElevatedUpdaterInstallsOnlyIntoItsOwnFolder) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"obsolete.dll", "obsolete");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
  const std::wstring other = temp / L"Updater\\";
  ::CreateDirectoryW(other.c_str(), nullptr);
  // Wine makes no junctions: the attribute query says which folders are links.
  bool appIsALink = false;
  SetAttributeQueryForTesting([&](const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool isApp = platform::UpperLocale(path) == platform::UpperLocale(app.substr(0, app.size() - 1));
    return appIsALink && isApp ? attributes | FILE_ATTRIBUTE_REPARSE_POINT : attributes;
  });
  struct Case { const char* name; bool elevated; std::wstring updater; bool linked; bool installs; };
  const Case cases[] = {
      {"elevated, in the installation folder", true, app + L"update.exe", false, true},
      {"elevated, the folder spelled otherwise", true,
       platform::UpperLocale(temp / L"Stage\\..\\App\\update.exe"), false, true},
      {"elevated, in another folder", true, other + L"update.exe", false, false},
      {"elevated, in the folder above", true, temp / L"update.exe", false, false},
      {"elevated, in a folder that is gone", true, temp / L"Gone\\update.exe", false, false},
      {"elevated, the installation folder a link", true, app + L"update.exe", true, false},
      {"not elevated, in another folder", false, other + L"update.exe", false, true},
      {"not elevated, the installation folder a link", false, app + L"update.exe", true, true},
  };
  const std::wstring refusal =
      L"Lancé en administrateur, le programme de mise à jour n'installe que dans son propre dossier : " + app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(app + L"viewer.dll", "old viewer");
    WriteBytes(app + L"obsolete.dll", "obsolete");
    WriteBytes(app + L"zefro.exe", "zefro");
    for (const wchar_t* left : {L"viewer.dll.old", L"zefro.exe.old"}) ::DeleteFileW((app + left).c_str());
    services.isElevated = [&] { return c.elevated; };
    services.updaterFile = c.updater;
    appIsALink = c.linked;
    launches.clear();
    pauses.clear();
    RunAgain();
    if (c.installs) {
      EXPECT_TRUE(messageBoxes.empty());
      EXPECT_FALSE(Logged(refusal));
      EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
      EXPECT_FALSE(fixtures::Exists(app + L"obsolete.dll"));
      EXPECT_EQ(launches.size(), 1u);
      EXPECT_TRUE(ClosesItself());
    } else {
      EXPECT_EQ(messageBoxes, Lines{refusal});
      EXPECT_EQ(reporter.status, ErrorStatusText(refusal));
      EXPECT_EQ(LogLines(), (Lines{L"Chemin de destination: [" + app + L"]", L"Chemin de source : [" + stage + L"]",
                                   refusal, L"Fichiers copiés : 0", L"Terminé ....", L""}));
      EXPECT_TRUE(pauses.empty()) << "refused before the wait for Zefro";
      EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "old viewer");
      EXPECT_FALSE(fixtures::Exists(app + L"viewer.dll.old"));
      EXPECT_TRUE(fixtures::Exists(app + L"obsolete.dll"));
      EXPECT_TRUE(launches.empty());
      EXPECT_EQ(taskbar.back(), L"failed");
      EXPECT_TRUE(MayClose());
      EXPECT_FALSE(ClosesItself());
    }
  }
  SetAttributeQueryForTesting(nullptr);
}

// Elevated, the installation folder is the folder of the updater's own file as the system names
// it, from the check before the wait to the first change. Wine makes no junctions (it follows a Unix
// symbolic link without showing it as a reparse point), and its GetFinalPathNameByHandleW need not
// answer as Windows' does: the final-path seam stands for the links here.
TEST_F(SequenceTest, AnElevatedUpdaterInstallsOnlyIntoTheFolderAsTheSystemNamesIt) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n");
  services.isElevated = [] { return true; };
  const std::wstring appPath = app.substr(0, app.size() - 1);
  // What the system answers for the folder and the files below it, from the moment given.
  enum class From { TheStart, TheEndOfTheWait, TheFirstCopy };
  std::wstring answer;   // in place of appPath in the system's answers
  bool failing = false;  // the query fails
  From from = From::TheStart;
  bool answering = false;
  int copies = 0;
  services.pause = [&](DWORD ms) {
    pauses.push_back(ms);
    if (ms == 5000 && from == From::TheEndOfTheWait) answering = true;  // the pause after both waits
  };
  // The new versions are written before the first change: a change of the folder meanwhile is seen
  // by the last look before it.
  SetFileCopierForTesting([&](const std::wstring& source, HANDLE into) -> DWORD {
    if (from == From::TheFirstCopy) answering = true;
    ++copies;
    return CopyStagedBytes(source, into);
  });
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (!answering || !system) return system;
    if (failing) return std::nullopt;
    const std::wstring prefix = L"\\\\?\\" + appPath;
    if (platform::UpperLocale(system->substr(0, prefix.size())) != platform::UpperLocale(prefix)) return system;
    return answer + system->substr(prefix.size());
  });
  struct Case { const char* name; std::wstring answer; From from; bool failing; bool installs; };
  const Case cases[] = {
      {"no link on the way", L"\\\\?\\" + appPath, From::TheStart, false, true},
      // ExecPath reaches the updater's own folder through a link above it: the folder and the
      // updater's file are elsewhere than ExecPath's text says.
      {"a link above the installation folder", L"\\\\?\\" + temp / L"Real\\App", From::TheStart, false, false},
      {"the folder's final path changed during the wait", L"\\\\?\\" + temp / L"Moved\\App", From::TheEndOfTheWait,
       false, false},
      {"the folder's final path changed before the first change", L"\\\\?\\" + temp / L"Moved\\App",
       From::TheFirstCopy, false, false},
      {"a share", L"\\\\?\\UNC\\localhost\\C$" + appPath.substr(2), From::TheStart, false, false},
      {"a volume without a drive letter", L"\\\\?\\Volume{6d1e5c6a-0000-0000-0000-100000000000}" + appPath.substr(2),
       From::TheStart, false, false},
      {"the query fails", L"", From::TheStart, true, false},
  };
  const std::wstring refusal =
      L"Lancé en administrateur, le programme de mise à jour n'installe que dans son propre dossier : " + app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(app + L"viewer.dll", "old viewer");
    WriteBytes(app + L"zefro.exe", "zefro");
    for (const wchar_t* left : {L"viewer.dll.old", L"zefro.exe.old"}) ::DeleteFileW((app + left).c_str());
    answer = c.answer;
    failing = c.failing;
    from = c.from;
    answering = c.from == From::TheStart;
    launches.clear();
    pauses.clear();
    copies = 0;
    RunAgain();
    if (c.installs) {
      EXPECT_TRUE(messageBoxes.empty());
      EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
      EXPECT_EQ(launches.size(), 1u);
      continue;
    }
    EXPECT_EQ(messageBoxes, Lines{refusal});
    EXPECT_TRUE(Logged(refusal));
    EXPECT_EQ(pauses.empty(), c.from == From::TheStart) << "refused before the wait, unless the change came later";
    EXPECT_EQ(copies > 0, c.from == From::TheFirstCopy) << "no new version is written into a folder that moved";
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "old viewer");
    EXPECT_FALSE(fixtures::Exists(app + L"viewer.dll.old"));
    EXPECT_FALSE(fixtures::Exists(app + L"viewer.dll.update-tmp")) << "no prepared copy is left";
    EXPECT_TRUE(launches.empty());
  }
  SetFinalPathQueryForTesting(nullptr);
}

// A held folder can still be made a junction in place: elevated, the new versions that the run
// creates, and the files it renames, are checked through their handles to lie where their names
// say. Wine makes no junctions: the final-path seam says that what is made in Plugins\ lands
// elsewhere.
TEST_F(SequenceTest, AnElevatedUpdaterWritesAndRenamesNothingThatLandsOutsideWhereItIsNamed) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"Plugins\\export.dll", "new export");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"Plugins\\export.dll", "old export");
  WriteBytes(app + L"zefro.exe", "zefro");
  Manifest("[LocalFiles]\nviewer.dll\nPlugins\\export.dll\nzefro.exe\n[end]\n");
  const std::wstring plugins = L"\\\\?\\" + app + L"Plugins\\";
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (!system || platform::UpperLocale(system->substr(0, plugins.size())) != platform::UpperLocale(plugins))
      return system;
    return L"\\\\?\\C:\\windows\\system32\\" + system->substr(plugins.size());
  });
  int exportWritten = 0;  // the new versions of Plugins\export.dll written
  SetFileCopierForTesting([&](const std::wstring& source, HANDLE into) -> DWORD {
    if (platform::ExtractFileName(source) == L"export.dll") ++exportWritten;
    return CopyStagedBytes(source, into);
  });
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    exportWritten = 0;
    RunAgain();
    EXPECT_EQ(exportWritten, elevated ? 0 : 1) << "checked before a byte is written";
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
    EXPECT_EQ(ReadBytes(app + L"Plugins\\export.dll"), elevated ? "old export" : "new export");
    EXPECT_FALSE(fixtures::Exists(app + L"Plugins\\export.dll.update-tmp"));
    EXPECT_EQ(fixtures::Exists(app + L"Plugins\\export.dll.old"), !elevated);
    EXPECT_EQ(Engine().filesNotUpdated, elevated ? 1 : 0);
    ::DeleteFileW((app + L"Plugins\\export.dll.old").c_str());
    WriteBytes(app + L"Plugins\\export.dll", "old export");
    WriteBytes(app + L"viewer.dll", "old viewer");
  }
  SetFinalPathQueryForTesting(nullptr);
}

// Elevated, the installation folder is held from its check before the wait, and the folders on a
// destination's way from the manifest's reading, until the last change: nobody can rename one and
// put a link in its place meanwhile, and the restarted Zefro finds them free. Wine applies sharing to
// folders, so this runs for real.
TEST_F(SequenceTest, AnElevatedUpdaterHoldsItsFoldersFromTheirCheckToTheLastChange) {
  Stage(L"Plugins\\export.dll", "new export");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"Plugins\\export.dll", "old export");
  WriteBytes(app + L"zefro.exe", "zefro");
  Manifest("[LocalFiles]\nPlugins\\export.dll\nzefro.exe\n[end]\n");
  const std::wstring installation = app.substr(0, app.size() - 1), plugins = app + L"Plugins";
  // Whether `folder` could be renamed, put back at once when it could.
  auto renamable = [](const std::wstring& folder) {
    const std::wstring aside = folder + L"-aside";
    if (!::MoveFileW(folder.c_str(), aside.c_str())) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      return false;
    }
    EXPECT_TRUE(::MoveFileW(aside.c_str(), folder.c_str()));
    return true;
  };
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    std::optional<bool> installationDuringTheWait, pluginsWhilePreparing, installationAtTheRestart,
        pluginsAtTheRestart;
    services.pause = [&](DWORD) {
      if (!installationDuringTheWait) installationDuringTheWait = renamable(installation);
    };
    SetFileCopierForTesting([&](const std::wstring& source, HANDLE into) -> DWORD {
      if (!pluginsWhilePreparing) pluginsWhilePreparing = renamable(plugins);
      return CopyStagedBytes(source, into);
    });
    services.launch = [&](const std::wstring& file, const std::wstring& folder) {
      launches.push_back(file + L"|" + folder);
      installationAtTheRestart = renamable(installation);
      pluginsAtTheRestart = renamable(plugins);
      return launchResult;
    };
    launches.clear();
    RunAgain();
    EXPECT_EQ(ReadBytes(app + L"Plugins\\export.dll"), "new export");
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_EQ(installationDuringTheWait, std::optional<bool>(!elevated));
    EXPECT_EQ(pluginsWhilePreparing, std::optional<bool>(!elevated));
    EXPECT_EQ(installationAtTheRestart, std::optional<bool>(true));
    EXPECT_EQ(pluginsAtTheRestart, std::optional<bool>(true));
    WriteBytes(app + L"Plugins\\export.dll", "old export");
    ::DeleteFileW((app + L"Plugins\\export.dll.old").c_str());
    ::DeleteFileW((app + L"zefro.exe.old").c_str());
  }
}

TEST_F(SequenceTest, ADryRunProbesWithoutPausesChangesNothingAndStartsNothing) {
  dryRun = true;
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"zefro.exe", "zefro");
  WriteBytes(app + L"obsolete.dll", "x");
  Manifest("[LocalFiles]\nzefro.exe\n[end]\n[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
  Run();
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(messageBoxes.empty());
  EXPECT_FALSE(Logged(L"N'existe pas : " + app + L"zefro.exe"));
  EXPECT_TRUE(Logged(L"Fichiers copiés : 1"));
  EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "zefro");
  EXPECT_TRUE(Logged(L"Effacé : " + app + L"obsolete.dll"));
  EXPECT_TRUE(fixtures::Exists(app + L"obsolete.dll")) << "a dry run deletes nothing either";
  EXPECT_TRUE(MayClose());
  EXPECT_FALSE(ClosesItself());
}

TEST_F(SequenceTest, TheWaitPollsWhileTheMarkerIsHeldAndEachWaitLogsItsLines) {
  platform::UniqueHandle marker = HoldMarker(L"Zefro.exe");
  Manifest("");
  services.pause = [&](DWORD ms) {
    pauses.push_back(ms);
    if (pauses.size() == 3) marker.Reset();  // Zefro exits during the second probe's pause
  };
  Run();
  const Lines log = LogLines();
  const Lines expected = {
      L"N'est pas/plus en cours d'execution : " + app + L"zefro.exe",
      L"Application \"" + app + L"zefro.exe\" terminée",
      L"En cours d'execution : " + app + L"Zefro.exe",
      L"En cours d'execution : " + app + L"Zefro.exe",
      L"N'est pas/plus en cours d'execution : " + app + L"Zefro.exe",
      L"Application \"" + app + L"Zefro.exe\" terminée",
  };
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(Lines(log.begin() + 2, log.begin() + 8), expected);
  EXPECT_EQ(pauses, (std::vector<DWORD>{2000, 2000, 2000, 2000, 5000}));
}

// A close request before anything changed on disk stops the run: quietly, with nothing installed.
TEST_F(SequenceTest, AStopRequestBeforeTheFirstChangeEndsTheRunQuietlyWithStoppe) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n");
  WriteBytes(app + L"zefro.exe.old", "older zefro");
  // 0: no pause; the request comes while the second new version is prepared.
  struct Case { const char* name; bool zefroRuns; DWORD stopAtPause; const wchar_t* statusAtEnd; };
  const std::wstring waiting = L"Attend que l'application ZEFRO se termine.........";
  const Case cases[] = {{"during a wait for Zefro", true, 2000, waiting.c_str()},
                        {"during the pause after the waits", false, 5000, waiting.c_str()},
                        {"while the new versions are prepared", false, 0, L""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(app + L"zefro.exe", "old zefro");
    platform::UniqueHandle marker;
    if (c.zefroRuns) marker = HoldMarker(L"zefro.exe");
    bool stopRequested = false;
    services.pause = [&](DWORD ms) { stopRequested = stopRequested || ms == c.stopAtPause; };
    services.stopRequested = [&] { return stopRequested; };
    int copies = 0;
    SetFileCopierForTesting([&](const std::wstring& from, HANDLE to) {
      if (c.stopAtPause == 0 && ++copies == 2) stopRequested = true;
      return CopyStagedFileInto(from, to);
    });
    RunAgain();
    EXPECT_TRUE(messageBoxes.empty());
    EXPECT_EQ(reporter.status, c.statusAtEnd) << "no error status";
    EXPECT_FALSE(Logged(L"Renomme : " + app + L"viewer.dll en " + app + L"viewer.dll.old"));
    EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "old zefro");
    EXPECT_EQ(ReadBytes(app + L"zefro.exe.old"), "older zefro");
    for (const wchar_t* name : {L"viewer.dll", L"zefro.exe"})
      EXPECT_FALSE(fixtures::Exists(app + name + L".update-tmp")) << "the prepared copies are removed";
    const Lines log = LogLines();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(Lines(log.end() - 4, log.end()), (Lines{L"Stoppé !", L"Fichiers copiés : 0", L"Terminé ....", L""}));
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "old viewer");
    EXPECT_FALSE(fixtures::Exists(app + L"viewer.dll.old"));
    EXPECT_EQ(taskbar.back(), L"no progress");
    EXPECT_TRUE(MayClose());
  }
}

TEST_F(SequenceTest, ZefroStartedAgainDuringThePauseMakesBothWaitsRunAgain) {
  Manifest("");
  platform::UniqueHandle marker;
  services.pause = [&](DWORD ms) {
    pauses.push_back(ms);
    if (pauses.size() == 3) marker = HoldMarker(L"zefro.exe");  // started during the 5 s pause
    if (pauses.size() == 4) marker.Reset();                    // and gone again
  };
  Run();
  const Lines expected = Concat({
      {L"Chemin de destination: [" + app + L"]", L"Chemin de source : [" + stage + L"]"},
      Waits(),
      {L"En cours d'execution : " + app + L"zefro.exe"},
      Waits(),
  });
  const Lines log = LogLines();
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(Lines(log.begin(), log.begin() + expected.size()), expected);
  EXPECT_EQ(pauses, (std::vector<DWORD>{2000, 2000, 5000, 2000, 2000, 2000, 5000}));
  ASSERT_GE(taskbar.size(), 2u);
  EXPECT_EQ(Lines(taskbar.begin(), taskbar.begin() + 2), (Lines{L"waiting", L"waiting"}));
}

TEST_F(SequenceTest, FilesNotUpdatedEndTheRunAsAFailureInOneBoxWhileZefroIsStillRestarted) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"plugin.dll", "new plugin");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"zefro.exe", "zefro");
  WriteBytes(app + L"obsolete.dll", "obsolete");
  Manifest("[LocalFiles]\nviewer.dll\nplugin.dll\nzefro.exe\n[end]\n[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
  // The disk fills up while viewer.dll is copied, and a program holds obsolete.dll all along.
  SetFileCopierForTesting([](const std::wstring& from, HANDLE to) {
    if (platform::ExtractFileName(from) != L"viewer.dll") return CopyStagedFileInto(from, to);
    return DWORD{ERROR_DISK_FULL};
  });
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, app + L"obsolete.dll", 8000);
  ASSERT_TRUE(holder.Ready());
  reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
  Run();
  SetFileCopierForTesting(nullptr);
  ASSERT_EQ(reporter.filesInUseBoxes.size(), 1u) << "the held file is named before anything changes";

  const std::wstring sentence = L"La mise à jour est incomplète : 2 fichier(s) non remplacé(s) ou non effacé(s). "
                                L"Journal : " + temp / L"test.log";
  EXPECT_EQ(messageBoxes, Lines{sentence});
  EXPECT_EQ(reporter.status, ErrorStatusText(sentence));
  EXPECT_EQ(taskbar.back(), L"failed");
  EXPECT_TRUE(MayClose());
  EXPECT_FALSE(ClosesItself()) << "the window stays open on the error";
  EXPECT_EQ(launches.size(), 1u) << "every file is whole, so Zefro is restarted";
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "old viewer");
  EXPECT_EQ(ReadBytes(app + L"plugin.dll"), "new plugin");
  EXPECT_TRUE(fixtures::Exists(app + L"obsolete.dll"));
  const Lines log = LogLines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Lines(log.end() - 4, log.end()),
            (Lines{L"Fichiers copiés : 2", L"Fichiers non mis à jour : 2", L"Terminé ....", L""}));
  EXPECT_TRUE(Logged(L"Raison : " + platform::SystemErrorText(ERROR_DISK_FULL)));
  EXPECT_TRUE(Logged(L"Raison : " + platform::SystemErrorText(ERROR_SHARING_VIOLATION)));
  EXPECT_EQ(std::count(reporter.calls.begin(), reporter.calls.end(), L"box " + sentence), 1);
}

// What preparing finds is written at its file's turn, in the lines and places of an exchange made
// file by file: a copy that fails in the middle of the release (with who held the files then), a
// size changed after it was read; the other files go on.
TEST_F(SequenceTest, FailuresFoundWhilePreparingAreLoggedAtTheirFilesTurn) {
  for (const wchar_t* name : {L"a.dll", L"b.dll", L"c.dll", L"d.dll"}) {
    Stage(name, "new");
    WriteBytes(app + name, "old");
  }
  WriteBytes(app + L"b.dll.old", "older");
  Manifest("[LocalFiles]\na.dll\nb.dll\nc.dll\nd.dll\n[end]\n");
  int asked = 0;
  services.programsHolding = [&](const Lines& files) {
    ++asked;
    return files.front() == stage + L"b.dll" ? Lines{L"Scanner (17)"} : Lines{};
  };
  SetFileCopierForTesting([&](const std::wstring& from, HANDLE to) {
    if (platform::ExtractFileName(from) == L"b.dll") return DWORD{ERROR_DISK_FULL};
    if (platform::ExtractFileName(from) == L"c.dll") WriteBytes(from, "new and more");  // after its size was read
    return CopyStagedFileInto(from, to);
  });
  RunAgain();
  SetFileCopierForTesting(nullptr);
  auto exchanged = [&](const wchar_t* name) {
    return Lines{L"Renomme : " + app + name + L" en " + app + name + L".old", L"Renommé...",
                 L"Copie le fichier : " + stage + name + L" en " + app + name};
  };
  const Lines expected = Concat({
      exchanged(L"a.dll"), {L"Fichier copié !", L"OK ", L""},
      // A file whose preparing failed keeps its backup: no "Effacé" or "Renomme" line for it.
      {L"Copie le fichier : " + stage + L"b.dll en " + app + L"b.dll",
       L"Copie échouée -> " + stage + L"b.dll en " + app + L"b.dll",
       L"Raison : " + platform::SystemErrorText(ERROR_DISK_FULL), L"Utilisé par : Scanner (17)",
       L"Version précédente conservée : " + app + L"b.dll", L"OK ", L""},
      {L"Copie le fichier : " + stage + L"c.dll en " + app + L"c.dll",
       L"Taille modifiée après vérification : " + stage + L"c.dll", L"Version précédente conservée : " + app + L"c.dll",
       L"OK ", L""},
      exchanged(L"d.dll"), {L"Fichier copié !", L"OK ", L"", L"Echanges fichiers terminé"},
  });
  const Lines log = LogLines();
  const auto first = std::find(log.begin(), log.end(), expected.front());
  ASSERT_NE(first, log.end());
  ASSERT_GE(log.end() - first, static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(Lines(first, first + expected.size()), expected);
  EXPECT_EQ(asked, 1) << "only the failed copy asks who holds its files";
  for (const wchar_t* name : {L"a.dll", L"d.dll"}) EXPECT_EQ(ReadBytes(app + name), "new");
  for (const wchar_t* name : {L"b.dll", L"c.dll"}) EXPECT_EQ(ReadBytes(app + name), "old");
  EXPECT_EQ(ReadBytes(app + L"b.dll.old"), "older");
  EXPECT_FALSE(fixtures::Exists(app + L"c.dll.old"));
  EXPECT_TRUE(Logged(L"Fichiers non mis à jour : 2"));
}

// A release that lists zefro.exe whose staged file is missing (or refused) leaves the installed
// zefro.exe whole: that one is restarted, and the run ends incomplete, never on "N'existe pas : "
// naming the installation folder.
TEST_F(SequenceTest, AReleaseWhoseZefroIsMissingRestartsTheInstalledZefroAndEndsIncomplete) {
  Stage(L"viewer.dll", "new viewer");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"zefro.exe", "installed zefro");
  Manifest("[LocalFiles]\nviewer.dll\n[end]\n[ExtraLocalFiles]\nzefro.exe\n[end]\n");
  Run();
  EXPECT_EQ(launches, (Lines{app + L"zefro.exe|" + app}));
  EXPECT_EQ(messageBoxes, Lines{L"La mise à jour est incomplète : 1 fichier(s) non remplacé(s) ou non effacé(s). "
                                L"Journal : " + temp / L"test.log"});
  EXPECT_FALSE(Logged(L"N'existe pas : " + app));
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
  EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "installed zefro");
}

TEST_F(SequenceTest, AnErrorThatEndsTheRunAndFilesNotUpdatedShareOneBox) {
  Stage(L"viewer.dll", "new viewer");
  WriteBytes(app + L"viewer.dll", "old viewer");
  Manifest("[LocalFiles]\nviewer.dll\n[end]\n");
  FillTheDiskOnEveryCopy();
  Run();
  SetFileCopierForTesting(nullptr);
  const std::wstring error = L"N'existe pas : " + app;
  EXPECT_EQ(messageBoxes, Lines{error + L"\r\n\r\nLa mise à jour est incomplète : 1 fichier(s) non remplacé(s) ou "
                                        L"non effacé(s). Journal : " + temp / L"test.log"});
  EXPECT_EQ(reporter.status, ErrorStatusText(error));
  EXPECT_EQ(taskbar.back(), L"failed");
}

TEST_F(SequenceTest, ALogFolderThatRefusesTheFileMovesTheLogToTheFallbackFolderCreatedNew) {
  const std::wstring fallback = temp / L"Temp\\";
  ::CreateDirectoryW(fallback.c_str(), nullptr);
  services.logFolder = temp / L"Missing\\";
  services.logFallbackFolder = fallback;
  Stage(L"viewer.dll", "new viewer");
  Manifest("[LocalFiles]\nviewer.dll\n[end]\n");
  FillTheDiskOnEveryCopy();
  Run();
  SetFileCopierForTesting(nullptr);
  const std::wstring moved = fallback + L"test.log";
  ASSERT_FALSE(LogLines().empty());
  EXPECT_EQ(LogLines()[0], L"Journal écrit dans : " + moved);
  const Lines written = fixtures::SplitLines(platform::AnsiToWide(ReadBytes(moved)));
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written[0].find(L" : Journal écrit dans : " + moved), std::wstring::npos);
  ASSERT_EQ(messageBoxes.size(), 1u);
  EXPECT_NE(messageBoxes[0].find(L"Journal : " + moved), std::wstring::npos);

  // A name already taken in the fallback folder is never written through.
  NewEngine();  // the first run lets go of its log
  WriteBytes(moved, "someone else's file");
  RunAgain();
  EXPECT_EQ(ReadBytes(moved), "someone else's file");
  EXPECT_FALSE(Logged(L"Journal écrit dans : " + moved));
}

TEST_F(SequenceTest, The64BitWarningShowsOnlyWithoutAFolderForThe64BitEdition) {
  Manifest("");
  RegistryStore store;
  store.Write(L"\\Updates", L"zefro64_exepath", TVariant::OfText(L""));
  Run();
  ASSERT_TRUE(IsWow64()) << "the tests run on 64-bit Wine";
  const std::wstring warning =
      L"Attention : le chemin de la version 64 bits de Zefro n'a pas été trouvé, il faut la lancer au "
      L"moins une fois Zefro64 v10.1.19 pour que le chemin soit inscrit dans le système !";
  ASSERT_GE(messageBoxes.size(), 1u);
  EXPECT_EQ(messageBoxes[0], warning);

  // Elevated, a folder inside the Windows folder is no folder of the 64-bit edition.
  wchar_t windows[MAX_PATH + 1] = {};
  ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
  store.Write(L"\\Updates", L"zefro64_exepath", TVariant::OfText(std::wstring(windows) + L"\\system32\\"));
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    RunAgain();
    EXPECT_EQ(!messageBoxes.empty() && messageBoxes[0] == warning, elevated);
  }
}

TEST_F(SequenceTest, TheApplicationToRestartIsTheFileNamedZefroExeWithoutNew) {
  const std::pair<Lines, std::wstring> cases[] = {
      {{L"C:\\S\\viewer.dll", L"C:\\S\\zefro.exe.new"}, L"zefro.exe"},
      {{L"C:\\S\\ZEFRO.EXE.NEW"}, L"ZEFRO.EXE"},
      {{L"C:\\S\\Zefro64.exe"}, L""},
      {{L"C:\\zefro.exe.dir\\a.dll"}, L""},
      {{L"C:\\S\\zefro.exe.config", L"C:\\S\\zefro.exe"}, L"zefro.exe"},
      {{L"C:\\S\\zefro.exe.config"}, L""},
      {{}, L""},
  };
  for (const auto& [sources, expected] : cases) {
    InstallList installs;
    for (const std::wstring& source : sources) installs.push_back({source, L"C:\\App\\x"});
    EXPECT_EQ(ApplicationToRestart(installs), expected);
  }
}

TEST_F(SequenceTest, TheTaskbarButtonShowsTheWaitThenTheFilesDoneThenHowTheRunEnded) {
  Stage(L"a.dll", "a");
  Stage(L"update.exe", "new updater");
  Stage(L"zefro.exe", "z");
  Manifest("[LocalFiles]\na.dll\nupdate.exe\nzefro.exe\n[end]\n");
  Run();
  ASSERT_TRUE(ClosesItself()) << "Zefro was started";
  // Each file moves it twice, once when its new version is prepared and once at its swap.
  EXPECT_EQ(taskbar, (Lines{L"waiting", L"1/4", L"2/4", L"3/4", L"4/4", L"no progress"})) << "a run that ended well";

  // A run that ends with an error: the release names zefro.exe.new, so zefro.exe is not there to
  // be started.
  taskbar.clear();
  Stage(L"zefro.exe.new", "z");
  Manifest("[LocalFiles]\nzefro.exe.new\n[end]\n");
  ::DeleteFileW((app + L"zefro.exe").c_str());
  RunAgain();
  ASSERT_EQ(messageBoxes, Lines{L"N'existe pas : " + app + L"zefro.exe"});
  EXPECT_EQ(taskbar, (Lines{L"waiting", L"1/2", L"2/2", L"failed"}));

  // A run that fails before it waits.
  taskbar.clear();
  RegistryStore().DeleteKey(L"\\Updates");
  RunAgain();
  EXPECT_EQ(taskbar, Lines{L"failed"});
}

// The shell's own dispatch, for real: Wine's desktop has it. What it answers decides whether the
// updater may start Zefro itself, so it must report a start exactly when the program started.
TEST(LaunchChoice, TheDesktopShellStartsTheProgramAndSaysSo) {
  fixtures::TempDir temp;
  const std::wstring program = temp / L"zefro.exe";
  ASSERT_TRUE(::CopyFileW(fixtures::HostPath(FAKEZEFRO_EXE).c_str(), program.c_str(), FALSE));
  const platform::ShellLaunchResult result = platform::LaunchThroughDesktopShell(program, temp.Path());
  EXPECT_EQ(result.outcome, platform::ShellLaunchResult::Started) << std::hex << result.error;
  const DWORD start = ::GetTickCount();
  while (!fixtures::Exists(program + L".starts.txt") && ::GetTickCount() - start < 10000) ::Sleep(100);
  EXPECT_EQ(fixtures::Exists(program + L".starts.txt"), result.outcome == platform::ShellLaunchResult::Started);
}

// One updater at a time installs into a folder: a second one changes nothing, shows no box, leaves
// LastRun to the run in progress and closes by itself, even when it would also have been refused
// for its folder; the lock of an updater that was killed is free.
TEST_F(SequenceTest, OneUpdaterAtATimeInstallsIntoAFolder) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n");
  // Named after the folder itself: another spelling of it gives the same lock.
  const std::optional<FileIdentity> folder = IdentityOf(platform::UpperLocale(app) + L".\\");
  ASSERT_TRUE(folder);
  const std::wstring name = zefro::InstallationLockName(folder->volume, folder->index);
  const std::wstring elsewhere = temp / L"Elsewhere\\";
  ::CreateDirectoryW(elsewhere.c_str(), nullptr);
  struct Case { const char* name; bool killed; bool refusedForItsFolder; };
  const Case cases[] = {
      {"the other updater is running", false, false},
      {"the other updater is running, and this one elevated in another folder", false, true},
      {"the other updater was killed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.isElevated = [&] { return c.refusedForItsFolder; };
    services.updaterFile = (c.refusedForItsFolder ? elsewhere : app) + L"update.exe";
    LastRun earlier;
    earlier.result = zefro::LastRunResult::Incomplete;
    earlier.message = L"the run in progress";
    ASSERT_EQ(WriteLastRun(Engine().Settings(), earlier), ERROR_SUCCESS);
    platform::UniqueHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    platform::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // A mutex is its owning thread's: the other updater is another thread.
    std::thread other([&] {
      platform::UniqueHandle lock(::CreateMutexW(nullptr, TRUE, name.c_str()));
      ::SetEvent(taken.Get());
      if (!c.killed) ::WaitForSingleObject(done.Get(), INFINITE);
    });  // a thread that ends without releasing the mutex abandons it
    ::WaitForSingleObject(taken.Get(), INFINITE);
    if (c.killed) other.join();
    launches.clear();
    RunAgain();
    ::SetEvent(done.Get());
    if (other.joinable()) other.join();
    const Lines log = LogLines();
    std::wstring lastMessage;
    ASSERT_TRUE(RegistryStore().ReadText(zefro::kLastRunKey, zefro::kMessageValue, lastMessage));
    EXPECT_TRUE(messageBoxes.empty());
    EXPECT_TRUE(ClosesItself());
    if (c.killed) {
      EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
      EXPECT_EQ(launches.size(), 1u);
      EXPECT_EQ(lastMessage, L"");
      continue;
    }
    const std::wstring line = L"Une autre mise à jour de Zefro est en cours : rien n'a été changé.";
    EXPECT_EQ(log, (Lines{L"Chemin de destination: [" + app + L"]", line, L"Fichiers copiés : 0", L"Terminé ....",
                          L""}));
    EXPECT_EQ(reporter.status, line);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "old viewer");
    EXPECT_EQ(lastMessage, L"the run in progress");
  }
  // Released at the run's end: the next run takes it.
  WriteBytes(app + L"viewer.dll", "old viewer");
  RunAgain();
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
}

// A box between the wait and the first change (the 64-bit warning, a refused size) can stay open
// for a long time: a Zefro started meanwhile is waited for before anything changes, and a close
// request until then still stops the run.
TEST_F(SequenceTest, AZefroStartedWhileABoxIsOpenIsWaitedForBeforeTheFirstChange) {
  struct Case { const char* name; std::function<void()> arrange; int notUpdated; };
  const Case cases[] = {
      {"the 64-bit warning",
       [&] { RegistryStore().Write(L"\\Updates", L"zefro64_exepath", TVariant::OfText(L"")); }, 0},
      {"a staged file of another size", [&] { Stage(L"other.dll", "abc"); Stage(L"other.dll", "abcd", false); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage(L"viewer.dll", "new viewer");
    WriteBytes(app + L"viewer.dll", "old viewer");
    registry.SetText(L"\\Updates", L"zefro64_exepath", app64);
    c.arrange();
    Manifest("[LocalFiles]\nviewer.dll\nother.dll\n[end]\n");
    platform::UniqueHandle marker;
    pauses.clear();
    services.pause = [&](DWORD ms) {
      pauses.push_back(ms);
      marker.Reset();  // Zefro exits at the first pause after it was seen
    };
    NewEngine();
    reporter.onMessage = [&](const std::wstring&) { marker = HoldMarker(L"zefro.exe"); };
    Engine().Run(UpdateSequence);
    const Lines log = LogLines();
    const auto at = [&](const std::wstring& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    const auto seen = at(L"En cours d'execution : " + app + L"zefro.exe");
    ASSERT_LT(seen, static_cast<std::ptrdiff_t>(log.size())) << "the look after the box found Zefro";
    EXPECT_LT(seen, at(L"Renomme : " + app + L"viewer.dll en " + app + L"viewer.dll.old"));
    EXPECT_EQ(pauses, (std::vector<DWORD>{2000, 2000, 5000, 2000, 2000, 2000, 5000}));
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
    EXPECT_EQ(Engine().filesNotUpdated, c.notUpdated) << "a refused size counts";
    const auto call = [&](const std::wstring& text) {
      return std::find(reporter.calls.begin(), reporter.calls.end(), text) - reporter.calls.begin();
    };
    EXPECT_LT(call(L"log En cours d'execution : " + app + L"zefro.exe"), call(L"cancel refused"));
  }
}

// A Zefro started while the new versions are prepared is waited for before the first change, and
// what it changed meanwhile is read again: a file it rewrote that was at the release's version, and
// a listed file it created, are replaced with their previous version kept.
TEST_F(SequenceTest, AZefroStartedWhileTheNewVersionsArePreparedIsWaitedForAndWhatItChangedIsReadAgain) {
  Stage(L"settings.dat", "release settings");
  WriteBytes(app + L"settings.dat", "release settings");
  Stage(L"fresh.dll", "new fresh");
  Stage(L"viewer.dll", "new viewer");
  WriteBytes(app + L"viewer.dll", "old viewer");
  Manifest("[LocalFiles]\nsettings.dat\nfresh.dll\nviewer.dll\n[end]\n");
  platform::UniqueHandle marker;
  bool zefroCameBack = false;
  services.pause = [&](DWORD) { marker.Reset(); };  // Zefro exits at the first pause after it was seen
  // Zefro starts while the last new version is prepared, after the two others were looked at.
  SetFileCopierForTesting([&](const std::wstring& from, HANDLE to) {
    if (!zefroCameBack && platform::ExtractFileName(from) == L"viewer.dll") {
      zefroCameBack = true;
      marker = HoldMarker(L"zefro.exe");
      WriteBytes(app + L"settings.dat", "settings zefro wrote");
      WriteBytes(app + L"fresh.dll", "fresh zefro made");
    }
    return CopyStagedFileInto(from, to);
  });
  NewEngine();
  Engine().Run(UpdateSequence);
  SetFileCopierForTesting(nullptr);
  ASSERT_TRUE(zefroCameBack);
  const Lines log = LogLines();
  const auto at = [&](const std::wstring& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  const auto seen = at(L"En cours d'execution : " + app + L"zefro.exe");
  ASSERT_LT(seen, static_cast<std::ptrdiff_t>(log.size())) << "the last look found Zefro";
  EXPECT_LT(seen, at(L"Renomme : " + app + L"settings.dat en " + app + L"settings.dat.old"));
  EXPECT_FALSE(Logged(L"Déjà à jour : " + app + L"settings.dat"));
  EXPECT_EQ(ReadBytes(app + L"settings.dat"), "release settings");
  EXPECT_EQ(ReadBytes(app + L"settings.dat.old"), "settings zefro wrote");
  EXPECT_EQ(ReadBytes(app + L"fresh.dll"), "new fresh");
  EXPECT_EQ(ReadBytes(app + L"fresh.dll.old"), "fresh zefro made");
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
  EXPECT_EQ(ReadBytes(app + L"viewer.dll.old"), "old viewer");
  EXPECT_EQ(Engine().filesNotUpdated, 0);
  for (const wchar_t* name : {L"settings.dat", L"fresh.dll", L"viewer.dll"})
    EXPECT_FALSE(fixtures::Exists(app + name + L".update-tmp")) << "no prepared copy is left";
}

// Zefro runs the same release again after an incomplete update: nothing already installed loses
// its backup, in either run, even for a file listed in both sections.
TEST_F(SequenceTest, TheSameReleaseRunTwiceKeepsEveryBackupAtTheVersionBeforeIt) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"viewer.dll.old", "older viewer");
  WriteBytes(app + L"zefro.exe", "old zefro");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n[ExtraLocalFiles]\nviewer.dll\n[end]\n");
  Run();
  EXPECT_TRUE(Logged(L"Déjà à jour : " + app + L"viewer.dll")) << "its second listing";
  EXPECT_TRUE(Logged(L"Fichiers copiés : 2"));
  RunAgain();
  for (const wchar_t* name : {L"viewer.dll", L"zefro.exe"}) EXPECT_TRUE(Logged(L"Déjà à jour : " + app + name));
  EXPECT_TRUE(Logged(L"Fichiers copiés : 0"));
  EXPECT_FALSE(Logged(L"Fichiers non mis à jour : 0"));
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
  EXPECT_EQ(ReadBytes(app + L"viewer.dll.old"), "old viewer");
  EXPECT_EQ(ReadBytes(app + L"zefro.exe.old"), "old zefro");
  EXPECT_EQ(launches.size(), 2u) << "each run restarts Zefro";
  EXPECT_TRUE(ClosesItself());
}

// A signed updater that finds the manifest unsigned reads none of its sections: it installs and
// deletes nothing, says why in one box and log line, and ends as a run with nothing to install
// does, on an error and with its window open.
TEST_F(SequenceTest, AManifestNotSignedByTheUpdatersPublisherInstallsAndDeletesNothing) {
  services.updaterFile = fixtures::HostPath((std::string(SIGNED_DIR) + "/zefro-a.exe").c_str());
  services.isElevated = [] { return false; };  // the signed program stands in for an updater living elsewhere
  Stage(L"viewer.dll", "new");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "cur");
  WriteBytes(app + L"zefro.exe", "cur zefro");
  WriteBytes(app + L"old.dll", "old");
  Manifest("[LocalFiles]\r\nviewer.dll\r\nzefro.exe\r\n[end]\r\n[DeleteLocalFiles]\r\nold.dll\r\n[end]\r\n");
  Run();
  const std::wstring refusal =
      L"Le manifeste de la mise à jour n'est pas signé par l'éditeur du programme de mise à jour : " + stage +
      L"current_release.txt";
  EXPECT_EQ(messageBoxes, (Lines{refusal, L"N'existe pas : " + app}));
  EXPECT_TRUE(InOrder(LogLines(), {refusal, L"Echanges fichiers terminé", L"Pas de fichier à effacer !",
                                   L"Effacement fichiers terminé", L"N'existe pas : " + app}));
  EXPECT_FALSE(Logged(L"Début de section ->[LocalFiles]"));
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "cur");
  EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "cur zefro");
  EXPECT_TRUE(fixtures::Exists(app + L"old.dll"));
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(MayClose());
  EXPECT_FALSE(ClosesItself());
  EXPECT_EQ(reporter.status, ErrorStatusText(L"N'existe pas : " + app));
  // Zefro reads why nothing was installed before what it left behind.
  std::wstring lastMessage;
  ASSERT_TRUE(RegistryStore().ReadText(zefro::kLastRunKey, zefro::kMessageValue, lastMessage));
  EXPECT_EQ(lastMessage, refusal + L"\r\n\r\nN'existe pas : " + app);
  int64_t reason = -1;
  ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kReasonValue, reason));
  EXPECT_EQ(reason, static_cast<int>(zefro::LastRunReason::ManifestNotSigned)) << "the refusal, not the missing target";
}

// A close request, or the session's end, while thousands of copies are flushed is seen within one
// file's flush: the run stops before the first change.
TEST_F(SequenceTest, AStopRequestWhileTheCopiesAreFlushedStopsTheRunBeforeAnyChange) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"zefro.exe", "old zefro");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n");
  bool stopRequested = false;
  int flushes = 0;
  services.stopRequested = [&] { return stopRequested; };
  SetFlushForTesting([&](HANDLE file) {
    ++flushes;
    stopRequested = true;  // asked while the first copy is written through
    return ::FlushFileBuffers(file);
  });
  Run();
  SetFlushForTesting(nullptr);
  EXPECT_EQ(flushes, 1) << "the second copy is not flushed";
  const Lines log = LogLines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Lines(log.end() - 4, log.end()), (Lines{L"Stoppé !", L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "old viewer");
  EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "old zefro");
  for (const wchar_t* name : {L"viewer.dll", L"zefro.exe"}) {
    EXPECT_FALSE(fixtures::Exists(app + name + std::wstring(L".old")));
    EXPECT_FALSE(fixtures::Exists(app + name + std::wstring(L".update-tmp")));
  }
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(messageBoxes.empty());
}

// Zefro tells how a run ended from LastRun's Reason, never from the texts of the boxes: each way a
// real run ends leaves the number of its kind (the reference's table). The kinds that only a signed
// updater or a run on Windows can show have their rows where those runs are tested.
TEST_F(SequenceTest, EachWayARunEndsLeavesTheNumberOfItsReasonForZefro) {
  using Reason = zefro::LastRunReason;
  const RunServices base = services;
  using Keep = std::shared_ptr<void>;
  struct Case {
    const char* name;
    std::function<Keep()> arrange;  // what it returns is kept until the run has ended
    zefro::LastRunResult result;
    Reason reason;
    int number;  // as the reference gives it
    bool stagedViewerGoneAfterReading = false;
  };
  const Case cases[] = {
      {"complete", [] { return Keep(); }, zefro::LastRunResult::Complete, Reason::None, 0},
      {"ExecPath missing",
       [] { RegistryStore().DeleteKey(L"\\Updates"); return Keep(); },
       zefro::LastRunResult::Error, Reason::RegistryFolderMissing, 1},
      {"elevated, ExecPath not the updater's own folder",
       [&] {
         services.isElevated = [] { return true; };
         services.updaterFile = temp / L"Elsewhere\\update.exe";
         WriteBytes(services.updaterFile, "the updater");
         return Keep();
       },
       zefro::LastRunResult::Error, Reason::ElevatedFolderRefused, 2},
      {"the running marker's name held by a mutex",
       [&] {
         HANDLE mutex = ::CreateMutexW(nullptr, FALSE, zefro::RunningMarkerName(app + L"zefro.exe").c_str());
         return Keep(mutex, ::CloseHandle);
       },
       zefro::LastRunResult::Error, Reason::RunningMarkerUnusable, 3},
      {"the manifest missing",
       [&] { ::DeleteFileW((stage + L"current_release.txt").c_str()); return Keep(); },
       zefro::LastRunResult::Error, Reason::ManifestUnreadable, 4},
      {"no zefro.exe in the release",
       [&] { Manifest("[LocalFiles]\nviewer.dll\n[end]\n"); return Keep(); },
       zefro::LastRunResult::Error, Reason::ZefroNotFound, 10},
      {"zefro.exe not started", [&] { launchResult = 2; return Keep(); },
       zefro::LastRunResult::Error, Reason::ZefroNotStarted, 11},
      {"Zefro left to the user",
       [&] {
         services.launch = [](const std::wstring&, const std::wstring&) { return LaunchResult::LeftToTheUser(); };
         return Keep();
       },
       zefro::LastRunResult::Error, Reason::ZefroLeftToTheUser, 12},
      {"an installed file held all along, and Continue",
       [&] { return Keep(std::make_shared<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, app + L"viewer.dll", 8000)); },
       zefro::LastRunResult::Incomplete, Reason::FileInUse, 20},
      {"a staged size not the recorded one",
       [] {
         RegistryStore().Write(zefro::kFilesKey, L"viewer.dll", TVariant::OfInt(vt::Int64, 3));
         return Keep();
       },
       zefro::LastRunResult::Incomplete, Reason::SizeRefused, 21},
      {"not elevated, a staged file gone after the manifest was read",
       [&] {
         services.isElevated = [] { return false; };
         return Keep();
       },
       zefro::LastRunResult::Incomplete, Reason::StagedFileMissing, 22, true},
      // Elevated, the staged file is held from its size check on, and copied through that handle.
      {"elevated, a staged file deleted after the manifest was read: installed as it was checked",
       [&] {
         services.isElevated = [] { return true; };
         return Keep();
       },
       zefro::LastRunResult::Complete, Reason::None, 0, true},
      {"a full disk",
       [] {
         SetFileCopierForTesting([](const std::wstring& from, HANDLE to) {
           return platform::ExtractFileName(from) == L"viewer.dll" ? DWORD{ERROR_DISK_FULL} : CopyStagedFileInto(from, to);
         });
         return Keep();
       },
       zefro::LastRunResult::Incomplete, Reason::FileNotReplaced, 25},
      {"the new zefro.exe not put in place (a full disk): the installed one is restarted",
       [] {
         SetFileCopierForTesting([](const std::wstring& from, HANDLE to) {
           return platform::ExtractFileName(from) == L"zefro.exe" ? DWORD{ERROR_DISK_FULL} : CopyStagedFileInto(from, to);
         });
         return Keep();
       },
       zefro::LastRunResult::Incomplete, Reason::FileNotReplaced, 25},
      {"the release's zefro.exe of the wrong size: the installed one is restarted",
       [] {
         RegistryStore().Write(zefro::kFilesKey, L"zefro.exe", TVariant::OfInt(vt::Int64, 3));
         return Keep();
       },
       zefro::LastRunResult::Incomplete, Reason::ZefroRefusedInstalledRestarted, 28},
      {"the release's zefro.exe missing from the staging folder: the installed one is restarted",
       [&] { ::DeleteFileW((stage + L"zefro.exe").c_str()); return Keep(); },
       zefro::LastRunResult::Incomplete, Reason::ZefroRefusedInstalledRestarted, 28},
      // The size's box leads what follows it; a missing zefro.exe shows none, so the error leads.
      {"the release's zefro.exe of the wrong size, and the installed one not started",
       [&] {
         RegistryStore().Write(zefro::kFilesKey, L"zefro.exe", TVariant::OfInt(vt::Int64, 3));
         launchResult = 2;
         return Keep();
       },
       zefro::LastRunResult::Error, Reason::ZefroRefusedInstalledRestarted, 28},
      {"the release's zefro.exe missing, and the installed one not started",
       [&] {
         ::DeleteFileW((stage + L"zefro.exe").c_str());
         launchResult = 2;
         return Keep();
       },
       zefro::LastRunResult::Error, Reason::ZefroNotStarted, 11},
      {"a file listed for deletion made a link by another program",
       [&] {
         const std::optional<FileIdentity> listed = IdentityOf(app + L"obsolete.dll");
         SetHandleFactsQueryForTesting([listed](const std::wstring&, HANDLE file, std::optional<HandleFacts> system) {
           if (system && listed && IdentityOf(file) == listed) system->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
           return system;
         });
         return Keep(nullptr, [](void*) { SetHandleFactsQueryForTesting(nullptr); });
       },
       zefro::LastRunResult::Incomplete, Reason::FileNotWhereNamed, 27},
      {"a file listed for deletion held all along, and Continue",
       [&] { return Keep(std::make_shared<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, app + L"obsolete.dll", 8000)); },
       zefro::LastRunResult::Incomplete, Reason::DeletionFailed, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from the same release over the same installation.
    services = base;
    launchResult = 42;
    launches.clear();
    registry.SetText(L"\\Updates", L"ExecPath", app);
    registry.SetText(L"\\Updates", L"FilesPath", stage);
    registry.SetText(L"\\Updates", L"zefro64_exepath", app64);
    Stage(L"viewer.dll", "new viewer");
    Stage(L"zefro.exe", "new zefro");
    WriteBytes(app + L"viewer.dll", "old viewer");
    WriteBytes(app + L"zefro.exe", "zefro");
    WriteBytes(app + L"obsolete.dll", "obsolete");
    Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
    const Keep kept = c.arrange();
    NewEngine();
    reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
    if (c.stagedViewerGoneAfterReading) {
      reporter.onLogLine = [&](const std::wstring& line) {
        if (line == L"Destination : " + app + L"viewer.dll") ::DeleteFileW((stage + L"viewer.dll").c_str());
      };
    }
    Engine().Run(UpdateSequence);
    SetFileCopierForTesting(nullptr);
    int64_t result = -1, reason = -1;
    ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kResultValue, result));
    ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kReasonValue, reason));
    EXPECT_EQ(result, static_cast<int>(c.result));
    EXPECT_EQ(reason, c.number);
    EXPECT_EQ(static_cast<int>(c.reason), c.number) << "the number never changes";
    if (c.result == zefro::LastRunResult::Incomplete) {
      EXPECT_EQ(launches, Lines{app + L"zefro.exe|" + app}) << "every file is whole: Zefro is restarted";
    }
  }
}

// Elevated, the run is anchored on the image that the system started (QueryFullProcessImageNameW),
// never on a name opened again. Under Wine that call answers the program's DOS path, as
// GetModuleFileNameW does; its seam stands for what Wine cannot make. Each row names the attack.
TEST_F(SequenceTest, AnElevatedUpdaterIsAnchoredOnTheImageThatRuns) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n");
  const std::wstring other = temp / L"Protected\\";
  ::CreateDirectoryW(other.c_str(), nullptr);
  const std::wstring installation = L"\\\\?\\" + app.substr(0, app.size() - 1);
  bool folderLeadsElsewhere = false;
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (!folderLeadsElsewhere || !system || platform::UpperLocale(*system) != platform::UpperLocale(installation))
      return system;
    return L"\\\\?\\" + other.substr(0, other.size() - 1);
  });
  struct Case {
    const char* attack;
    std::optional<std::wstring> image;  // what the system names the image
    bool folderLeadsElsewhere;          // the image's folder, held, has another final path
    bool installs;
  };
  const Case cases[] = {
      {"none: the updater started from the installation folder", app + L"update.exe", false, true},
      {"a link re-pointed after the image was loaded, ExecPath naming the folder it points to now",
       other + L"update.exe", false, false},
      {"the image's folder re-pointed to another folder since the image was mapped", app + L"update.exe", true, false},
      {"no name for the image at all", std::nullopt, false, false},
      {"an image on a share", std::wstring(L"\\\\server\\share\\update.exe"), false, false},
  };
  const std::wstring refusal =
      L"Lancé en administrateur, le programme de mise à jour n'installe que dans son propre dossier : " + app;
  services.updaterFile.clear();  // the running image's own name decides
  services.isElevated = [] { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    WriteBytes(app + L"viewer.dll", "old viewer");
    WriteBytes(app + L"zefro.exe", "zefro");
    for (const wchar_t* left : {L"viewer.dll.old", L"zefro.exe.old"}) ::DeleteFileW((app + left).c_str());
    SetImageNameQueryForTesting([&](std::optional<std::wstring>) { return c.image; });
    folderLeadsElsewhere = c.folderLeadsElsewhere;
    launches.clear();
    RunAgain();
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), c.installs ? "new viewer" : "old viewer");
    EXPECT_EQ(Logged(refusal), !c.installs);
    EXPECT_EQ(launches.size(), c.installs ? 1u : 0u);
    EXPECT_FALSE(fixtures::Exists(other + L"viewer.dll"));
  }
  SetImageNameQueryForTesting(nullptr);
  SetFinalPathQueryForTesting(nullptr);
}

// Elevated, without an anchored folder the run writes no log file at all: not by the name it was
// started by, and never into the user's temporary folder. LastRun names no log then.
TEST_F(SequenceTest, AnElevatedUpdaterWithoutItsFolderWritesNoLogFile) {
  Manifest("[LocalFiles]\n[end]\n");
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  // A name of its own: other tests that run beside it may leave their log in the same folder.
  const std::wstring logName = L"no-fallback-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64()) + L".log";
  const std::wstring inUserTemp = std::wstring(temp) + logName;
  // Its folder anchored but refusing the log: an elevated run writes none rather than go to the
  // user's temporary folder, which a run that is not elevated falls back on.
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated, the log's folder refused" : "not elevated, the log's folder refused");
    RunServices kept = services;
    services.isElevated = [elevated] { return elevated; };
    services.logFolder = app + L"Missing\\";
    services.logFallbackFolder.clear();
    services.logFileName = logName;
    RunAgain();
    services = kept;
    EXPECT_EQ(fixtures::Exists(inUserTemp), !elevated);
    ::DeleteFileW(inUserTemp.c_str());
  }
  services.logFolder.clear();
  services.updaterFile.clear();
  services.isElevated = [] { return true; };
  SetImageNameQueryForTesting([](std::optional<std::wstring>) { return std::optional<std::wstring>(); });
  RunAgain();
  SetImageNameQueryForTesting(nullptr);
  EXPECT_TRUE(Engine().LogFilePath().empty());
  EXPECT_FALSE(Logged(L"Journal écrit dans : " + Engine().LogFilePath()));
  wchar_t userTemp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, userTemp);
  EXPECT_FALSE(fixtures::Exists(std::wstring(userTemp) + L"test.log"));
  std::wstring lastLog = L"unread";
  ASSERT_TRUE(RegistryStore().ReadText(zefro::kLastRunKey, zefro::kLogFileValue, lastLog));
  EXPECT_EQ(lastLog, L"");
}

// For real: elevated, an installation folder in the Windows folder is refused, even when the
// updater runs from it.
TEST_F(SequenceTest, AnElevatedUpdaterNeverInstallsIntoTheWindowsFolder) {
  wchar_t windows[MAX_PATH + 1] = {};
  ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
  // The i686 and x86_64 runs share the prefix, and Wine gives process ids again: the time makes the
  // name of each run's folder its own.
  const std::wstring inWindows = std::wstring(windows) + L"\\ZefroTest" + std::to_wstring(::GetCurrentProcessId()) +
                                 L"-" + std::to_wstring(::GetTickCount64()) + L"\\";
  ASSERT_TRUE(::CreateDirectoryW(inWindows.c_str(), nullptr));
  WriteBytes(inWindows + L"update.exe", "the updater");
  WriteBytes(inWindows + L"zefro.exe", "zefro");
  Stage(L"zefro.exe", "new zefro");
  Manifest("[LocalFiles]\nzefro.exe\n[end]\n");
  registry.SetText(L"\\Updates", L"ExecPath", inWindows);
  const std::wstring refusal =
      L"Lancé en administrateur, le programme de mise à jour n'installe que dans son propre dossier : " + inWindows;
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    services.updaterFile = inWindows + L"update.exe";
    launches.clear();
    RunAgain();
    EXPECT_EQ(Logged(refusal), elevated);
    EXPECT_EQ(ReadBytes(inWindows + L"zefro.exe"), elevated ? "zefro" : "new zefro");
  }
  NewEngine();
  fixtures::RemoveTree(inWindows);
}

// Elevated, a folder on a deletion's way that was missing when the deletions were read was never
// held: one made since (by another program, perhaps as a junction to a protected folder) holds
// nothing of the run's. The folders that existed are held until the last deletion.
TEST_F(SequenceTest, AnElevatedUpdaterDeletesNothingBelowAFolderMadeAfterTheDeletionsWereRead) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  WriteBytes(app + L"zefro.exe", "zefro");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n[DeleteLocalFiles]\nLate\\old.dll\nKept\\old.dll\n[end]\n");
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    fixtures::RemoveTree(app + L"Late");
    WriteBytes(app + L"Kept\\old.dll", "old");
    std::optional<bool> keptRenamable;
    SetFileCopierForTesting([&](const std::wstring& source, HANDLE into) -> DWORD {
      // Made while the new versions are prepared, after the deletions were first read.
      if (!fixtures::Exists(app + L"Late\\old.dll")) WriteBytes(app + L"Late\\old.dll", "someone else's");
      if (!keptRenamable) {
        keptRenamable = ::MoveFileW((app + L"Kept").c_str(), (app + L"Kept-aside").c_str()) != FALSE;
        if (*keptRenamable) ::MoveFileW((app + L"Kept-aside").c_str(), (app + L"Kept").c_str());
      }
      return CopyStagedBytes(source, into);
    });
    RunAgain();
    SetFileCopierForTesting(nullptr);
    EXPECT_EQ(fixtures::Exists(app + L"Late\\old.dll"), elevated);
    EXPECT_FALSE(fixtures::Exists(app + L"Kept\\old.dll"));
    EXPECT_EQ(keptRenamable, std::optional<bool>(!elevated)) << "held from the reading of the deletions";
    EXPECT_EQ(launches.size(), 1u);
    launches.clear();
    for (const wchar_t* left : {L"viewer.dll.old", L"zefro.exe.old"}) ::DeleteFileW((app + left).c_str());
    WriteBytes(app + L"zefro.exe", "zefro");
  }
}

// Elevated, the staging folder is read with the user's own rights: a file there that the user
// could not read is not read, whatever leads to it. Under Wine the restricted token is made and
// impersonated, but Wine enforces no access rights: the seam refuses an open as those rights
// would. Each row names the attack. A file listed for deletion is an installed one, of which
// nothing is read: none is ever opened with those rights.
TEST_F(SequenceTest, AnElevatedUpdaterReadsTheStagingFolderWithTheUsersRights) {
  Stage(L"viewer.dll", "new viewer");
  Stage(L"zefro.exe", "new zefro");
  Manifest("[LocalFiles]\nviewer.dll\nzefro.exe\n[end]\n[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
  struct Case {
    const char* attack;
    bool elevated;
    std::wstring refused;  // the name the user's rights do not reach; empty: none
    bool viewerInstalled, zefroInstalled, obsoleteDeleted;
  };
  const Case cases[] = {
      {"none", true, L"", true, true, true},
      {"a mount point in the staging folder, at a staged file's name, to a file only administrators read",
       true, stage + L"viewer.dll", false, true, true},
      {"a FilesPath that names another user's folder (the manifest cannot be read)", true,
       stage + L"current_release.txt", false, false, false},
      // Were it opened with the user's rights, the deletion would be skipped as a missing file and the
      // run end complete, the obsolete file kept at the user's choosing.
      {"a user's program holding alone an installed file listed for deletion", true, app + L"obsolete.dll", true,
       true, true},
      {"not elevated: the user's own rights are the run's", false, stage + L"viewer.dll", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    WriteBytes(app + L"viewer.dll", "old viewer");
    WriteBytes(app + L"zefro.exe", "zefro");
    WriteBytes(app + L"obsolete.dll", "obsolete");
    for (const wchar_t* left : {L"viewer.dll.old", L"zefro.exe.old"}) ::DeleteFileW((app + left).c_str());
    services.isElevated = [&] { return c.elevated; };
    std::vector<std::wstring> asked;
    SetUsersRightsRefusalForTesting([&](const std::wstring& path) {
      asked.push_back(path);
      return platform::UpperLocale(path) == platform::UpperLocale(c.refused) ? DWORD{ERROR_ACCESS_DENIED} : DWORD{0};
    });
    launches.clear();
    RunAgain();
    SetUsersRightsRefusalForTesting(nullptr);
    EXPECT_EQ(ReadBytes(app + L"viewer.dll"), c.viewerInstalled ? "new viewer" : "old viewer");
    EXPECT_EQ(ReadBytes(app + L"zefro.exe"), c.zefroInstalled ? "new zefro" : "zefro");
    EXPECT_EQ(fixtures::Exists(app + L"obsolete.dll"), !c.obsoleteDeleted);
    EXPECT_EQ(Logged(L"Effacé : " + app + L"obsolete.dll"), c.obsoleteDeleted);
    EXPECT_FALSE(fixtures::Exists(app + L"viewer.dll.update-tmp"));
    EXPECT_EQ(asked.empty(), !c.elevated) << "every staged open is made with the user's rights, elevated";
    for (const std::wstring& path : asked) {
      EXPECT_EQ(platform::UpperLocale(path).rfind(platform::UpperLocale(stage), 0), 0u)
          << "opened with the user's rights outside the staging folder: " << platform::WideToUtf8(path);
    }
    // As a staged file that is missing: its line, and the rest of the release installed.
    if (!c.refused.empty()) {
      const bool staged = platform::UpperLocale(c.refused).rfind(platform::UpperLocale(stage), 0) == 0;
      EXPECT_EQ(Logged(L"Erreur fichier non trouvé ->" + c.refused), c.elevated && staged && c.zefroInstalled);
    }
  }
}
