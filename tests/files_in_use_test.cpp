// The look for files in use before the first change: which files count as in use, the box that
// names them, and what each answer does to a whole run.
#include "fixtures.h"

#include "config/zefro_names.h"
#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "engine/sequence.h"
#include "platform/handles.h"

#include <algorithm>
#include <memory>
#include <thread>

using fixtures::Exists;
using fixtures::InOrder;
using fixtures::ReadBytes;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

std::wstring Reason(DWORD error) { return L"Raison : " + platform::SystemErrorText(error); }

// Whether the system takes the deletion mark that ignores the read-only attribute, asked of a file
// with no flag set (which changes nothing).
bool SystemTakesTheReadOnlyFlag(const std::wstring& path) {
  platform::UniqueHandle file(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
  const DWORD none = 0;
  return file.IsValid() && ::SetFileInformationByHandle(file.Get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                                                        const_cast<DWORD*>(&none), sizeof none);
}

bool Contains(const Lines& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Opened for deletion with every sharing: only a holder that refuses deletion sharing for longer
// than the waits, or a loaded program where that counts, makes a file in use. The look changes
// nothing, the deletion mark of its probe included.
TEST(FilesInUse, OnlyFilesThatOtherProgramsKeepHoldingAreInUse) {
  fixtures::TempDir temp;
  const std::wstring dll = temp / L"plugin.dll";
  ASSERT_TRUE(::CopyFileW(fixtures::HostPath(SATELLITE_PARTIAL).c_str(), dll.c_str(), FALSE));
  const std::wstring data = temp / L"data.dat";
  WriteBytes(data, "data");
  struct Case {
    const char* name;
    std::wstring path;
    bool loadedProgramCounts;
    std::function<std::unique_ptr<fixtures::HelperProcess>()> hold;
    DWORD error;  // 0: not in use
  };
  auto helper = [](fixtures::Helper how, const std::wstring& path) {
    return [how, path] {
      auto process = std::make_unique<fixtures::HelperProcess>(how, path, 30000);
      EXPECT_TRUE(process->Ready());
      return process;
    };
  };
  auto nobody = [] { return std::unique_ptr<fixtures::HelperProcess>(); };
  const Case cases[] = {
      {"a file nobody holds", data, true, nobody, 0},
      {"a file that is not there", temp / L"missing.dat", true, nobody, 0},
      {"held open without delete sharing", data, false, helper(fixtures::Helper::HoldOpen, data), ERROR_SHARING_VIOLATION},
      {"held with no sharing at all", data, false, helper(fixtures::Helper::HoldAlone, data), ERROR_SHARING_VIOLATION},
      {"a loaded program, where that counts", dll, true, helper(fixtures::Helper::LoadModule, dll), ERROR_ACCESS_DENIED},
      {"a loaded program, to be replaced (moved aside)", dll, false, helper(fixtures::Helper::LoadModule, dll), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<fixtures::HelperProcess> holder = c.hold();
    const std::vector<FileInUse> held = FilesInUse({{temp / L"other.dat", true}, {c.path, c.loadedProgramCounts}});
    if (c.error == 0) {
      EXPECT_TRUE(held.empty());
    } else {
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].index, 1u);
      EXPECT_EQ(held[0].error, c.error);
    }
  }
  EXPECT_EQ(ReadBytes(data), "data");
  EXPECT_TRUE(Exists(dll)) << "the deletion mark of the probe was cleared";
  // Wine cannot remove a name of a loaded DLL: the probe's second name stays until the file's next
  // probe, once nobody has it loaded.
  EXPECT_TRUE(FilesInUse({{dll, true}}).empty());
  WIN32_FIND_DATAW found;
  EXPECT_EQ(::FindFirstFileW((temp / L"*.update-probe").c_str(), &found), INVALID_HANDLE_VALUE) << "no second name is left";
  platform::UniqueModule loaded(::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  EXPECT_TRUE(loaded.IsValid());
}

// A read-only file is told apart by the deletion mark that ignores the attribute, never by clearing
// the attribute (which another name of the file would see). Where the system refuses that mark
// (Windows before 10 1809, non-NTFS volumes, and Wine 8, which answers ERROR_INVALID_PARAMETER),
// a read-only file's use cannot be told: it is neither held nor known to be free.
TEST(FilesInUse, AReadOnlyFileIsToldApartByTheMarkThatIgnoresTheAttribute) {
  fixtures::TempDir temp;
  const std::wstring dll = temp / L"legacy.dll", data = temp / L"readonly.dat";
  ASSERT_TRUE(::CopyFileW(fixtures::HostPath(SATELLITE_PARTIAL).c_str(), dll.c_str(), FALSE));
  WriteBytes(data, "kept");
  for (const std::wstring& path : {dll, data}) ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  const bool flagTaken = SystemTakesTheReadOnlyFlag(data);
  fixtures::HelperProcess host(fixtures::Helper::LoadModule, dll, 30000);
  ASSERT_TRUE(host.Ready());
  std::vector<FileInUse> notKnown;
  const std::vector<FileInUse> held = FilesInUse({{data, true}, {dll, true}}, true, &notKnown);
  if (flagTaken) {
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].index, 1u) << "the loaded one";
    EXPECT_EQ(held[0].error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(notKnown.empty());
  } else {
    EXPECT_TRUE(held.empty());
    ASSERT_EQ(notKnown.size(), 2u);
    EXPECT_EQ(notKnown[0].index, 0u);
    EXPECT_EQ(notKnown[1].index, 1u);
  }
  EXPECT_EQ(ReadBytes(data), "kept");
  for (const std::wstring& path : {dll, data})
    EXPECT_TRUE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) << "the attribute was never cleared";
  WIN32_FIND_DATAW found;
  EXPECT_EQ(::FindFirstFileW((temp / L"*.update-probe").c_str(), &found), INVALID_HANDLE_VALUE) << "no second name is left";
}

// Elevated, a probe marks and names only the file that the run named: one whose handle lies
// elsewhere (a folder on its way made a link, which Wine cannot make: the final-path seam stands for
// it) gets no second name and no mark, and is not known to be free.
TEST(FilesInUse, ElevatedAProbeMarksOnlyAFileThatLiesWhereItIsNamed) {
  fixtures::TempDir temp;
  const std::wstring data = temp / L"data.dat.old", listed = temp / L"obsolete.dll";
  WriteBytes(data, "previous version");
  WriteBytes(listed, "listed for deletion");
  const std::optional<uint64_t> redirected = FileIndexOf(listed);
  ASSERT_TRUE(redirected);
  SetFinalPathQueryForTesting([&](HANDLE file, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (FileIndexOf(file) == redirected) return std::wstring(L"C:\\windows\\system32\\obsolete.dll");
    return system;
  });
  std::vector<std::wstring> marked;
  SetProbeClearingRefusalForTesting([&](const std::wstring& path) {
    marked.push_back(path);
    return DWORD{0};
  });
  std::vector<FileInUse> notKnown;
  std::vector<FileInUse> held;
  {
    const FilesMustLieWhereNamed checked(true);
    held = FilesInUse({{data, true}, {listed, true}}, true, &notKnown);
  }
  SetProbeClearingRefusalForTesting(nullptr);
  SetFinalPathQueryForTesting(nullptr);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(marked, (Lines{data})) << "only the file that lies where named";
  ASSERT_EQ(notKnown.size(), 1u);
  EXPECT_EQ(notKnown[0].index, 1u);
  EXPECT_EQ(ReadBytes(listed), "listed for deletion");
  WIN32_FIND_DATAW found;
  EXPECT_EQ(::FindFirstFileW((temp / L"*.update-probe").c_str(), &found), INVALID_HANDLE_VALUE) << "no second name is left";
}

// A deletion mark that cannot be cleared (a network redirector, a filter driver refuse it) costs no
// file: the second name made before the mark takes the file's name back once the handle is closed.
TEST(FilesInUse, AProbeWhoseMarkCannotBeClearedCostsNoFile) {
  fixtures::TempDir temp;
  const std::wstring data = temp / L"data.dat.old", listed = temp / L"obsolete.dll";
  WriteBytes(data, "previous version");
  WriteBytes(listed, "listed for deletion");
  std::vector<std::wstring> refused;
  SetProbeClearingRefusalForTesting([&](const std::wstring& path) {
    refused.push_back(path);
    return DWORD{ERROR_INVALID_FUNCTION};
  });
  const std::vector<FileInUse> held = FilesInUse({{data, true}, {listed, true}});
  SetProbeClearingRefusalForTesting(nullptr);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(refused, (Lines{data, listed})) << "both were marked";
  EXPECT_EQ(ReadBytes(data), "previous version");
  EXPECT_EQ(ReadBytes(listed), "listed for deletion");
  WIN32_FIND_DATAW found;
  EXPECT_EQ(::FindFirstFileW((temp / L"*.update-probe").c_str(), &found), INVALID_HANDLE_VALUE) << "no second name is left";
}

// The probe's second name must be a name of the probed file. One already there that is (a probe
// could not remove a loaded program's) is used again; a file of that name that is another file is
// not the run's to remove: it is left as it is, and the probed file is not known to be free.
TEST(FilesInUse, AnExistingSecondNameIsUsedOnlyWhenItIsANameOfTheProbedFile) {
  fixtures::TempDir temp;
  const std::wstring backup = temp / L"viewer.dll.old", second = backup + L".update-probe";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool probed;
    std::string secondAfter;  // "<none>" when it is gone
  };
  const Case cases[] = {
      {"another file of that name", [&] { WriteBytes(second, "someone else's"); }, false, "someone else's"},
      {"a name of the probed file", [&] { ASSERT_TRUE(::CreateHardLinkW(second.c_str(), backup.c_str(), nullptr)); },
       true, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(second.c_str());
    WriteBytes(backup, "previous");
    c.arrange();
    std::vector<FileInUse> notKnown;
    EXPECT_TRUE(FilesInUse({{backup, true}}, true, &notKnown).empty());
    if (c.probed) {
      EXPECT_TRUE(notKnown.empty());
    } else {
      ASSERT_EQ(notKnown.size(), 1u);
      EXPECT_EQ(notKnown[0].error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    EXPECT_EQ(ReadBytes(backup), "previous");
    EXPECT_EQ(Exists(second) ? ReadBytes(second) : "<none>", c.secondAfter);
  }
}

// A scanner that opens a file for a moment is waited out, for every held file together.
TEST(FilesInUse, FilesHeldForAMomentAreNotInUse) {
  fixtures::TempDir temp;
  Lines paths;
  for (const wchar_t* name : {L"a.dat", L"b.dat", L"c.dat"}) {
    paths.push_back(temp / name);
    WriteBytes(paths.back(), "x");
  }
  std::vector<platform::UniqueHandle> handles;
  for (const std::wstring& path : paths) {
    handles.emplace_back(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(handles.back().IsValid());
  }
  std::thread scanner([&] {
    ::Sleep(100);
    for (platform::UniqueHandle& handle : handles) handle.Reset();
  });
  const std::vector<FileInUse> held = FilesInUse({{paths[0], true}, {paths[1], false}, {paths[2], true}});
  scanner.join();
  EXPECT_TRUE(held.empty());
}

// The box lists each file with the programs that hold it, or "programme inconnu", and cuts a long
// list after 15 files; the log has them all.
TEST(FilesInUse, TheBoxNamesEachFileWithItsHoldersAndCutsALongList) {
  std::vector<std::pair<std::wstring, Lines>> files;
  files.emplace_back(L"C:\\Zefro\\viewer.dll", Lines{L"Scanner (17)", L"Zefro (4242)"});
  for (int i = 1; i < 17; ++i) files.emplace_back(L"C:\\Zefro\\f" + std::to_wstring(i) + L".dll", Lines{});
  const std::wstring closing =
      L"Fermez ces programmes puis cliquez sur Recommencer. Continuer installe les autres fichiers ; Annuler ne change rien.";
  std::wstring expected = L"Ces fichiers de Zefro sont utilisés par d'autres programmes :\r\n"
                          L"\r\nC:\\Zefro\\viewer.dll : Scanner (17), Zefro (4242)";
  for (int i = 1; i < 15; ++i) expected += L"\r\nC:\\Zefro\\f" + std::to_wstring(i) + L".dll : programme inconnu";
  EXPECT_EQ(FilesInUseBoxText(files), expected + L"\r\n… et 2 autres fichiers\r\n\r\n" + closing);
  files.resize(15);
  EXPECT_EQ(FilesInUseBoxText(files), expected + L"\r\n\r\n" + closing) << "15 files are all shown";
}

namespace {

// A release of three files over an installation whose viewer.dll another program holds, with a
// file to delete; the holders come through the seam that the Restart Manager fills in on Windows.
class FilesInUseRunTest : public fixtures::ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    services.launch = [this](const std::wstring& file, const std::wstring&) {
      launches.push_back(file);
      return LaunchResult(42);
    };
    services.programsHolding = [this](const Lines& files) {
      return files == Lines{viewer} ? Lines{L"Scanner (17)"} : Lines{};
    };
    viewer = app + L"viewer.dll";
    Stage(L"viewer.dll", "new viewer");
    Stage(L"plugin.dll", "new plugin");
    Stage(L"zefro.exe", "new zefro");
    WriteBytes(viewer, "old viewer");
    WriteBytes(viewer + L".old", "older viewer");
    WriteBytes(app + L"plugin.dll", "old plugin");
    WriteBytes(app + L"zefro.exe", "old zefro");
    WriteBytes(app + L"obsolete.dll", "obsolete");
    Manifest("[LocalFiles]\nviewer.dll\nplugin.dll\nzefro.exe\n[end]\n[DeleteLocalFiles]\nobsolete.dll\n[end]\n");
  }
  void Hold() {
    holder = std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, viewer, 60000);
    ASSERT_TRUE(holder->Ready());
  }
  // Every installed file and backup as before the run.
  void ExpectNothingChanged() {
    EXPECT_EQ(ReadBytes(viewer), "old viewer");
    EXPECT_EQ(ReadBytes(viewer + L".old"), "older viewer");
    EXPECT_EQ(ReadBytes(app + L"plugin.dll"), "old plugin");
    EXPECT_FALSE(Exists(app + L"plugin.dll.old"));
    EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "old zefro");
    EXPECT_TRUE(Exists(app + L"obsolete.dll"));
    for (const wchar_t* name : {L"viewer.dll", L"plugin.dll", L"zefro.exe"})
      EXPECT_FALSE(Exists(app + name + L".update-tmp")) << "no prepared copy is left";
  }
  std::wstring Box() const {
    return L"Ces fichiers de Zefro sont utilisés par d'autres programmes :\r\n\r\n" + viewer +
           L" : Scanner (17)\r\n\r\nFermez ces programmes puis cliquez sur Recommencer. Continuer installe les autres "
           L"fichiers ; Annuler ne change rien.";
  }
  Lines Found() const {
    return {L"Fichier utilisé : " + viewer, L"Utilisé par : Scanner (17)", L"Fichiers utilisés : 1"};
  }

  std::wstring viewer;
  std::unique_ptr<fixtures::HelperProcess> holder;
  Lines launches;
};

}  // namespace

TEST_F(FilesInUseRunTest, NothingHeldShowsNoBoxAndLogsNothingNew) {
  Engine().Run(UpdateSequence);
  EXPECT_TRUE(reporter.filesInUseBoxes.empty());
  for (const std::wstring& line : LogLines()) {
    for (const wchar_t* look : {L"Fichier utilisé : ", L"Fichiers utilisés : ", L"Utilisé par : "})
      EXPECT_NE(line.rfind(look, 0), 0u) << platform::WideToUtf8(line);
    for (const wchar_t* answer : {L"Recommencer", L"Continuer", L"Annuler"}) EXPECT_NE(line, answer);
  }
  EXPECT_EQ(ReadBytes(viewer), "new viewer");
  EXPECT_EQ(Engine().filesNotUpdated, 0);
}

TEST_F(FilesInUseRunTest, TryAgainAfterTheProgramLetGoInstallsEverything) {
  Hold();
  reporter.filesInUseAnswers = {FilesInUseAnswer::TryAgain};
  reporter.onFilesInUse = [&](const std::wstring&) { holder.reset(); };
  Engine().Run(UpdateSequence);
  EXPECT_EQ(reporter.filesInUseBoxes, Lines{Box()});
  Lines wanted = Found();
  wanted.insert(wanted.end(), {L"Recommencer", L"Renomme : " + viewer + L" en " + viewer + L".old",
                               L"Fichiers copiés : 3", L"Terminé ...."});
  EXPECT_TRUE(InOrder(LogLines(), wanted));
  EXPECT_EQ(ReadBytes(viewer), "new viewer");
  EXPECT_EQ(ReadBytes(viewer + L".old"), "old viewer");
  EXPECT_FALSE(Exists(app + L"obsolete.dll"));
  EXPECT_EQ(Engine().filesNotUpdated, 0);
  EXPECT_EQ(launches.size(), 1u);
}

TEST_F(FilesInUseRunTest, TryAgainWhileTheFileIsStillHeldAsksAgain) {
  Hold();
  reporter.filesInUseAnswers = {FilesInUseAnswer::TryAgain, FilesInUseAnswer::Continue};
  Engine().Run(UpdateSequence);
  EXPECT_EQ(reporter.filesInUseBoxes, (Lines{Box(), Box()}));
  Lines wanted = Found();
  wanted.push_back(L"Recommencer");
  const Lines again = Found();
  wanted.insert(wanted.end(), again.begin(), again.end());
  wanted.push_back(L"Continuer");
  EXPECT_TRUE(InOrder(LogLines(), wanted));
}

// Continue: the held file is looked at again at its turn and left exactly as it is, backup
// included; the others are installed and the run ends incomplete, with Zefro restarted.
TEST_F(FilesInUseRunTest, ContinueInstallsTheOtherFilesAndLeavesTheHeldOneWithItsBackup) {
  Hold();
  reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
  Engine().Run(UpdateSequence);
  EXPECT_EQ(reporter.filesInUseBoxes, Lines{Box()});
  Lines wanted = Found();
  wanted.insert(wanted.end(), {L"Continuer", L"Ne peut renomer : " + viewer, Reason(ERROR_SHARING_VIOLATION),
                               L"Utilisé par : Scanner (17)", L"Version précédente conservée : " + viewer,
                               L"Fichiers copiés : 2", L"Fichiers non mis à jour : 1"});
  EXPECT_TRUE(InOrder(LogLines(), wanted));
  EXPECT_FALSE(Contains(LogLines(), L"Renomme : " + viewer + L" en " + viewer + L".old"));
  EXPECT_FALSE(Contains(LogLines(), L"Effacé : " + viewer + L".old"));
  EXPECT_EQ(ReadBytes(viewer), "old viewer");
  EXPECT_EQ(ReadBytes(viewer + L".old"), "older viewer");
  EXPECT_EQ(ReadBytes(app + L"plugin.dll"), "new plugin");
  EXPECT_FALSE(Exists(app + L"obsolete.dll"));
  EXPECT_EQ(Engine().filesNotUpdated, 1);
  EXPECT_EQ(launches.size(), 1u);
}

// Continue, and the program lets go before the file's turn: the file is installed after all.
TEST_F(FilesInUseRunTest, AFileFreedBeforeItsTurnIsInstalledAfterContinue) {
  Hold();
  reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
  reporter.onFilesInUse = [&](const std::wstring&) { holder.reset(); };
  Engine().Run(UpdateSequence);
  EXPECT_EQ(ReadBytes(viewer), "new viewer");
  EXPECT_EQ(ReadBytes(viewer + L".old"), "old viewer");
  EXPECT_EQ(Engine().filesNotUpdated, 0);
}

// A file found at the release's version while preparing, and rewritten by another program while the
// box is open, is installed again after "Recommencer": its rewritten version becomes the backup.
TEST_F(FilesInUseRunTest, AFileRewrittenWhileTheBoxIsOpenAfterItWasFoundAtTheReleaseIsInstalledAgain) {
  const std::wstring plugin = app + L"plugin.dll";
  WriteBytes(plugin, "new plugin");
  Hold();
  reporter.filesInUseAnswers = {FilesInUseAnswer::TryAgain};
  reporter.onFilesInUse = [&](const std::wstring&) {
    WriteBytes(plugin, "own plugin");  // of the same size: only its bytes tell
    holder.reset();
  };
  Engine().Run(UpdateSequence);
  EXPECT_EQ(reporter.filesInUseBoxes, Lines{Box()});
  EXPECT_TRUE(InOrder(LogLines(), {L"Recommencer", L"Renomme : " + plugin + L" en " + plugin + L".old",
                                   L"Fichiers copiés : 3"}));
  EXPECT_FALSE(Contains(LogLines(), L"Déjà à jour : " + plugin));
  EXPECT_EQ(ReadBytes(plugin), "new plugin");
  EXPECT_EQ(ReadBytes(plugin + L".old"), "own plugin");
  EXPECT_EQ(Engine().filesNotUpdated, 0);
}

// Cancel stops the run as a close request before the first change does; a box ended by a close
// request or the session's end does the same, and the log says the window was closed, not that the
// user chose Cancel.
TEST_F(FilesInUseRunTest, CancelChangesNothingAndStartsNothing) {
  struct Case { const char* name; FilesInUseAnswer answer; const wchar_t* logged; const wchar_t* notLogged; };
  const Case cases[] = {
      {"Cancel", FilesInUseAnswer::Cancel, L"Annuler", L"Fenêtre fermée"},
      {"the window closed", FilesInUseAnswer::WindowClosed, L"Fenêtre fermée", L"Annuler"},
  };
  Hold();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    reporter.filesInUseAnswers = {c.answer};
    Engine().Run(UpdateSequence);
    EXPECT_EQ(reporter.filesInUseBoxes, Lines{Box()});
    ExpectNothingChanged();
    const Lines log = LogLines();
    Lines wanted = Found();
    wanted.insert(wanted.end(), {c.logged, L"Stoppé !", L"Fichiers copiés : 0", L"Terminé ...."});
    EXPECT_TRUE(InOrder(log, wanted));
    EXPECT_FALSE(Contains(log, c.notLogged));
    EXPECT_FALSE(Contains(log, L"Echanges fichiers terminé"));
    for (const std::wstring& line : log) EXPECT_EQ(line.find(L'&'), std::wstring::npos) << "no access key is logged";
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(messageBoxes.empty());
    EXPECT_EQ(reporter.closing, std::optional<bool>(true)) << "the window closes itself";
  }
}

// A dry run looks, logs and asks, and then changes nothing whatever the answer.
TEST_F(FilesInUseRunTest, ADryRunAsksAndChangesNothingWhateverTheAnswer) {
  dryRun = true;
  Hold();
  struct Case { const char* name; std::deque<FilesInUseAnswer> answers; size_t boxes; const wchar_t* answerLine; };
  const Case cases[] = {
      {"try again, then continue", {FilesInUseAnswer::TryAgain, FilesInUseAnswer::Continue}, 2, L"Continuer"},
      {"continue", {FilesInUseAnswer::Continue}, 1, L"Continuer"},
      {"cancel", {FilesInUseAnswer::Cancel}, 1, L"Annuler"},
  };
  // Telling a loaded program takes a second name and a deletion mark, made right before it: a dry
  // run makes neither, in the look or at a file's turn.
  Lines marked;
  SetProbeClearingRefusalForTesting([&](const std::wstring& path) {
    marked.push_back(path);
    return DWORD{0};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    marked.clear();
    reporter.filesInUseAnswers = c.answers;
    Engine().Run(UpdateSequence);
    EXPECT_EQ(reporter.filesInUseBoxes.size(), c.boxes);
    Lines wanted = Found();
    wanted.push_back(c.answerLine);
    EXPECT_TRUE(InOrder(LogLines(), wanted));
    ExpectNothingChanged();
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(marked.empty()) << "marked for deletion: " << platform::WideToUtf8(marked.front());
  }
  SetProbeClearingRefusalForTesting(nullptr);
}

// A Zefro started while the box is open is waited for right after the box's answer, and only then
// is everything prepared and looked at again, once, before the first change.
TEST_F(FilesInUseRunTest, AZefroStartedWhileTheBoxIsOpenIsWaitedForAndTheFilesAreLookedAtAgain) {
  Hold();
  platform::UniqueHandle marker;
  services.pause = [&](DWORD) { marker.Reset(); };  // Zefro exits at the first pause after it was seen
  NewEngine();
  reporter.filesInUseAnswers = {FilesInUseAnswer::Continue, FilesInUseAnswer::Continue};
  reporter.onFilesInUse = [&](const std::wstring&) {
    if (reporter.filesInUseBoxes.size() == 1)
      marker.Reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8,
                                        zefro::RunningMarkerName(app + L"zefro.exe").c_str()));
  };
  // Each new version copied goes among the reporter's calls, so that preparing shows beside the wait.
  SetFileCopierForTesting([&](const std::wstring& source, HANDLE newVersion) {
    reporter.calls.push_back(L"copy " + source);
    return CopyStagedFileInto(source, newVersion);
  });
  Engine().Run(UpdateSequence);
  SetFileCopierForTesting(nullptr);
  ASSERT_EQ(reporter.filesInUseBoxes.size(), 2u) << "the files are looked at again after the wait";
  const auto call = [&](const std::wstring& text) {
    return std::find(reporter.calls.begin(), reporter.calls.end(), text) - reporter.calls.begin();
  };
  const auto seen = call(L"log En cours d'execution : " + app + L"zefro.exe");
  ASSERT_LT(seen, static_cast<std::ptrdiff_t>(reporter.calls.size()));
  const auto firstBox = call(L"in use " + Box());
  const auto secondBox = std::find(reporter.calls.begin() + seen, reporter.calls.end(), L"in use " + Box());
  ASSERT_NE(secondBox, reporter.calls.end()) << "the second box comes after the wait";
  EXPECT_LT(seen, call(L"cancel refused"));
  const auto copies = [&](std::ptrdiff_t from, std::vector<std::wstring>::const_iterator to) {
    return std::count_if(reporter.calls.cbegin() + from, to,
                         [](const std::wstring& c) { return c.rfind(L"copy ", 0) == 0; });
  };
  EXPECT_EQ(copies(firstBox, reporter.calls.cbegin() + seen), 0) << "nothing is prepared before Zefro is waited for";
  EXPECT_EQ(copies(seen, secondBox), 3) << "the release is prepared once after the wait";
  EXPECT_EQ(ReadBytes(viewer), "old viewer");
  EXPECT_EQ(ReadBytes(app + L"plugin.dll"), "new plugin");
}

// A file listed for deletion that a program has loaded cannot be deleted: it is in use, read-only
// or not.
TEST_F(FilesInUseRunTest, AListedDllThatAProgramHasLoadedIsInUse) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    NewEngine();
    const std::wstring legacy = app + L"legacy.dll";
    ::SetFileAttributesW(legacy.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(::CopyFileW(fixtures::HostPath(SATELLITE_PARTIAL).c_str(), legacy.c_str(), FALSE));
    if (readOnly) {
      ASSERT_TRUE(::SetFileAttributesW(legacy.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    Manifest("[LocalFiles]\nviewer.dll\n[end]\n[DeleteLocalFiles]\nlegacy.dll\n[end]\n");
    fixtures::HelperProcess host(fixtures::Helper::LoadModule, legacy, 60000);
    ASSERT_TRUE(host.Ready());
    Engine().Run(UpdateSequence);  // Cancel
    EXPECT_TRUE(Exists(legacy));
    if (readOnly && !SystemTakesTheReadOnlyFlag(legacy)) {
      // Wine 8: its use cannot be told, which the log says; no box, and its deletion fails.
      EXPECT_TRUE(reporter.filesInUseBoxes.empty());
      EXPECT_TRUE(InOrder(LogLines(), {L"Utilisation non vérifiable : " + legacy, L"Effacé : " + legacy,
                                       L"Effacement de " + legacy + L" a échoué.."}));
      continue;
    }
    ASSERT_EQ(reporter.filesInUseBoxes.size(), 1u);
    EXPECT_NE(reporter.filesInUseBoxes[0].find(legacy + L" : programme inconnu"), std::wstring::npos)
        << platform::WideToUtf8(reporter.filesInUseBoxes[0]);
    EXPECT_EQ(ReadBytes(viewer), "old viewer");
    EXPECT_TRUE(InOrder(LogLines(), {L"Fichier utilisé : " + legacy, L"Utilisé par : programme inconnu", L"Annuler",
                                     L"Stoppé !"}));
  }
}

// A held destination listed twice is named once, and with Continue neither listing touches it or
// its backup. Held without read sharing too, each listing's turn probes it once without waiting
// before any comparison could wait for it, and names the holders that the look found: the swap
// waits for nothing and asks nobody.
TEST_F(FilesInUseRunTest, AHeldDestinationListedTwiceIsLeftWithItsBackupByBothListings) {
  Manifest("[LocalFiles]\nviewer.dll\nplugin.dll\n[end]\n[ExtraLocalFiles]\nviewer.dll\n[end]\n");
  struct Case {
    const char* name;
    fixtures::Helper how;
  };
  const Case cases[] = {{"held sharing reading", fixtures::Helper::HoldOpen},
                        {"held sharing nothing", fixtures::Helper::HoldAlone}};
  bool swapping = false;
  size_t waitsInTheSwap = 0, sessionsInTheSwap = 0;
  SetLockWaitForTesting([&](DWORD) { waitsInTheSwap += swapping ? 1 : 0; });
  const HolderQuery holders = services.programsHolding;
  services.programsHolding = [&](const Lines& files) {
    sessionsInTheSwap += swapping ? 1 : 0;
    return holders(files);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    swapping = false;
    waitsInTheSwap = sessionsInTheSwap = 0;
    holder = std::make_unique<fixtures::HelperProcess>(c.how, viewer, 60000);
    ASSERT_TRUE(holder->Ready());
    reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
    reporter.onAllowCancel = [&](bool allowed) { swapping = swapping || !allowed; };
    Engine().Run(UpdateSequence);
    holder.reset();  // so that the files can be read
    EXPECT_EQ(reporter.filesInUseBoxes, Lines{Box()});
    EXPECT_EQ(ReadBytes(viewer), "old viewer");
    EXPECT_EQ(ReadBytes(viewer + L".old"), "older viewer");
    EXPECT_EQ(ReadBytes(app + L"plugin.dll"), "new plugin");
    EXPECT_EQ(Engine().filesNotUpdated, 2) << "each listing counts";
    const Lines log = LogLines();
    EXPECT_EQ(std::count(log.begin(), log.end(), L"Ne peut renomer : " + viewer), 2);
    const Lines left = {L"Ne peut renomer : " + viewer, Reason(ERROR_SHARING_VIOLATION), L"Utilisé par : Scanner (17)",
                        L"Version précédente conservée : " + viewer};
    Lines wanted = {L"Continuer"};
    for (int listing = 0; listing < 2; ++listing) wanted.insert(wanted.end(), left.begin(), left.end());
    EXPECT_TRUE(InOrder(log, wanted));
    EXPECT_EQ(waitsInTheSwap, 0u);
    EXPECT_EQ(sessionsInTheSwap, 0u);
  }
  SetLockWaitForTesting(nullptr);
}

// The backup of a destination listed twice is removed by the first of its listings that is swapped:
// when the first listing's preparing failed, the look takes the backup from the next one.
TEST_F(FilesInUseRunTest, TheBackupOfADestinationListedTwiceIsLookedAtWhenItsFirstListingFailed) {
  ::DeleteFileW((stage + L"viewer.dll").c_str());
  WriteBytes(stage + L"viewer-2.dll", "second viewer");
  std::vector<FileExchange> exchanges;
  exchanges.emplace_back(InstallPair{stage + L"viewer.dll", viewer}, 0);
  exchanges.emplace_back(InstallPair{stage + L"viewer-2.dll", viewer}, 1);
  ListingsByDestination listings;
  for (FileExchange& exchange : exchanges) exchange.Prepare(Engine(), listings);
  EXPECT_TRUE(exchanges[0].FilesItsSwapChanges().empty()) << "its staged file is missing";
  const std::vector<FileToChange> files = exchanges[1].FilesItsSwapChanges();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, viewer);
  EXPECT_EQ(files[1].path, viewer + L".old");
  EXPECT_TRUE(files[1].loadedProgramCounts);
}

// Continue with several files still held: the files are looked at again together right before the
// swap, with one wait for passing locks for all of them, and at its turn each is probed once
// without waiting, its holders those that the look named. The waits go through the seam that
// times them.
TEST_F(FilesInUseRunTest, ContinueWithSeveralHeldFilesCostsOneWaitForAllOfThem) {
  std::vector<std::unique_ptr<fixtures::HelperProcess>> holders;
  // The file listed for deletion too: its deletion after the swap tries it once.
  for (const std::wstring& file : {viewer, app + L"plugin.dll", app + L"zefro.exe", app + L"obsolete.dll"}) {
    holders.push_back(std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, file, 60000));
    ASSERT_TRUE(holders.back()->Ready());
  }
  bool answered = false;
  std::vector<DWORD> waitsAfterTheAnswer;
  SetLockWaitForTesting([&](DWORD ms) {
    if (answered) waitsAfterTheAnswer.push_back(ms);
  });
  // Who holds a file is asked at the look right before the swap, not again at its turn or its
  // deletion.
  std::vector<Lines> askedAfterTheAnswer;
  const auto holdersOf = services.programsHolding;
  services.programsHolding = [&](const Lines& files) {
    if (answered) askedAfterTheAnswer.push_back(files);
    return holdersOf(files);
  };
  NewEngine();
  reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
  reporter.onFilesInUse = [&](const std::wstring&) { answered = true; };
  Engine().Run(UpdateSequence);
  SetLockWaitForTesting(nullptr);
  EXPECT_EQ(reporter.filesInUseBoxes.size(), 1u);
  EXPECT_EQ(std::count(askedAfterTheAnswer.begin(), askedAfterTheAnswer.end(), Lines{app + L"obsolete.dll"}), 1);
  EXPECT_EQ(waitsAfterTheAnswer, std::vector<DWORD>(std::begin(kLockRetryDelaysMs), std::end(kLockRetryDelaysMs)))
      << "one period of waits, not one per file";
  EXPECT_EQ(Engine().filesNotUpdated, 4);
  EXPECT_TRUE(InOrder(LogLines(), {L"Continuer", L"Ne peut renomer : " + viewer, Reason(ERROR_SHARING_VIOLATION),
                                   L"Utilisé par : Scanner (17)", L"Version précédente conservée : " + viewer,
                                   L"Effacé : " + app + L"obsolete.dll",
                                   L"Effacement de " + app + L"obsolete.dll a échoué..", Reason(ERROR_SHARING_VIOLATION),
                                   L"Effacement fichiers terminé"}));
  EXPECT_TRUE(Exists(app + L"obsolete.dll"));
  EXPECT_EQ(ReadBytes(viewer), "old viewer");
  EXPECT_EQ(ReadBytes(viewer + L".old"), "older viewer");
}

// Naming who holds each file costs a Restart Manager session: the files the box names get one each,
// logged with their holders; those only the log names get none of their own, and one line names
// the programs that hold any of them, from one session for all. After "Continuer" the look right
// before the swap asks only for the files the box would name, and a file beyond them is left at its
// turn with no holders named: no line names a program for a file it may not hold.
TEST_F(FilesInUseRunTest, TheHoldersOfTheFilesBeyondTheBoxsListAreAskedForTogether) {
  constexpr size_t kHeld = kFilesInUseShown + 2;
  std::string manifest = "[LocalFiles]\n";
  std::vector<platform::UniqueHandle> handles;
  Lines held;
  for (size_t i = 0; i < kHeld; ++i) {
    const std::wstring name = L"held" + std::to_wstring(100 + i) + L".dll";
    Stage(name, "new");
    WriteBytes(app + name, "old");
    manifest += "held" + std::to_string(100 + i) + ".dll\n";
    held.push_back(app + name);
    // Held by this process, without delete sharing, as another program would hold it.
    handles.emplace_back(::CreateFileW((app + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(handles.back().IsValid());
  }
  Manifest(manifest + "[end]\n");
  std::vector<Lines> asked;
  services.programsHolding = [&](const Lines& files) {
    asked.push_back(files);
    return files.size() == 1 ? Lines{L"Viewer (" + std::to_wstring(asked.size()) + L")"} : Lines{L"Sync (5)"};
  };
  SetLockWaitForTesting([](DWORD) {});
  for (const FilesInUseAnswer answer : {FilesInUseAnswer::Cancel, FilesInUseAnswer::Continue}) {
    SCOPED_TRACE(answer == FilesInUseAnswer::Cancel ? "Annuler" : "Continuer");
    asked.clear();
    NewEngine();
    reporter.filesInUseAnswers = {answer};
    Engine().Run(UpdateSequence);
    ASSERT_EQ(reporter.filesInUseBoxes.size(), 1u);
    ASSERT_GE(asked.size(), kFilesInUseShown + 1);
    for (size_t i = 0; i < kFilesInUseShown; ++i) EXPECT_EQ(asked[i], Lines{held[i]});
    EXPECT_EQ(asked[kFilesInUseShown], Lines(held.begin() + kFilesInUseShown, held.end()))
        << "one session a shown file, one for the others";
    const Lines log = LogLines();
    EXPECT_TRUE(InOrder(log, {L"Fichier utilisé : " + held[0], L"Utilisé par : Viewer (1)"}));
    const auto beyond = std::find(log.begin(), log.end(), L"Fichier utilisé : " + held[kFilesInUseShown]);
    ASSERT_GE(std::distance(beyond, log.end()), 4);
    EXPECT_EQ(Lines(beyond, beyond + 4),
              (Lines{L"Fichier utilisé : " + held[kFilesInUseShown], L"Fichier utilisé : " + held[kHeld - 1],
                     L"Programmes qui utilisent les 2 derniers fichiers : Sync (5)", L"Fichiers utilisés : 17"}));
    EXPECT_FALSE(Contains(log, L"Utilisé par : Sync (5)"));
    EXPECT_NE(reporter.filesInUseBoxes[0].find(held[0] + L" : Viewer (1)"), std::wstring::npos);
    EXPECT_EQ(reporter.filesInUseBoxes[0].find(held[kHeld - 1]), std::wstring::npos) << "beyond the box's list";
    if (answer == FilesInUseAnswer::Cancel) {
      EXPECT_EQ(asked.size(), kFilesInUseShown + 1);
      continue;
    }
    EXPECT_EQ(asked.size(), 2 * kFilesInUseShown + 1) << "the look before the swap: the shown files only";
    const std::wstring reason = Reason(ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(InOrder(log, {L"Continuer", L"Ne peut renomer : " + held[0], reason,
                              L"Utilisé par : Viewer (" + std::to_wstring(kFilesInUseShown + 2) + L")",
                              L"Version précédente conservée : " + held[0]}));
    const auto turn = std::find(log.begin(), log.end(), L"Ne peut renomer : " + held[kHeld - 1]);
    ASSERT_GE(std::distance(turn, log.end()), 3);
    EXPECT_EQ(Lines(turn, turn + 3),
              (Lines{L"Ne peut renomer : " + held[kHeld - 1], reason,
                     L"Version précédente conservée : " + held[kHeld - 1]}));
    EXPECT_EQ(Engine().filesNotUpdated, static_cast<int32_t>(kHeld));
  }
  SetLockWaitForTesting(nullptr);
}

// The backup of a destination listed twice, held by another program: found still held at the turn
// of its first listing, it is not waited for again by the second, whose lines stay those of a
// backup that cannot be removed.
TEST_F(FilesInUseRunTest, AHeldBackupOfADestinationListedTwiceIsWaitedForOnce) {
  Manifest("[LocalFiles]\nviewer.dll\n[end]\n[ExtraLocalFiles]\nviewer.dll\n[end]\n");
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, viewer + L".old", 60000);
  ASSERT_TRUE(holder.Ready());
  bool answered = false;
  size_t waitsAfterTheAnswer = 0;
  SetLockWaitForTesting([&](DWORD) { waitsAfterTheAnswer += answered ? 1 : 0; });
  reporter.filesInUseAnswers = {FilesInUseAnswer::Continue};
  reporter.onFilesInUse = [&](const std::wstring&) { answered = true; };
  Engine().Run(UpdateSequence);
  SetLockWaitForTesting(nullptr);
  EXPECT_EQ(reporter.filesInUseBoxes.size(), 1u);
  EXPECT_EQ(waitsAfterTheAnswer, std::size(kLockRetryDelaysMs)) << "only the look right before the swap waits";
  EXPECT_TRUE(InOrder(LogLines(), {L"Continuer", L"Ne peut renomer : " + viewer, L"Effacé : " + viewer + L".old",
                                   L"Effacement de " + viewer + L".old a échoué.."}))
      << "the second listing's lines";
  EXPECT_EQ(ReadBytes(viewer), "old viewer");
  EXPECT_EQ(ReadBytes(viewer + L".old"), "older viewer");
}
