// The real update.exe, run in the test prefix against the sample installation under C:\ZefroSample
// and the registry values of samples/zefro-sample.reg. Message boxes are answered from outside, as
// a user would, and their texts recorded.
#include "fixtures.h"

#include "config/zefro_names.h"
#include "platform/handles.h"
#include "platform/text.h"

// The C++ examples of the guide for Zefro's developers, taken out of it at build time, used as Zefro
// uses them: the hand-over, the running marker, the start through the shell, the reader of
// LastRun, the check for an update in progress and the replacement of update.exe.
#include "last-run-reader.h"
#include "replace-updater.h"
#include "running-marker.h"
#include "start-updater.h"
#include "update-in-progress.h"
#include "write-hand-over.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <random>

using fixtures::Exists;
using fixtures::HostPath;
using fixtures::InOrder;
using fixtures::ReadBytes;
using fixtures::WindowText;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

const std::wstring kRoot = L"C:\\ZefroSample\\";
const std::wstring kApp = kRoot + L"App\\";
const std::wstring kStage = kRoot + L"Staging\\";
// The updater lives in Zefro's installation folder, as a real installation has it; elevated, as
// every program under Wine is, it installs nowhere else.
const std::wstring kUpdater = kApp;

// The updater under test, copied into the installation folder: this build's, unless
// UPDATE_E2E_UPDATER names another one (the i686 build, run under emulation where the kernel runs no
// 32-bit program). UPDATE_E2E_SLOW multiplies the time limits, for programs whose start is emulated.
std::string UpdaterUnderTest() {
  const char* other = std::getenv("UPDATE_E2E_UPDATER");
  return other != nullptr && *other != '\0' ? other : UPDATE_EXE;
}
DWORD Slowness() {
  const char* factor = std::getenv("UPDATE_E2E_SLOW");
  const int n = factor != nullptr ? std::atoi(factor) : 1;
  return n > 1 ? static_cast<DWORD>(n) : 1;
}

void CopyHost(const std::string& hostFile, const std::wstring& to) {
  WriteBytes(to, "");
  ASSERT_TRUE(::CopyFileW(HostPath(hostFile.c_str()).c_str(), to.c_str(), FALSE))
      << hostFile << " -> " << platform::WideToUtf8(to);
}

DWORD RunAndWait(std::wstring cmd, DWORD timeoutMs = 30000) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return static_cast<DWORD>(-1);
  ::WaitForSingleObject(pi.hProcess, timeoutMs);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

struct Outcome {
  DWORD exitCode = STILL_ACTIVE;
  bool closedItself = false;     // ended without being asked to close
  bool closableAfterRun = false;  // stayed open, and a close request then ended it
  Lines messageBoxes;
  Lines boxCaptions;
  Lines filesInUseBoxes;  // the texts of the boxes that ask about files in use
  std::wstring windowCaption;
  std::wstring statusAtEnd;
  Lines log;  // the texts of the log file's lines, without date and time
};

// What a run that ended otherwise than expected showed last: its message boxes and its last log lines.
std::string LastWords(const Outcome& out) {
  std::wstring text = L"boxes:";
  for (const std::wstring& box : out.messageBoxes) text += L" [" + box + L"]";
  text += L"; last log lines:";
  for (size_t i = out.log.size() > 5 ? out.log.size() - 5 : 0; i < out.log.size(); ++i) text += L" [" + out.log[i] + L"]";
  return platform::WideToUtf8(text);
}

struct WindowSearch {
  DWORD pid;
  std::vector<HWND> boxes;
  HWND form = nullptr;
};

BOOL CALLBACK CollectWindows(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid || !::IsWindowVisible(window)) return TRUE;
  wchar_t cls[64] = {};
  ::GetClassNameW(window, cls, 64);
  if (std::wstring(cls) == L"#32770") search->boxes.push_back(window);
  if (std::wstring(cls) == L"TFormUpdater") search->form = window;
  return TRUE;
}

// Reads a text file that another process may be appending to at that moment: sharing write access
// lets both go on, where an exclusive read would fail here or make the writer lose its line.
Lines ReadLinesWhileWritten(const std::wstring& path) {
  return fixtures::SplitLines(platform::AnsiToWide(ReadBytes(path)));
}

Lines LogTexts(const std::wstring& folder) {
  Lines out;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"update_*.log").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  ::FindClose(find);
  for (const std::wstring& line : ReadLinesWhileWritten(folder + data.cFileName)) {
    size_t sep = line.find(L" : ");
    out.push_back(sep == std::wstring::npos ? line : line.substr(sep + 3));
  }
  return out;
}

// Ends every process of that file name. A zefro.exe that a killed updater was starting must not
// make the next run wait for it; an update.exe left by a test that ctest stopped at its time limit
// (its harness gone before it could end the updater) holds the copy that every later test replaces.
// The end-to-end tests run one at a time, so no other test's process is ended.
void EndProcessesNamed(const wchar_t* fileName) {
  platform::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot.Get(), &entry); ok; ok = ::Process32NextW(snapshot.Get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, fileName) != 0) continue;
    platform::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!process.IsValid()) continue;
    ::TerminateProcess(process.Get(), 0);
    ::WaitForSingleObject(process.Get(), 5000);
  }
}
void EndStrayZefros() { EndProcessesNamed(L"zefro.exe"); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    EndProcessesNamed(L"update.exe");
    EndStrayZefros();
    fixtures::RemoveTree(kRoot);
    RegistryStore().DeleteKey(L"");
    const std::string samples = SAMPLES_DIR;
    CopyHost(UpdaterUnderTest(), kUpdater + L"update.exe");
    ::CreateDirectoryW((kRoot + L"App64").c_str(), nullptr);  // the 64-bit edition's folder that the sample records
    CopyHost(samples + "/installed/viewer.dll", kApp + L"viewer.dll");
    CopyHost(samples + "/installed/oldfilter.dll", kApp + L"oldfilter.dll");
    CopyHost(samples + "/installed/Plugins/export.dll", kApp + L"Plugins\\export.dll");
    CopyHost(FAKEZEFRO_EXE, kApp + L"zefro.exe");
    CopyHost(samples + "/release/viewer.dll", kStage + L"viewer.dll");
    CopyHost(samples + "/release/Plugins/export.dll", kStage + L"Plugins\\export.dll");
    CopyHost(samples + "/release/current_release.txt", kStage + L"current_release.txt");
    CopyHost(FAKEZEFRO_EXE, kStage + L"zefro.exe");
    // Make the staged application differ from the installed one, as a new release would.
    std::string staged = ReadBytes(kStage + L"zefro.exe") + std::string(16, '\0');
    WriteBytes(kStage + L"zefro.exe", staged);
    ASSERT_EQ(RunAndWait(L"reg.exe import \"" + HostPath(SAMPLE_REG) + L"\""), 0u);
    RegistryStore().Write(L"\\Updates\\files", L"zefro.exe", TVariant::OfInt(vt::Int64, static_cast<int64_t>(staged.size())));
  }
  void TearDown() override {
    if (holder.hProcess != nullptr) {
      ::TerminateProcess(holder.hProcess, 0);
      ::CloseHandle(holder.hProcess);
      ::CloseHandle(holder.hThread);
    }
  }

  // Starts the installed application holding its marker for `holdMs`, as a running Zefro.
  void StartZefro(DWORD holdMs) {
    std::wstring cmd = L"\"" + kApp + L"zefro.exe\" --hold " + std::to_wstring(holdMs);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, kApp.c_str(),
                                 &si, &holder));
    ::Sleep(500);
  }

  // Runs the updater of `folder` (its own log file beside it) until it ends.
  Outcome RunUpdater(const std::wstring& folder = kUpdater) {
    Outcome out;
    std::wstring cmd = L"\"" + folder + L"update.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 folder.c_str(), &si, &pi));
    if (pi.hProcess == nullptr) return out;
    ::CloseHandle(pi.hThread);
    // Whatever ends this run, the updater must not outlive it: a left-over update.exe holds the
    // copy that the next test replaces, and keeps ctest's output pipe open until the time-out.
    struct Reaper {
      platform::UniqueHandle process;
      ~Reaper() {
        if (::WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process.Get(), 99);
      }
    } reaper{platform::UniqueHandle(pi.hProcess)};
    const DWORD start = ::GetTickCount();
    DWORD quietSince = ::GetTickCount();
    DWORD endedAt = 0;
    bool askedToClose = false;
    while (::GetTickCount() - start < 120000 * Slowness()) {
      if (::WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
      if (duringRun) duringRun(pi.dwProcessId, pi.dwThreadId);
      WindowSearch search{pi.dwProcessId, {}, nullptr};
      ::EnumWindows(CollectWindows, reinterpret_cast<LPARAM>(&search));
      if (search.form != nullptr) out.windowCaption = WindowText(search.form);
      for (HWND box : search.boxes) {
        const std::wstring text = WindowText(::GetDlgItem(box, 0xFFFF));
        if (::GetDlgItem(box, IDTRYAGAIN) != nullptr) {
          // The files-in-use box: its buttons are pressed by their identifiers, as assistive tools do.
          out.filesInUseBoxes.push_back(text);
          ::PostMessageW(box, WM_COMMAND, answerFilesInUse ? answerFilesInUse(text) : IDCANCEL, 0);
        } else {
          out.messageBoxes.push_back(text);
          out.boxCaptions.push_back(WindowText(box));
          ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        ::Sleep(300);
        quietSince = ::GetTickCount();
      }
      const Lines log = LogTexts(folder);
      const bool ended = std::find(log.begin(), log.end(), L"Terminé ....") != log.end() ||
                         std::find(log.begin(), log.end(), L"Finished ....") != log.end();
      if (ended && endedAt == 0) endedAt = ::GetTickCount();
      // An updater that closes itself does so moments after its last log line; only a window still
      // open well after that line, and after the last message box, is one that stays open.
      const bool settled = ended && ::GetTickCount() - endedAt > 2500 && ::GetTickCount() - quietSince > 2500;
      if (settled && search.boxes.empty() && search.form != nullptr && !askedToClose) {
        // The run is over and the window stayed open: the user closes it.
        out.statusAtEnd = WindowText(::FindWindowExW(search.form, nullptr, L"Static", nullptr));
        ::PostMessageW(search.form, WM_CLOSE, 0, 0);
        askedToClose = true;
      }
    }
    if (::WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 99);
      std::printf("The updater had not ended %lu s after its start: stopped (exit code 99).\n",
                  static_cast<unsigned long>((::GetTickCount() - start) / 1000));
    }
    ::GetExitCodeProcess(pi.hProcess, &out.exitCode);
    out.closedItself = !askedToClose && out.exitCode == 0;
    out.closableAfterRun = askedToClose && out.exitCode == 0;
    out.log = LogTexts(folder);
    return out;
  }

  static bool Contains(const Lines& lines, const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  Lines Starts() { return ReadLinesWhileWritten(kApp + L"zefro.exe.starts.txt"); }

  // A release of `count` files under Lib\ (and zefro.exe) over an installation of their previous
  // versions, large enough for the installation to last a while.
  static std::wstring LibFile(int i) { return L"f" + std::to_wstring(1000 + i) + L".dat"; }
  static std::string LibContent(const char* version, int i, size_t size) {
    std::string text = std::string(version) + " " + std::to_string(i) + " ";
    text.resize(size, version[0]);
    return text;
  }
  void StageLargeRelease(int count) {
    std::string manifest = "[LocalFiles]\r\nzefro.exe\r\n";
    RegistryStore store;
    for (int i = 0; i < count; ++i) {
      WriteBytes(kApp + L"Lib\\" + LibFile(i), LibContent("old", i, 4096));
      WriteBytes(kStage + L"Lib\\" + LibFile(i), LibContent("new", i, 6144));
      store.Write(L"\\Updates\\files", LibFile(i), TVariant::OfInt(vt::Int64, 6144));
      manifest += "Lib\\" + platform::WideToUtf8(LibFile(i)) + "\r\n";
    }
    WriteBytes(kStage + L"current_release.txt", manifest + "[end]\r\n");
  }

  // The updater signed with the tests' publisher certificate, run from the installation folder as a
  // real installation runs it, over a release that scripts/sign-release signed with that certificate
  // at build time (`release` of the signed fixtures, staged whole with its sizes recorded).
  void SignedUpdaterAndRelease(const std::string& release) {
    const std::string from = std::string(SIGNED_DIR) + "/" + release + "/";
    CopyHost(std::string(SIGNED_DIR) + "/update-a.exe", kApp + L"update.exe");
    fixtures::RemoveTree(kStage);
    for (const char* file :
         {"current_release.txt", "current_release.txt.p7s", "viewer.dll", "Plugins/export.dll", "zefro.exe"}) {
      std::wstring to = kStage + platform::AnsiToWide(file);
      std::replace(to.begin(), to.end(), L'/', L'\\');
      CopyHost(from + file, to);
    }
    RegistryStore().Write(L"\\Updates\\files", L"zefro.exe",
                          TVariant::OfInt(vt::Int64, static_cast<int64_t>(ReadBytes(kStage + L"zefro.exe").size())));
  }

  // Called on every poll of RunUpdater with the updater's process and main thread.
  std::function<void(DWORD pid, DWORD tid)> duringRun;
  // The button pressed in each files-in-use box (IDTRYAGAIN, IDCONTINUE or IDCANCEL), given its
  // text; none: IDCANCEL.
  std::function<int(const std::wstring& text)> answerFilesInUse;
  PROCESS_INFORMATION holder = {};
};

}  // namespace

TEST_F(EndToEnd, UpdatesTheSampleInstallationRestartsZefroAndClosesItself) {
  const std::string stagedZefro = ReadBytes(kStage + L"zefro.exe");
  const Outcome out = RunUpdater();
  EXPECT_EQ(out.exitCode, 0u);
  EXPECT_TRUE(out.closedItself);
  EXPECT_TRUE(out.messageBoxes.empty()) << platform::WideToUtf8(out.messageBoxes.empty() ? L"" : out.messageBoxes[0]);
  EXPECT_EQ(out.windowCaption, L"Mise à Jour de ZEFRO (Updater v 22/11/16)");

  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll.old"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  EXPECT_TRUE(ReadBytes(kApp + L"zefro.exe") == stagedZefro) << "zefro.exe is the staged one";
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll.old"), "export plugin, version 10.1.18\r\n");
  EXPECT_TRUE(Exists(kApp + L"zefro.exe.old"));
  EXPECT_FALSE(Exists(kApp + L"oldfilter.dll"));

  const Lines starts = Starts();
  ASSERT_EQ(starts.size(), 1u) << "the updater restarts the application once";
  EXPECT_NE(starts[0].find(L"| " + kApp.substr(0, kApp.size() - 1)), std::wstring::npos)
      << platform::WideToUtf8(starts[0]);

  EXPECT_TRUE(InOrder(out.log, {
      L"Chemin de destination: [" + kApp + L"]",
      L"Chemin de source : [" + kStage + L"]",
      L"N'est pas/plus en cours d'execution : " + kApp + L"zefro.exe",
      L"Application \"" + kApp + L"zefro.exe\" terminée",
      L"N'est pas/plus en cours d'execution : " + kApp + L"Zefro.exe",
      L"Application \"" + kApp + L"Zefro.exe\" terminée",
      L"Début de section ->[LocalFiles]",
      L"Copie le fichier : " + kStage + L"viewer.dll en " + kApp + L"viewer.dll",
      L"Fichier copié !",
      L"Echanges fichiers terminé",
      L"Effacé : " + kApp + L"oldfilter.dll",
      L"Effacement fichiers terminé",
      L"Redémarre -> \"" + kApp + L"zefro.exe\"",
      L"l'application : " + kApp + L"zefro.exe va demarrer",
      L"Fichiers copiés : 3",
      L"Terminé ....",
      L"",
  }));
}

// Wine runs every program elevated: an updater started from another folder than the one that
// ExecPath names refuses to install, delete or start anything.
TEST_F(EndToEnd, AnElevatedUpdaterOutsideTheInstallationFolderTouchesNothing) {
  const std::wstring elsewhere = kRoot + L"Updater\\";
  CopyHost(UpdaterUnderTest(), elsewhere + L"update.exe");
  const Outcome out = RunUpdater(elsewhere);
  const std::wstring message =
      L"Lancé en administrateur, le programme de mise à jour n'installe que dans son propre dossier : " + kApp;
  EXPECT_EQ(out.messageBoxes, Lines{message});
  EXPECT_TRUE(out.closableAfterRun) << "the window stays open on the error";
  EXPECT_EQ(out.statusAtEnd, ErrorStatusText(message));
  EXPECT_EQ(out.log, (Lines{L"Chemin de destination: [" + kApp + L"]", L"Chemin de source : [" + kStage + L"]",
                            message, L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_FALSE(Exists(kApp + L"viewer.dll.old"));
  EXPECT_TRUE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(EndToEnd, WithoutExecPathNothingIsTouchedAndTheWindowStaysOpenButClosable) {
  RegistryStore().DeleteKey(L"\\Updates");
  const Outcome out = RunUpdater();
  const std::wstring message = L"Chemin non trouvé dans la base de registres (ExecPath) !";
  EXPECT_EQ(out.messageBoxes, Lines{message});
  EXPECT_EQ(out.boxCaptions, Lines{L"ZEFRO Updater application"});
  EXPECT_TRUE(out.closableAfterRun);
  EXPECT_EQ(out.statusAtEnd, ErrorStatusText(message));
  EXPECT_EQ(out.log, (Lines{L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_TRUE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(EndToEnd, AMissingManifestIsReportedByEachReadingAndThenByTheMissingTarget) {
  ::DeleteFileW((kStage + L"current_release.txt").c_str());
  const Outcome out = RunUpdater();
  ASSERT_EQ(out.messageBoxes.size(), 4u);
  EXPECT_EQ(out.messageBoxes[0], out.messageBoxes[1]);
  EXPECT_EQ(out.messageBoxes[1], out.messageBoxes[2]);
  EXPECT_EQ(out.messageBoxes[3], L"N'existe pas : " + kApp);
  EXPECT_TRUE(Contains(out.log, L"Erreur dans \"LoadFilesToReplace\" -> " + out.messageBoxes[0]));
  EXPECT_TRUE(out.closableAfterRun);
  EXPECT_TRUE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(EndToEnd, WarnsWhenThe64BitEditionIsNotRecorded) {
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Zefro\\Updates", L"zefro64_exepath");
  const Outcome out = RunUpdater();
  ASSERT_FALSE(out.messageBoxes.empty());
  EXPECT_EQ(out.messageBoxes[0],
            L"Attention : le chemin de la version 64 bits de Zefro n'a pas été trouvé, il faut la lancer au "
            L"moins une fois Zefro64 v10.1.19 pour que le chemin soit inscrit dans le système !");
  EXPECT_EQ(out.messageBoxes.size(), 1u);
  EXPECT_TRUE(out.closedItself) << "after the warning the update goes on and restarts Zefro";
}

TEST_F(EndToEnd, AStagedFileOfTheWrongSizeIsRefusedAndTheOthersAreInstalled) {
  RegistryStore().Write(L"\\Updates\\files", L"viewer.dll", TVariant::OfInt(vt::Int64, 99));
  const Outcome out = RunUpdater();
  const std::wstring message = L"La taille (99/35) du fichier (" + kStage +
                               L"viewer.dll) ne correspond pas à la taille attendue,une erreur de transfert "
                               L"FTP a du se produire, ce fichier ne sera pas mis à jour !";
  ASSERT_EQ(out.messageBoxes.size(), 2u);
  EXPECT_EQ(out.messageBoxes[0], message);
  // The release is not installed whole: the run ends as incomplete, Zefro restarted all the same.
  EXPECT_EQ(out.messageBoxes[1].rfind(L"La mise à jour est incomplète : 1 fichier(s)", 0), 0u)
      << platform::WideToUtf8(out.messageBoxes[1]);
  EXPECT_TRUE(Contains(out.log, message));
  EXPECT_TRUE(Contains(out.log, L"Fichiers non mis à jour : 1"));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_FALSE(Exists(kApp + L"viewer.dll.old"));
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  EXPECT_TRUE(out.closableAfterRun) << "the window stays open on the incomplete update";
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(EndToEnd, WaitsWhileZefroHoldsItsMarker) {
  // Probes come 2 s apart; the hold leaves room for two of them even when a loaded machine is slow
  // to start the updater.
  StartZefro(7000);
  const Outcome out = RunUpdater();
  const std::wstring path = kApp + L"zefro.exe";
  EXPECT_TRUE(InOrder(out.log, {L"En cours d'execution : " + path, L"En cours d'execution : " + path,
                                L"N'est pas/plus en cours d'execution : " + path,
                                L"Application \"" + path + L"\" terminée"}));
  EXPECT_TRUE(out.closedItself) << LastWords(out);
  EXPECT_EQ(Starts().size(), 2u) << "started once by the test, once by the updater";
}

TEST_F(EndToEnd, SpeaksEnglishWhenTheRegistrySelectsIt) {
  CopyHost(SATELLITE_FILE, kUpdater + L"update.ENU");
  RegistryStore store;
  store.Write(L"\\Lang", L"Lang_selected", TVariant::OfText(L"US"));
  store.DeleteKey(L"\\Updates");
  const Outcome out = RunUpdater();
  EXPECT_EQ(out.windowCaption, L"ZEFRO Update (Updater v 22/11/16)");
  EXPECT_EQ(out.messageBoxes, Lines{L"Path not found in the registry (ExecPath) !"});
  EXPECT_EQ(out.log, (Lines{L"Files copied: 0", L"Finished ....", L""}));
  EXPECT_TRUE(out.closableAfterRun);
}

namespace {

// Each run has a log file of its own; the harness reads the one that is there.
void RemoveLogs() {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((kUpdater + L"update_*.log").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do ::DeleteFileW((kUpdater + data.cFileName).c_str());
  while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid == search->pid) search->boxes.push_back(window);
  return TRUE;
}

}  // namespace

TEST_F(EndToEnd, EveryCloseRequestIsRefusedOnceTheInstallationHasBegunAndTheUpdateStillCompletes) {
  const int count = 300;
  StageLargeRelease(count);
  bool sent = false;
  Lines refusedQueries;
  duringRun = [&](DWORD pid, DWORD tid) {
    if (sent) return;
    const Lines log = LogTexts(kUpdater);
    if (std::none_of(log.begin(), log.end(), [](const std::wstring& line) { return line.rfind(L"Renomme : ", 0) == 0; }))
      return;
    sent = true;
    WindowSearch search{pid, {}, nullptr};
    ::EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
    ASSERT_GE(search.boxes.size(), 2u) << "the updater window and the owner that carries the taskbar button";
    for (HWND window : search.boxes) {
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
      ::PostMessageW(window, WM_SYSKEYDOWN, VK_F4, static_cast<LPARAM>(KF_ALTDOWN) << 16);  // Alt+F4
      DWORD_PTR answer = 1;
      ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
      wchar_t cls[64] = {};
      ::GetClassNameW(window, cls, 64);
      if (answer == FALSE) refusedQueries.push_back(cls);
    }
    ::PostThreadMessageW(tid, WM_QUIT, 0, 0);
  };
  const Outcome out = RunUpdater();
  EXPECT_TRUE(sent);
  // Wine may add windows of its own to the process; the updater's two must both refuse.
  EXPECT_TRUE(Contains(refusedQueries, L"TFormUpdater")) << "the updater window refuses the session's end";
  EXPECT_TRUE(Contains(refusedQueries, L"TApplication")) << "so does the owner window";
  EXPECT_TRUE(out.closedItself);
  EXPECT_TRUE(out.messageBoxes.empty());
  EXPECT_TRUE(Contains(out.log, L"Fichiers copiés : " + std::to_wstring(count + 1)));
  EXPECT_EQ(ReadBytes(kApp + L"Lib\\" + LibFile(count - 1)), LibContent("new", count - 1, 6144));
  EXPECT_EQ(Starts().size(), 1u) << "started by the updater";
}

TEST_F(EndToEnd, AClosedWindowWhileZefroRunsStopsTheUpdateBeforeAnythingIsTouched) {
  StartZefro(60000);
  DWORD closedAt = 0;
  duringRun = [&](DWORD pid, DWORD) {
    if (closedAt != 0 || !Contains(LogTexts(kUpdater), L"En cours d'execution : " + kApp + L"zefro.exe")) return;
    WindowSearch search{pid, {}, nullptr};
    ::EnumWindows(CollectWindows, reinterpret_cast<LPARAM>(&search));
    if (search.form == nullptr) return;
    ::PostMessageW(search.form, WM_CLOSE, 0, 0);
    closedAt = ::GetTickCount();
  };
  const Outcome out = RunUpdater();
  ASSERT_NE(closedAt, 0u);
  EXPECT_TRUE(out.closedItself) << "the window closes once the run has ended";
  EXPECT_LT(::GetTickCount() - closedAt, 15000u);
  EXPECT_TRUE(out.messageBoxes.empty());
  EXPECT_TRUE(InOrder(out.log, {L"Stoppé !", L"Fichiers copiés : 0", L"Terminé ...."}));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_FALSE(Exists(kApp + L"viewer.dll.old"));
  EXPECT_TRUE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_EQ(Starts().size(), 1u) << "only the test started Zefro";
}

TEST_F(EndToEnd, AFileHeldForTheWholeRunEndsTheUpdateAsIncompleteAndZefroIsStillRestarted) {
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, kApp + L"viewer.dll", 90000);
  ASSERT_TRUE(holder.Ready());
  answerFilesInUse = [](const std::wstring&) { return IDCONTINUE; };
  const Outcome out = RunUpdater();
  EXPECT_EQ(out.filesInUseBoxes.size(), 1u);
  ASSERT_EQ(out.messageBoxes.size(), 1u);
  const std::wstring prefix = L"La mise à jour est incomplète : 1 fichier(s) non remplacé(s) ou non effacé(s). "
                              L"Journal : " + kUpdater + L"update_";
  EXPECT_EQ(out.messageBoxes[0].rfind(prefix, 0), 0u) << platform::WideToUtf8(out.messageBoxes[0]);
  EXPECT_TRUE(out.closableAfterRun) << "the window stays open on the error";
  EXPECT_EQ(out.statusAtEnd, ErrorStatusText(out.messageBoxes[0]));
  // Found in use before anything changed, and still in use at its turn: left as it is.
  EXPECT_TRUE(InOrder(out.log, {L"Continuer", L"Ne peut renomer : " + kApp + L"viewer.dll",
                                L"Version précédente conservée : " + kApp + L"viewer.dll", L"Fichiers copiés : 2",
                                L"Fichiers non mis à jour : 1", L"Terminé ...."}));
  const auto failed = std::find(out.log.begin(), out.log.end(), L"Ne peut renomer : " + kApp + L"viewer.dll");
  ASSERT_NE(failed, out.log.end());
  EXPECT_EQ(failed[1].rfind(L"Raison : ", 0), 0u);
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  EXPECT_FALSE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_EQ(Starts().size(), 1u) << "Zefro is restarted: every file is whole";
}

namespace {

// What the updater leaves under LastRun, as Zefro's store reads it.
struct LastRunValues {
  int64_t result = -1;
  int64_t reason = -1;
  int64_t filesNotUpdated = -1;
  std::wstring message = L"(unread)";
  std::wstring logFile;
  std::wstring ended;
};

LastRunValues ReadLastRun() {
  RegistryStore store;
  LastRunValues v;
  EXPECT_TRUE(store.ReadInt64(zefro::kLastRunKey, zefro::kResultValue, v.result)) << platform::WideToUtf8(store.ErrorMessage);
  EXPECT_TRUE(store.ReadInt64(zefro::kLastRunKey, zefro::kReasonValue, v.reason));
  EXPECT_TRUE(store.ReadInt64(zefro::kLastRunKey, zefro::kFilesNotUpdatedValue, v.filesNotUpdated));
  EXPECT_TRUE(store.ReadText(zefro::kLastRunKey, zefro::kMessageValue, v.message));
  EXPECT_TRUE(store.ReadText(zefro::kLastRunKey, zefro::kLogFileValue, v.logFile));
  EXPECT_TRUE(store.ReadText(zefro::kLastRunKey, zefro::kEndedValue, v.ended));
  return v;
}

// An outcome that no run of these tests can leave, so that a value read later is this run's.
void PresetForeignOutcome() {
  RegistryStore().WriteValues(zefro::kLastRunKey, {{zefro::kResultValue, TVariant::OfInt(vt::Integer, 42)},
                                                  {zefro::kFilesNotUpdatedValue, TVariant::OfInt(vt::Integer, 42)},
                                                  {zefro::kMessageValue, TVariant::OfText(L"earlier")}});
}

// The log file that the run wrote in `folder`.
std::wstring LogFileIn(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"update_*.log").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return L"(none)";
  ::FindClose(find);
  return folder + data.cFileName;
}

// YYYY-MM-DD HH:MM:SS, and today.
void ExpectEndedToday(const std::wstring& ended) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t today[16];
  std::swprintf(today, 16, L"%04u-%02u-%02u ", unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay});
  ASSERT_EQ(ended.size(), 19u) << platform::WideToUtf8(ended);
  EXPECT_EQ(ended.rfind(today, 0), 0u) << platform::WideToUtf8(ended);
  EXPECT_EQ(ended[13], L':');
  EXPECT_EQ(ended[16], L':');
}

}  // namespace

TEST_F(EndToEnd, AKilledUpdaterLeavesEveryInstalledFileWholeAndTheNextRunFinishes) {
  const int count = 300;
  StageLargeRelease(count);
  auto name = [](int i) { return LibFile(i); };
  auto content = [](const char* version, int i, size_t size) { return LibContent(version, i, size); };

  // Whatever the instant of the kill, each installed file is its old or its new version.
  auto checkInstalled = [&](const char* when) {
    int fresh = 0;
    for (int i = 0; i < count; ++i) {
      const std::string now = ReadBytes(kApp + L"Lib\\" + name(i));
      const bool whole = now == content("old", i, 4096) || now == content("new", i, 6144);
      EXPECT_TRUE(whole) << when << ": " << platform::WideToUtf8(name(i)) << " holds " << now.size() << " bytes";
      if (!whole) return -1;
      fresh += now[0] == 'n';
    }
    return fresh;
  };
  std::mt19937 random(20261215);
  std::uniform_int_distribution<DWORD> delay(0, 1500);
  int killsDuringTheSwap = 0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE("kill " + std::to_string(attempt));
    RemoveLogs();
    PresetForeignOutcome();
    std::wstring cmd = L"\"" + kUpdater + L"update.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, kUpdater.c_str(),
                                 &si, &pi));
    platform::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    const DWORD start = ::GetTickCount();
    bool installing = false;
    while (!installing && ::GetTickCount() - start < 60000 && ::WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
      // A run after earlier kills may find every file already new, and change nothing.
      for (const std::wstring& line : LogTexts(kUpdater))
        if (line.rfind(L"Renomme : ", 0) == 0 || line == L"Echanges fichiers terminé") installing = true;
    }
    ASSERT_TRUE(installing) << "the updater reached the installation";
    // The first kill comes as soon as the swap is seen to have begun, so that at least one lands in
    // it however fast the swap; the others at random instants after that.
    ::Sleep(attempt == 1 ? 0 : delay(random));
    if (Contains(LogTexts(kUpdater), L"Echanges fichiers terminé")) {
      // The installation is over: a kill now would land in Zefro's start, which is not what this
      // test is about (under Wine a child whose parent dies while starting it can stay half made).
      ::WaitForSingleObject(pi.hProcess, 60000);
      EndStrayZefros();
    } else {
      ::TerminateProcess(pi.hProcess, 9);
      ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
      if (Contains(LogTexts(kUpdater), L"Echanges fichiers terminé")) {
        // The exchanges ended between the look and the kill: not a kill during the swap.
        EndStrayZefros();
      } else {
        ++killsDuringTheSwap;
        // Zefro, started next by the user, knows that its installation may be a mix of two releases.
        const LastRunValues last = ReadLastRun();
        EXPECT_EQ(last.result, 4) << "written before the first change";
        EXPECT_EQ(last.reason, 0);
        ExpectEndedToday(last.ended);
        UpdateOutcome outcome;
        ASSERT_TRUE(ReadUpdateOutcome(outcome));
        EXPECT_EQ(NextStepAfter(outcome), NextStep::StartTheUpdaterNow) << "the guide's reader";
      }
    }
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    const int fresh = checkInstalled("right after the kill");
    ASSERT_GE(fresh, 0);
    std::printf("kill %d: %d of %d files were new\n", attempt, fresh, count);
  }
  ASSERT_GT(killsDuringTheSwap, 0) << "no kill came while the files were swapped: nothing above read its Result 4";

  RemoveLogs();
  EndStrayZefros();
  const Outcome out = RunUpdater();
  EXPECT_TRUE(out.closedItself);
  EXPECT_EQ(checkInstalled("after the next run"), count);
  for (int i = 0; i < count; ++i) {
    const std::wstring installed = kApp + L"Lib\\" + name(i);
    EXPECT_EQ(ReadBytes(installed + L".old"), content("old", i, 4096)) << "the version before the release";
    EXPECT_FALSE(Exists(installed + L".update-tmp")) << "the next run removes what a killed one left";
  }
  // Files that a killed run had already installed are left as they are, backups included.
  const auto copied = std::count(out.log.begin(), out.log.end(), L"Fichier copié !");
  const auto upToDate = std::count_if(out.log.begin(), out.log.end(),
                                      [](const std::wstring& line) { return line.rfind(L"Déjà à jour : ", 0) == 0; });
  EXPECT_EQ(copied + upToDate, count + 1);
  EXPECT_TRUE(Contains(out.log, L"Fichiers copiés : " + std::to_wstring(copied)));
  const LastRunValues last = ReadLastRun();
  EXPECT_EQ(last.result, 0) << "the same release run again completes it";
  EXPECT_EQ(last.reason, 0);
  UpdateOutcome outcome;
  ASSERT_TRUE(ReadUpdateOutcome(outcome));
  EXPECT_EQ(NextStepAfter(outcome), NextStep::SayUpdated);
}

// A kill while the new versions are being prepared: no installed file and no backup has changed,
// and the next run removes the prepared copies and installs the release.
TEST_F(EndToEnd, AKillWhileTheNewVersionsArePreparedChangesNoInstalledFileOrBackup) {
  const int count = 300;
  StageLargeRelease(count);
  const std::wstring lib = kApp + L"Lib\\";
  for (int i = 0; i < count; ++i) WriteBytes(lib + LibFile(i) + L".old", LibContent("older", i, 2048));
  auto preparedCopies = [&] {
    int found = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((lib + L"*.update-tmp").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do ++found;
    while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return found;
  };
  RemoveLogs();
  PresetForeignOutcome();
  std::wstring cmd = L"\"" + kUpdater + L"update.exe\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, kUpdater.c_str(), &si, &pi));
  platform::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  const DWORD start = ::GetTickCount();
  while (preparedCopies() == 0 && ::GetTickCount() - start < 60000 && ::WaitForSingleObject(pi.hProcess, 2) == WAIT_TIMEOUT) {
  }
  ::TerminateProcess(pi.hProcess, 9);
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  for (const std::wstring& line : LogTexts(kUpdater))
    ASSERT_TRUE(line.rfind(L"Effacé : ", 0) != 0 && line.rfind(L"Renomme : ", 0) != 0)
        << "the kill came after the first change: " << platform::WideToUtf8(line);
  const int left = preparedCopies();
  EXPECT_GT(left, 0) << "the kill landed while copies were prepared";
  std::printf("killed with %d of %d copies prepared\n", left, count);
  int64_t result = -1;
  EXPECT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kResultValue, result));
  EXPECT_EQ(result, 42) << "nothing changed, so nothing is claimed as begun";
  for (int i = 0; i < count; ++i) {
    const std::wstring installed = lib + LibFile(i);
    ASSERT_EQ(ReadBytes(installed), LibContent("old", i, 4096)) << platform::WideToUtf8(installed);
    ASSERT_EQ(ReadBytes(installed + L".old"), LibContent("older", i, 2048)) << platform::WideToUtf8(installed);
  }

  RemoveLogs();
  EndStrayZefros();
  const Outcome out = RunUpdater();
  EXPECT_TRUE(out.closedItself) << LastWords(out);
  EXPECT_EQ(preparedCopies(), 0) << "the next run removes what the killed one prepared";
  for (int i = 0; i < count; ++i) {
    const std::wstring installed = lib + LibFile(i);
    EXPECT_EQ(ReadBytes(installed), LibContent("new", i, 6144)) << platform::WideToUtf8(installed);
    EXPECT_EQ(ReadBytes(installed + L".old"), LibContent("old", i, 4096)) << platform::WideToUtf8(installed);
  }
}

// "Update now" clicked twice: two updaters started half a second apart. One installs, the other
// changes nothing and says so; every backup keeps the version before the release, and Zefro is
// started once.
TEST_F(EndToEnd, TwoUpdatersStartedTogetherInstallTheReleaseOnceAndKeepEveryBackup) {
  const int count = 300;
  StageLargeRelease(count);
  std::vector<PROCESS_INFORMATION> updaters;
  for (int i = 0; i < 2; ++i) {
    if (i > 0) ::Sleep(500);
    std::wstring cmd = L"\"" + kUpdater + L"update.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, kUpdater.c_str(), &si, &pi));
    ::CloseHandle(pi.hThread);
    updaters.push_back(pi);
  }
  for (const PROCESS_INFORMATION& pi : updaters) {
    const bool ended = ::WaitForSingleObject(pi.hProcess, 120000 * Slowness()) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(pi.hProcess, 99);
    EXPECT_TRUE(ended) << "each updater closes itself";
    ::CloseHandle(pi.hProcess);
  }
  for (int i = 0; i < count; ++i) {
    const std::wstring installed = kApp + L"Lib\\" + LibFile(i);
    ASSERT_EQ(ReadBytes(installed), LibContent("new", i, 6144)) << platform::WideToUtf8(installed);
    ASSERT_EQ(ReadBytes(installed + L".old"), LibContent("old", i, 4096)) << platform::WideToUtf8(installed);
  }
  EXPECT_EQ(Starts().size(), 1u) << "Zefro is started once";
  // Two runs in the same second share one log file; otherwise each has its own.
  Lines log;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((kUpdater + L"update_*.log").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    for (const std::wstring& line : ReadLinesWhileWritten(kUpdater + data.cFileName)) log.push_back(line);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  const std::wstring other = L" : Une autre mise à jour de Zefro est en cours : rien n'a été changé.";
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::wstring& line) { return line.size() > other.size() &&
                                                                 line.compare(line.size() - other.size(), other.size(), other) == 0; }),
            1);
}


TEST_F(EndToEnd, ACompleteUpdateLeavesResult0AndTheRestartedZefroReadsIt) {
  PresetForeignOutcome();
  const Outcome out = RunUpdater();
  ASSERT_TRUE(out.closedItself);
  const LastRunValues last = ReadLastRun();
  EXPECT_EQ(last.result, 0);
  EXPECT_EQ(last.reason, 0);
  EXPECT_EQ(last.filesNotUpdated, 0);
  EXPECT_EQ(last.message, L"");
  EXPECT_EQ(last.logFile, LogFileIn(kUpdater));
  ExpectEndedToday(last.ended);
  const Lines starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].ends_with(L" | Result 0")) << platform::WideToUtf8(starts[0]);
}

TEST_F(EndToEnd, AFileHeldForTheWholeRunLeavesResult1TheCountAndTheEndBoxForZefro) {
  PresetForeignOutcome();
  fixtures::HelperProcess held(fixtures::Helper::HoldOpen, kApp + L"viewer.dll", 90000);
  ASSERT_TRUE(held.Ready());
  answerFilesInUse = [](const std::wstring&) { return IDCONTINUE; };
  const Outcome out = RunUpdater();
  EXPECT_EQ(out.filesInUseBoxes.size(), 1u);
  ASSERT_EQ(out.messageBoxes.size(), 1u);
  const LastRunValues last = ReadLastRun();
  EXPECT_EQ(last.result, 1);
  EXPECT_EQ(last.reason, static_cast<int>(zefro::LastRunReason::FileInUse));
  EXPECT_EQ(last.filesNotUpdated, 1);
  EXPECT_EQ(last.message, out.messageBoxes[0]) << "the text of the box the user saw";
  EXPECT_EQ(last.logFile, LogFileIn(kUpdater));
  EXPECT_NE(last.message.find(last.logFile), std::wstring::npos);
  ExpectEndedToday(last.ended);
  const Lines starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].ends_with(L" | Result 1")) << "Zefro reads this run's outcome: " << platform::WideToUtf8(starts[0]);
}

TEST_F(EndToEnd, AMissingInstallationFolderLeavesResult3WithTheBoxsMessage) {
  PresetForeignOutcome();
  RegistryStore().Write(zefro::kUpdatesKey, zefro::kExecPathValue, TVariant::OfText(kRoot + L"Missing\\"));
  const Outcome out = RunUpdater();
  const std::wstring message = L"Chemin non trouvé dans la base de registres (ExecPath) !";
  EXPECT_EQ(out.messageBoxes, Lines{message});
  const LastRunValues last = ReadLastRun();
  EXPECT_EQ(last.result, 3);
  EXPECT_EQ(last.reason, static_cast<int>(zefro::LastRunReason::RegistryFolderMissing));
  EXPECT_EQ(last.filesNotUpdated, 0);
  EXPECT_EQ(last.message, message);
  EXPECT_EQ(last.logFile, LogFileIn(kUpdater));
  ExpectEndedToday(last.ended);
  EXPECT_TRUE(Starts().empty());
}

TEST_F(EndToEnd, ASignedUpdaterInstallsAReleaseSignedBySignRelease) {
  SignedUpdaterAndRelease("e2e-a");
  const std::string stagedZefro = ReadBytes(kStage + L"zefro.exe");
  const Outcome out = RunUpdater();
  EXPECT_TRUE(out.messageBoxes.empty()) << platform::WideToUtf8(out.messageBoxes.empty() ? L"" : out.messageBoxes[0]);
  EXPECT_TRUE(out.closedItself);
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  EXPECT_TRUE(ReadBytes(kApp + L"zefro.exe") == stagedZefro) << "the signed zefro.exe is installed";
  EXPECT_FALSE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_TRUE(Contains(out.log, L"Fichiers copiés : 3"));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(EndToEnd, ASignedUpdaterRefusesAStagedFileChangedAfterTheReleaseWasSigned) {
  SignedUpdaterAndRelease("e2e-a");
  // The same size, so that only its checksum tells.
  WriteBytes(kStage + L"viewer.dll", "viewer component, version 66.6.66\r\n");
  const Outcome out = RunUpdater();
  EXPECT_TRUE(InOrder(out.log, {L"Empreinte refusée : " + kStage + L"viewer.dll",
                                L"Version précédente conservée : " + kApp + L"viewer.dll", L"Fichiers copiés : 2",
                                L"Fichiers non mis à jour : 1", L"Terminé ...."}));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  ASSERT_EQ(out.messageBoxes.size(), 1u);
  EXPECT_EQ(out.messageBoxes[0].rfind(L"La mise à jour est incomplète : 1 fichier(s)", 0), 0u)
      << platform::WideToUtf8(out.messageBoxes[0]);
  EXPECT_TRUE(out.closableAfterRun) << "the window stays open on the error";
  EXPECT_EQ(ReadLastRun().reason, static_cast<int>(zefro::LastRunReason::ChecksumRefused));
}

TEST_F(EndToEnd, ASignedUpdaterInstallsNothingFromAnUnsignedManifest) {
  SignedUpdaterAndRelease("e2e-a");
  ::DeleteFileW((kStage + L"current_release.txt.p7s").c_str());
  const Outcome out = RunUpdater();
  const std::wstring refusal =
      L"Le manifeste de la mise à jour n'est pas signé par l'éditeur du programme de mise à jour : " + kStage +
      L"current_release.txt";
  EXPECT_EQ(out.messageBoxes, (Lines{refusal, L"N'existe pas : " + kApp}));
  EXPECT_TRUE(InOrder(out.log, {refusal, L"Echanges fichiers terminé", L"Pas de fichier à effacer !",
                                L"Fichiers copiés : 0", L"Terminé ...."}));
  EXPECT_FALSE(Contains(out.log, L"Début de section ->[LocalFiles]"));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_TRUE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_TRUE(out.closableAfterRun);
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(ReadLastRun().reason, static_cast<int>(zefro::LastRunReason::ManifestNotSigned)) << "the refusal, first";
}

// Another program that takes the updater's own file for itself while the run waits for Zefro must not
// make a signed updater take itself for unsigned: the program that the signed manifest lists, but
// that nobody signed, is still refused.
TEST_F(EndToEnd, ASignedUpdaterWhoseFileAnotherProgramTriesToLockStillRefusesAnUnsignedProgram) {
  SignedUpdaterAndRelease("e2e-unsigned-zefro");
  // The installed Zefro is another build than the staged one: a file already at the release's
  // version would not be installed, nor checked, at all.
  WriteBytes(kApp + L"zefro.exe", ReadBytes(kApp + L"zefro.exe") + std::string(16, '\0'));
  const std::string installedZefro = ReadBytes(kApp + L"zefro.exe");
  StartZefro(6000);
  std::unique_ptr<fixtures::HelperProcess> locker;
  duringRun = [&](DWORD, DWORD) {
    if (locker == nullptr && Contains(LogTexts(kApp), L"Chemin de source : [" + kStage + L"]"))
      locker = std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldAlone, kApp + L"update.exe", 90000);
  };
  const Outcome out = RunUpdater();
  ASSERT_NE(locker, nullptr) << "the run never reached its wait";
  EXPECT_FALSE(locker->Ready()) << "the updater holds its own file, shared for reading and renaming only";
  EXPECT_TRUE(Contains(out.log, L"Signature refusée : " + kStage + L"zefro.exe (fichier non signé)"));
  EXPECT_TRUE(ReadBytes(kApp + L"zefro.exe") == installedZefro) << "the unsigned zefro.exe is not installed";
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  EXPECT_TRUE(Contains(out.log, L"Fichiers non mis à jour : 1"));
  EXPECT_EQ(ReadLastRun().reason, static_cast<int>(zefro::LastRunReason::SignatureRefused));
}

namespace {

std::vector<StagedFile> SampleReleaseSizes() {
  std::vector<StagedFile> files;
  for (const wchar_t* staged : {L"viewer.dll", L"Plugins\\export.dll", L"zefro.exe"})
    files.push_back({platform::ExtractFileName(staged), ReadBytes(kStage + staged).size()});
  return files;
}

// Zefro has no handle on the updater that the shell started: it is found by its file name.
bool WaitUntilNoUpdaterRuns(DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    platform::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    bool running = false;
    for (BOOL ok = ::Process32FirstW(snapshot.Get(), &entry); ok; ok = ::Process32NextW(snapshot.Get(), &entry))
      running = running || _wcsicmp(entry.szExeFile, L"update.exe") == 0;
    if (!running) return true;
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(200);
  }
}

}  // namespace

TEST_F(EndToEnd, TheGuidesExamplesHandOverStartTheUpdaterThroughTheShellAndReadTheCompleteOutcome) {
  PresetForeignOutcome();
  RegistryStore().DeleteKey(zefro::kFilesKey);
  ASSERT_TRUE(WriteUpdateHandOver(kApp, kStage, SampleReleaseSizes()));
  platform::UniqueHandle marker(HoldRunningMarker(kApp));
  ASSERT_TRUE(marker.IsValid());

  // Each start deletes the outcome of the run before, but a Result 4, which stays until a run ends:
  // a run cut short again before its first change must not leave Zefro without it.
  struct Before {
    const char* name;
    int result;
    bool kept;
  };
  const Before befores[] = {
      {"an outcome no run leaves", 42, false},
      {"a complete run", 0, false},
      {"an incomplete run", 1, false},
      {"a run cut short while it changed the installation", 4, true},
  };
  for (const Before& before : befores) {
    SCOPED_TRACE(before.name);
    RegistryStore().WriteValues(zefro::kLastRunKey, {{zefro::kResultValue, TVariant::OfInt(vt::Integer, before.result)},
                                                    {zefro::kMessageValue, TVariant::OfText(L"earlier")}});
    const DWORD missing = StartUpdater(kRoot + L"Missing\\");
    EXPECT_NE(missing, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(missing, static_cast<DWORD>(ERROR_CANCELLED)) << "only the consent prompt declines";
    UpdateOutcome kept;
    ASSERT_EQ(ReadUpdateOutcome(kept), before.kept);
    if (before.kept) {
      EXPECT_EQ(kept.result, 4);
      EXPECT_EQ(NextStepAfter(kept), NextStep::StartTheUpdaterNow) << "the next start of Zefro says so again";
    }
  }
  UpdateOutcome outcome;

  PresetForeignOutcome();
  ASSERT_EQ(StartUpdater(kApp), static_cast<DWORD>(ERROR_SUCCESS));
  const std::wstring waiting = L"En cours d'execution : " + kApp + L"zefro.exe";
  const DWORD start = ::GetTickCount();
  while (!Contains(LogTexts(kApp), waiting) && ::GetTickCount() - start < 30000 * Slowness()) ::Sleep(200);
  EXPECT_TRUE(Contains(LogTexts(kApp), waiting)) << "the updater waits while the guide's marker is held";
  EXPECT_FALSE(ReadUpdateOutcome(outcome)) << "the start deleted the outcome before, and nothing is written while "
                                              "the updater waits";
  marker.Reset();
  ASSERT_TRUE(WaitUntilNoUpdaterRuns(120000 * Slowness()));

  ASSERT_TRUE(ReadUpdateOutcome(outcome));
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.reason, 0);
  EXPECT_EQ(NextStepAfter(outcome), NextStep::SayUpdated);
  EXPECT_EQ(outcome.filesNotUpdated, 0);
  EXPECT_EQ(outcome.message, L"");
  EXPECT_EQ(outcome.logFile, LogFileIn(kUpdater));
  EXPECT_EQ(outcome.ended, ReadLastRun().ended);
  ExpectEndedToday(outcome.ended);
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  const Lines starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].ends_with(L" | Result 0")) << platform::WideToUtf8(starts[0]);
}

namespace {

// An ending of a run, and what the guide's reader must then find.
struct ReadEnding {
  const char* name;
  std::function<std::unique_ptr<fixtures::HelperProcess>()> arrange;
  int result;
  int reason;
  int filesNotUpdated;
  NextStep next;
};

void PrintTo(const ReadEnding& ending, std::ostream* out) { *out << ending.name; }

class GuideReader : public EndToEnd, public ::testing::WithParamInterface<ReadEnding> {};

}  // namespace

TEST_P(GuideReader, ReadsWhatTheRunLeftAndTheTextOfItsEndBox) {
  PresetForeignOutcome();
  const std::unique_ptr<fixtures::HelperProcess> holder = GetParam().arrange();
  answerFilesInUse = [](const std::wstring&) { return IDCONTINUE; };  // a held file ends as incomplete
  const Outcome out = RunUpdater();
  ASSERT_FALSE(out.messageBoxes.empty());
  UpdateOutcome outcome;
  ASSERT_TRUE(ReadUpdateOutcome(outcome));
  std::printf("The guide's reader: Result %d, Reason %d, FilesNotUpdated %d\n", outcome.result, outcome.reason,
              outcome.filesNotUpdated);
  EXPECT_EQ(outcome.result, GetParam().result);
  EXPECT_EQ(outcome.reason, GetParam().reason);
  EXPECT_EQ(outcome.filesNotUpdated, GetParam().filesNotUpdated);
  EXPECT_EQ(NextStepAfter(outcome), GetParam().next);
  EXPECT_EQ(outcome.message, out.messageBoxes.back()) << "the text of the box the user saw last";
  EXPECT_EQ(outcome.logFile, LogFileIn(kUpdater));
  EXPECT_EQ(outcome.ended, ReadLastRun().ended);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, GuideReader,
    ::testing::Values(
        ReadEnding{"AFileHeldForTheWholeRun",
                   [] {
                     auto held = std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldOpen,
                                                                           kApp + L"viewer.dll", 90000);
                     EXPECT_TRUE(held->Ready());
                     return held;
                   },
                   1, static_cast<int>(zefro::LastRunReason::FileInUse), 1, NextStep::ShowAndOfferAgain},
        ReadEnding{"AMissingInstallationFolder",
                   [] {
                     RegistryStore().Write(zefro::kUpdatesKey, zefro::kExecPathValue,
                                           TVariant::OfText(kRoot + L"Missing\\"));
                     return std::unique_ptr<fixtures::HelperProcess>();
                   },
                   3, static_cast<int>(zefro::LastRunReason::RegistryFolderMissing), 0, NextStep::ShowAndOfferAgain}),
    [](const ::testing::TestParamInfo<ReadEnding>& info) { return std::string(info.param.name); });
// A signed updater never goes back to a release signed before the one it installed: e2e-older holds
// the versions before e2e-a's and was signed two seconds before it (a signing time counts whole
// seconds). Refused, it changes nothing; the newer release staged again finds every file in place.
TEST_F(EndToEnd, ASignedUpdaterRefusesAReleaseSignedBeforeTheInstalledOneAndChangesNothing) {
  SignedUpdaterAndRelease("e2e-a");
  const std::string newerSignature = ReadBytes(kStage + L"current_release.txt.p7s");
  Outcome out = RunUpdater();
  ASSERT_TRUE(out.closedItself) << LastWords(out);
  EXPECT_EQ(ReadBytes(kApp + L"installed_release.p7s"), newerSignature) << "kept once the release went in whole";
  EXPECT_FALSE(Exists(kApp + L"installed_release.p7s.update-tmp"));
  const std::vector<std::wstring> files = {L"viewer.dll",     L"viewer.dll.old", L"Plugins\\export.dll",
                                           L"Plugins\\export.dll.old", L"zefro.exe", L"zefro.exe.old"};
  std::vector<std::string> before;
  for (const std::wstring& file : files) before.push_back(ReadBytes(kApp + file));

  EndStrayZefros();
  RemoveLogs();
  SignedUpdaterAndRelease("e2e-older");
  out = RunUpdater();
  const std::wstring refusal = L"La mise à jour a été signée avant la version installée : rien n'a été changé.";
  EXPECT_EQ(out.messageBoxes, (Lines{refusal, L"N'existe pas : " + kApp}));
  EXPECT_TRUE(InOrder(out.log, {refusal, L"Echanges fichiers terminé", L"Pas de fichier à effacer !",
                                L"Fichiers copiés : 0", L"Terminé ...."}));
  EXPECT_FALSE(Contains(out.log, L"Début de section ->[LocalFiles]"));
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(ReadBytes(kApp + files[i]) == before[i]) << platform::WideToUtf8(files[i]) << " changed";
  EXPECT_EQ(ReadBytes(kApp + L"installed_release.p7s"), newerSignature);
  EXPECT_EQ(ReadLastRun().message, refusal + L"\r\n\r\nN'existe pas : " + kApp) << "Zefro reads the reason first";
  EXPECT_EQ(ReadLastRun().reason, static_cast<int>(zefro::LastRunReason::SignedBeforeInstalled));
  EXPECT_EQ(Starts().size(), 1u) << "Zefro is not started by the refused run";

  EndStrayZefros();
  RemoveLogs();
  SignedUpdaterAndRelease("e2e-a");
  out = RunUpdater();
  EXPECT_TRUE(out.closedItself) << LastWords(out);
  EXPECT_TRUE(out.messageBoxes.empty()) << LastWords(out);
  for (const wchar_t* file : {L"viewer.dll", L"Plugins\\export.dll", L"zefro.exe"})
    EXPECT_TRUE(Contains(out.log, L"Déjà à jour : " + kApp + file)) << platform::WideToUtf8(file);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(ReadBytes(kApp + files[i]) == before[i]) << platform::WideToUtf8(files[i]) << " changed";
}

// Under Wine the Restart Manager names nobody: the box says "programme inconnu".
TEST_F(EndToEnd, AFileInUseIsNamedBeforeAnythingChangesAndTryAgainInstallsItOnceItIsFree) {
  auto holder = std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, kApp + L"viewer.dll", 90000);
  ASSERT_TRUE(holder->Ready());
  answerFilesInUse = [&](const std::wstring&) {
    holder.reset();  // the user closes the program that held the file
    return IDTRYAGAIN;
  };
  const Outcome out = RunUpdater();
  ASSERT_EQ(out.filesInUseBoxes.size(), 1u) << LastWords(out);
  EXPECT_NE(out.filesInUseBoxes[0].find(kApp + L"viewer.dll : programme inconnu"), std::wstring::npos)
      << platform::WideToUtf8(out.filesInUseBoxes[0]);
  EXPECT_TRUE(out.messageBoxes.empty()) << LastWords(out);
  EXPECT_TRUE(out.closedItself);
  EXPECT_TRUE(InOrder(out.log, {L"Fichier utilisé : " + kApp + L"viewer.dll", L"Fichiers utilisés : 1",
                                L"Recommencer", L"Renomme : " + kApp + L"viewer.dll en " + kApp + L"viewer.dll.old",
                                L"Fichiers copiés : 3", L"Terminé ...."}));
  EXPECT_FALSE(Contains(out.log, L"Fichiers non mis à jour : 1"));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll.old"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(Starts().size(), 1u);
}

// While the box is open another program writes a file where the release installs one that was
// missing while preparing: after Try again that file's version is kept as the backup, as any
// installed file's is, and the release's is installed.
TEST_F(EndToEnd, AFileWrittenWhileTheBoxIsOpenWhereTheReleaseAddsOneIsKeptAsTheBackup) {
  const std::string filter = "filter plugin, version 10.1.19\r\n";
  WriteBytes(kStage + L"Plugins\\filter.dll", filter);
  RegistryStore().Write(L"\\Updates\\files", L"filter.dll", TVariant::OfInt(vt::Int64, static_cast<int64_t>(filter.size())));
  WriteBytes(kStage + L"current_release.txt",
             "[LocalFiles]\r\nviewer.dll\r\nPlugins\\export.dll\r\nPlugins\\filter.dll\r\n[end]\r\n"
             "[ExtraLocalFiles]\r\nzefro.exe\r\n[end]\r\n[DeleteLocalFiles]\r\noldfilter.dll\r\n[end]\r\n");
  auto holder = std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, kApp + L"viewer.dll", 90000);
  ASSERT_TRUE(holder->Ready());
  answerFilesInUse = [&](const std::wstring&) {
    WriteBytes(kApp + L"Plugins\\filter.dll", "filter plugin, installed by hand\r\n");
    holder.reset();
    return IDTRYAGAIN;
  };
  const Outcome out = RunUpdater();
  ASSERT_EQ(out.filesInUseBoxes.size(), 1u) << LastWords(out);
  EXPECT_TRUE(out.closedItself) << LastWords(out);
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\filter.dll"), "filter plugin, version 10.1.19\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\filter.dll.old"), "filter plugin, installed by hand\r\n");
  EXPECT_FALSE(Contains(out.log, L"N'existe pas [non fatal] : " + kApp + L"Plugins\\filter.dll"));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  EXPECT_EQ(ReadLastRun().result, 0);
}

TEST_F(EndToEnd, ContinueLeavesTheFileInUseAndItsBackupAsTheyWereAndInstallsTheOthers) {
  WriteBytes(kApp + L"viewer.dll.old", "viewer component, version 10.1.17\r\n");
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, kApp + L"viewer.dll", 90000);
  ASSERT_TRUE(holder.Ready());
  answerFilesInUse = [](const std::wstring&) { return IDCONTINUE; };
  const Outcome out = RunUpdater();
  ASSERT_EQ(out.filesInUseBoxes.size(), 1u) << LastWords(out);
  EXPECT_TRUE(InOrder(out.log, {L"Fichier utilisé : " + kApp + L"viewer.dll", L"Continuer",
                                L"Ne peut renomer : " + kApp + L"viewer.dll", L"Fichiers non mis à jour : 1"}));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll.old"), "viewer component, version 10.1.17\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  EXPECT_FALSE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_EQ(ReadLastRun().result, 1);
  EXPECT_TRUE(out.closableAfterRun) << "the window stays open on the incomplete update";
}

// The release's zefro.exe refused for its size: the other files are installed, the installed Zefro,
// whole, is started again, and the run ends incomplete.
TEST_F(EndToEnd, AReleaseWhoseZefroHasTheWrongSizeRestartsTheInstalledZefroAndEndsIncomplete) {
  const std::string installedZefro = ReadBytes(kApp + L"zefro.exe");
  RegistryStore().Write(L"\\Updates\\files", L"zefro.exe", TVariant::OfInt(vt::Int64, 99));
  const Outcome out = RunUpdater();
  ASSERT_EQ(out.messageBoxes.size(), 2u) << LastWords(out);
  EXPECT_EQ(out.messageBoxes[0].rfind(L"La taille (99/", 0), 0u) << platform::WideToUtf8(out.messageBoxes[0]);
  EXPECT_EQ(out.messageBoxes[1].rfind(L"La mise à jour est incomplète : 1 fichier(s)", 0), 0u)
      << platform::WideToUtf8(out.messageBoxes[1]);
  EXPECT_FALSE(Contains(out.log, L"N'existe pas : " + kApp));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.19\r\n");
  EXPECT_TRUE(ReadBytes(kApp + L"zefro.exe") == installedZefro);
  EXPECT_EQ(Starts().size(), 1u) << "the installed Zefro is started again";
  EXPECT_EQ(ReadLastRun().result, 1);
}

TEST_F(EndToEnd, CancelOnAHeldFileListedForDeletionChangesNothingAndStartsNothing) {
  PresetForeignOutcome();
  const std::string zefro = ReadBytes(kApp + L"zefro.exe");
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, kApp + L"oldfilter.dll", 90000);
  ASSERT_TRUE(holder.Ready());
  answerFilesInUse = [](const std::wstring&) { return IDCANCEL; };
  const Outcome out = RunUpdater();
  ASSERT_EQ(out.filesInUseBoxes.size(), 1u) << LastWords(out);
  EXPECT_NE(out.filesInUseBoxes[0].find(kApp + L"oldfilter.dll"), std::wstring::npos);
  EXPECT_TRUE(out.messageBoxes.empty()) << LastWords(out);
  EXPECT_TRUE(InOrder(out.log, {L"Fichier utilisé : " + kApp + L"oldfilter.dll", L"Annuler", L"Stoppé !",
                                L"Terminé ...."}));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll"), "export plugin, version 10.1.18\r\n");
  EXPECT_TRUE(ReadBytes(kApp + L"zefro.exe") == zefro);
  for (const wchar_t* name : {L"viewer.dll", L"Plugins\\export.dll", L"zefro.exe"}) {
    EXPECT_FALSE(Exists(kApp + name + std::wstring(L".old")));
    EXPECT_FALSE(Exists(kApp + name + std::wstring(L".update-tmp")));
  }
  EXPECT_TRUE(Exists(kApp + L"oldfilter.dll"));
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(ReadLastRun().result, 2);
  EXPECT_EQ(ReadLastRun().reason, 0) << "the user's answer, no refusal";
  EXPECT_TRUE(out.closedItself) << "the window closes itself after the closing lines";
}

// The release run a second time while another program keeps an installed file to itself for the
// whole run: that file cannot be compared, is in use, and with Continue keeps the backup of the
// version before the release.
TEST_F(EndToEnd, AReleaseRunAgainWhileAFileIsHeldWithoutReadSharingKeepsTheVersionBeforeItAsBackup) {
  const Outcome first = RunUpdater();
  ASSERT_TRUE(first.closedItself) << LastWords(first);
  ASSERT_EQ(ReadBytes(kApp + L"viewer.dll.old"), "viewer component, version 10.1.18\r\n");
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((kUpdater + L"update_*.log").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    ::DeleteFileW((kUpdater + data.cFileName).c_str());
    ::FindClose(find);
  }
  fixtures::HelperProcess holder(fixtures::Helper::HoldAlone, kApp + L"viewer.dll", 90000);
  ASSERT_TRUE(holder.Ready());
  answerFilesInUse = [](const std::wstring&) { return IDCONTINUE; };
  const Outcome out = RunUpdater();
  EXPECT_EQ(out.filesInUseBoxes.size(), 1u) << LastWords(out);
  EXPECT_TRUE(Contains(out.log, L"Fichiers non mis à jour : 1")) << LastWords(out);
  EXPECT_FALSE(Contains(out.log, L"Renomme : " + kApp + L"viewer.dll en " + kApp + L"viewer.dll.old"));
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll.old"), "viewer component, version 10.1.18\r\n");
  EXPECT_EQ(ReadBytes(kApp + L"Plugins\\export.dll.old"), "export plugin, version 10.1.18\r\n");
}

namespace {

// Starts the installation's updater while the guide's marker is held, and returns once it waits for
// Zefro: it then holds the installation's lock and its own file.
struct WaitingUpdater {
  WaitingUpdater() {
    RemoveLogs();
    marker.Reset(HoldRunningMarker(kApp));
    std::wstring cmd = L"\"" + kUpdater + L"update.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, kUpdater.c_str(), &si, &pi)) return;
    process.Reset(pi.hProcess);
    ::CloseHandle(pi.hThread);
    const std::wstring waiting = L"En cours d'execution : " + kApp + L"zefro.exe";
    const DWORD start = ::GetTickCount();
    while (!waits && ::GetTickCount() - start < 30000 * Slowness()) {
      const Lines log = LogTexts(kApp);
      waits = std::find(log.begin(), log.end(), waiting) != log.end();
      ::Sleep(200);
    }
  }
  // Zefro exits: the updater installs, restarts it and ends.
  bool LetItEnd() {
    marker.Reset();
    const bool ended = ::WaitForSingleObject(process.Get(), 120000 * Slowness()) == WAIT_OBJECT_0;
    EndStrayZefros();
    return ended;
  }
  ~WaitingUpdater() {
    if (process.IsValid() && ::WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process.Get(), 99);
  }
  platform::UniqueHandle marker, process;
  bool waits = false;
};

}  // namespace

// The guide's check for an update in progress finds the lock of an updater that waits for Zefro
// under the name it builds, with upper-case hexadecimal digits, and misses it when only those digits
// are in lower case: mutex names are case-sensitive.
TEST_F(EndToEnd, TheGuidesLockCheckFindsARunningUpdaterByTheUpperCaseNameOnly) {
  const std::wstring prefix = L"Global\\ZefroUpdate-";
  auto holdsAHexLetter = [&](const std::wstring& name) {
    return name.find_first_of(L"ABCDEF", prefix.size()) != std::wstring::npos;
  };
  // The case of the digits shows only in a name that holds a letter A-F. The folder's volume serial
  // stays, its file index does not: the installation folder is made again, its files moved into the
  // new one, until the name holds one. The folders set aside stay, so that no index comes back.
  std::wstring name = UpdateLockName(kApp);
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << platform::WideToUtf8(name);
  const std::wstring app = kApp.substr(0, kApp.size() - 1);
  for (int remade = 1; remade <= 64 && !holdsAHexLetter(name); ++remade) {
    const std::wstring aside = app + L"." + std::to_wstring(remade) + L"\\";
    ASSERT_TRUE(::MoveFileW(app.c_str(), aside.substr(0, aside.size() - 1).c_str())) << ::GetLastError();
    ASSERT_TRUE(::CreateDirectoryW(app.c_str(), nullptr)) << ::GetLastError();
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((aside + L"*").c_str(), &entry);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
      const std::wstring file = entry.cFileName;
      if (file == L"." || file == L"..") continue;
      EXPECT_TRUE(::MoveFileW((aside + file).c_str(), (kApp + file).c_str())) << platform::WideToUtf8(file);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    name = UpdateLockName(kApp);
  }
  ASSERT_TRUE(holdsAHexLetter(name)) << "no installation folder gave a name whose case matters: "
                                     << platform::WideToUtf8(name);
  std::printf("The installation's lock: %s\n", platform::WideToUtf8(name).c_str());
  EXPECT_FALSE(UpdateInProgress(name)) << "no updater runs yet";
  std::wstring lower = name;
  std::transform(lower.begin() + prefix.size(), lower.end(), lower.begin() + prefix.size(),
                 [](wchar_t c) { return std::towlower(c); });
  ASSERT_EQ(lower.substr(0, prefix.size()), prefix) << "the prefix keeps its case";
  ASSERT_NE(lower, name);

  WaitingUpdater updater;
  ASSERT_TRUE(updater.waits) << "the updater reached its wait for Zefro";
  EXPECT_TRUE(UpdateInProgress(name)) << platform::WideToUtf8(name);
  EXPECT_FALSE(UpdateInProgress(lower)) << platform::WideToUtf8(lower);
  ASSERT_TRUE(updater.LetItEnd());
  EXPECT_FALSE(UpdateInProgress(name)) << "the lock goes with the updater";
}

// The guide's replacement of update.exe waits while an updater runs (it holds its own file) and
// swaps the new one in, keeping the old one, once none does; the new updater then runs a release.
TEST_F(EndToEnd, TheGuidesReplacementSwapsANewUpdaterInOnlyWhileNoneRuns) {
  const std::string before = ReadBytes(kApp + L"update.exe");
  const std::string newer = before + std::string(512, '\0');
  WriteBytes(kStage + L"update.exe", newer);
  {
    WaitingUpdater updater;
    ASSERT_TRUE(updater.waits) << "the updater reached its wait for Zefro";
    EXPECT_EQ(ReplaceUpdater(kApp, kStage + L"update.exe", newer.size()), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(ReadBytes(kApp + L"update.exe") == before) << "the running updater is left as it is";
    EXPECT_FALSE(Exists(kApp + L"update.exe.new"));
    ASSERT_TRUE(updater.LetItEnd());
  }
  EXPECT_EQ(ReplaceUpdater(kApp, kStage + L"update.exe", newer.size() + 1), static_cast<DWORD>(ERROR_INVALID_DATA))
      << "a copy of another size is not put in place";
  EXPECT_TRUE(ReadBytes(kApp + L"update.exe") == before);
  EXPECT_FALSE(Exists(kApp + L"update.exe.new"));

  ASSERT_EQ(ReplaceUpdater(kApp, kStage + L"update.exe", newer.size()), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(ReadBytes(kApp + L"update.exe") == newer);
  EXPECT_TRUE(ReadBytes(kApp + L"update.exe.old") == before);
  EXPECT_FALSE(Exists(kApp + L"update.exe.new"));

  RemoveLogs();
  ::DeleteFileW((kApp + L"viewer.dll").c_str());
  CopyHost(std::string(SAMPLES_DIR) + "/installed/viewer.dll", kApp + L"viewer.dll");
  const Outcome out = RunUpdater();
  EXPECT_TRUE(out.closedItself) << "the new updater runs: " << LastWords(out);
  EXPECT_EQ(ReadBytes(kApp + L"viewer.dll"), "viewer component, version 10.1.19\r\n");
}
