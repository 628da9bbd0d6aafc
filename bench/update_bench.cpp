// What an update costs per file beyond the bare file operations. For each release it builds an
// installation and a staged release, records them in the registry as Zefro does, runs the real
// update.exe and times it until it exits, watching its peak memory; then it builds the same
// installation again and times only the bare operations on the same pairs (delete the backup,
// rename the installed file, copy the staged file), with no logging, and once more the bare
// durable replacement that the updater's promises need (the backup as a hard link, the new version
// copied beside the installed file, written through to the disk and renamed over it), file by file
// and batched (every backup and copy, then every flush, then every rename). While the updater runs
// it watches the mixed window: from the first change of an installed file or backup to the last. The
// updater's own memory is its peak less the peak of a bare window of the same build
// (`bare_window.exe` beside the updater), measured in the same round. It prints figures and fails
// nothing.
//
//   update_bench <update.exe> <zefro stand-in.exe> <work folder> [runs] [small-file counts...]
//   update_bench --profile <work folder> [files|mixed] [all|swap|window|elevated]
//
// --profile times, in this process, the parts that an update adds per file, on a release of small
// files (default 1,000) or on the mixed release: reading the manifest, each file's operations as
// the engine makes them, the log file, the hand-off of each report to the window's thread and the
// log view; and the engine's exchanges of that release, whose installed and staged files have equal
// sizes and so are compared by content, against the same release with sizes that differ, in turns.
//
// Every run of the updater holds the same fixed pauses and start-up, so its per-file work is its
// time minus the time of a release of zefro.exe alone. Medians of `runs` runs (default 3) are
// compared, the releases taking turns within each round. Each release is then run a second time
// over the installation it left, as Zefro does after an incomplete update: every file is already
// at the release's version, and only compared.
#include "config/registry_store.h"
#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/log_file.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/update_run.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/win.h"
#include "shell/form_updater.h"
#include "shell/update_worker.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

struct StagedFile {
  std::wstring name;
  size_t bytes;
};

struct Release {
  std::string label;
  std::vector<StagedFile> files;  // besides zefro.exe, which every release carries
};

struct Folders {
  std::wstring root, app, stage, updater;
};

double Seconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = folder + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child + L"\\");
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

bool WriteFileOf(const std::wstring& path, size_t bytes, char fill) {
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  const std::string block(std::min(bytes, 1 * kMiB), fill);
  for (size_t left = bytes; left > 0;) {
    const DWORD chunk = static_cast<DWORD>(std::min(left, block.size()));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), block.data(), chunk, &written, nullptr) || written != chunk) return false;
    left -= chunk;
  }
  return true;
}

// Shares everything: the watch of the mixed window reads files while the updater renames them.
char FirstByte(const std::wstring& path) {
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  char c = 0;
  DWORD got = 0;
  if (!file.IsValid() || !::ReadFile(file.Get(), &c, 1, &got, nullptr) || got != 1) return 0;
  return c;
}

int64_t SizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Laying out a release leaves tens of MiB waiting to be written, and the kernel writes them out
// whenever its timer says, often in the middle of the next timed run. Under Wine the benchmark has
// the host's `sync` write everything out before each timed run, so that every run starts from a
// disk with nothing left to write and pays only for its own writes. False where there is no such
// program (Windows): the runs then share the disk with the write-back.
bool WriteOutPendingWrites() {
  std::wstring commandLine = L"Z:\\bin\\sync";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
    return false;
  ::WaitForSingleObject(process.hProcess, 120000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

// The installation before the update, the release beside it and the registry values that Zefro
// writes before it starts the updater. Installed files start with 'o', staged ones with 'n'.
// `stagedExtraBytes` makes every staged file (but zefro.exe) that much longer than its installed
// version, so that no comparison of contents is needed to tell them apart.
void Prepare(const Folders& f, const Release& release, const std::wstring& updaterExe,
             const std::wstring& zefroExe, size_t stagedExtraBytes = 0) {
  RemoveTree(f.root);
  for (const std::wstring* folder : {&f.root, &f.app, &f.stage, &f.updater})
    ::CreateDirectoryW(folder->c_str(), nullptr);
  ::CopyFileW(updaterExe.c_str(), (f.updater + L"update.exe").c_str(), FALSE);
  ::CopyFileW(zefroExe.c_str(), (f.app + L"zefro.exe").c_str(), FALSE);
  ::CopyFileW(zefroExe.c_str(), (f.stage + L"zefro.exe").c_str(), FALSE);

  RegistryStore store;
  store.DeleteKey(L"\\Updates");
  store.Write(L"\\Updates", L"ExecPath", TVariant::OfText(f.app));
  store.Write(L"\\Updates", L"FilesPath", TVariant::OfText(f.stage));
  // A folder for the 64-bit edition keeps its warning box away.
  store.Write(L"\\Updates", L"zefro64_exepath", TVariant::OfText(f.app));
  store.Write(L"\\Updates\\files", L"zefro.exe", TVariant::OfInt(vt::Int64, SizeOf(f.stage + L"zefro.exe")));

  std::string manifest = "[LocalFiles]\r\nzefro.exe\r\n";
  for (const StagedFile& file : release.files) {
    WriteFileOf(f.app + file.name, file.bytes, 'o');
    WriteFileOf(f.stage + file.name, file.bytes + stagedExtraBytes, 'n');
    store.Write(L"\\Updates\\files", file.name,
                TVariant::OfInt(vt::Int64, static_cast<int64_t>(file.bytes + stagedExtraBytes)));
    manifest += Narrow(file.name) + "\r\n";
  }
  manifest += "[end]\r\n[DeleteLocalFiles]\r\n[end]\r\n";
  platform::UniqueHandle out(::CreateFileW((f.stage + L"current_release.txt").c_str(), GENERIC_WRITE, 0,
                                           nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  ::WriteFile(out.Get(), manifest.data(), static_cast<DWORD>(manifest.size()), &written, nullptr);
}

bool AllInstalled(const Folders& f, const Release& release) {
  for (const StagedFile& file : release.files)
    if (FirstByte(f.app + file.name) != 'n' || FirstByte(f.app + file.name + L".old") != 'o') return false;
  return true;
}

struct UpdaterRun {
  double seconds = 0;
  size_t peakBytes = 0;
  bool complete = false;
  int boxesAnswered = 0;  // a figure that includes a box is not the run's alone
};

// The boxes of a program's process that are open now: message boxes and the files-in-use box.
BOOL CALLBACK CollectBoxes(HWND window, LPARAM param) {
  auto* boxes = reinterpret_cast<std::pair<DWORD, std::vector<HWND>>*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  wchar_t cls[16] = {};
  ::GetClassNameW(window, cls, 16);
  if (pid == boxes->first && ::IsWindowVisible(window) && std::wstring(cls) == L"#32770")
    boxes->second.push_back(window);
  return TRUE;
}

// A run that shows a box would wait for the user for ever: each box is answered as the tests'
// robot answers it (OK; Continue for the files-in-use box, so that the run goes on) and its text
// printed, so that a figure that includes a box is seen as such.
// Returns how many boxes it answered, and through `ended` whether one of them was a message box,
// after which the updater's window stays open until it is closed.
int AnswerBoxes(DWORD pid, bool& ended) {
  std::pair<DWORD, std::vector<HWND>> boxes{pid, {}};
  ::EnumWindows(CollectBoxes, reinterpret_cast<LPARAM>(&boxes));
  for (HWND box : boxes.second) {
    wchar_t text[512] = {};
    ::GetWindowTextW(::GetDlgItem(box, 0xFFFF), text, 512);
    const bool filesInUse = ::GetDlgItem(box, IDTRYAGAIN) != nullptr;
    std::fprintf(stderr, "the updater showed a box, answered %s: %s\n", filesInUse ? "Continue" : "OK",
                 Narrow(text).c_str());
    ::PostMessageW(box, WM_COMMAND, filesInUse ? IDCONTINUE : IDOK, 0);
    if (!filesInUse) ended = true;
  }
  return static_cast<int>(boxes.second.size());
}

BOOL CALLBACK CloseWindowsOf(HWND window, LPARAM pid) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(pid) && ::IsWindowVisible(window)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

// Runs `exe` in `folder` until it exits, watching its peak working set and answering its boxes.
UpdaterRun RunProgram(const std::wstring& exe, const std::wstring& folder) {
  UpdaterRun result;
  std::wstring commandLine = L"\"" + exe + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const double start = Seconds();
  if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
    std::fprintf(stderr, "cannot start %s (error %lu)\n", Narrow(exe).c_str(), ::GetLastError());
    return result;
  }
  platform::UniqueHandle processHandle(process.hProcess), thread(process.hThread);
  const double deadline = start + 900;
  unsigned polls = 0;
  double boxAnsweredAt = -1;
  for (;;) {
    const bool ended = ::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
    if (ended) result.seconds = Seconds() - start;
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (::K32GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters))
      result.peakBytes = std::max(result.peakBytes, static_cast<size_t>(counters.PeakWorkingSetSize));
    if (ended) break;
    if (++polls % 10 == 0) {
      bool endBox = false;
      result.boxesAnswered += AnswerBoxes(process.dwProcessId, endBox);
      if (endBox && boxAnsweredAt < 0) boxAnsweredAt = Seconds();
    }
    // A run that ended on a box leaves its window open for the user to read: closed as the user
    // would close it, a few seconds after the box.
    if (boxAnsweredAt >= 0 && Seconds() - boxAnsweredAt > 3) {
      std::fprintf(stderr, "the updater's window stayed open after its box: closed by the benchmark\n");
      ::EnumWindows(CloseWindowsOf, static_cast<LPARAM>(process.dwProcessId));
      boxAnsweredAt = Seconds();
    }
    if (Seconds() > deadline) {
      std::fprintf(stderr, "%s did not end within 900 s; ended by the benchmark\n", Narrow(exe).c_str());
      ::TerminateProcess(process.hProcess, 1);
      return result;
    }
  }
  return result;
}

// The time from the first change of an installed file or backup to the last, seen from outside
// the updater: the backup of the release's first file appearing (no backup is there before), then
// its last file holding its new version. Polled every millisecond, so the figure is good to about
// two milliseconds. Negative when either was not seen.
class MixedWindowWatch {
 public:
  MixedWindowWatch(const Folders& f, const Release& release) {
    if (release.files.empty()) return;
    const std::wstring firstBackup = f.app + release.files.front().name + L".old";
    const std::wstring last = f.app + release.files.back().name;
    watcher_ = std::thread([this, firstBackup, last] {
      while (!stop_ && ::GetFileAttributesW(firstBackup.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(1);
      if (stop_) return;
      const double first = Seconds();
      while (!stop_ && FirstByte(last) != 'n') ::Sleep(1);
      if (!stop_) seconds_ = Seconds() - first;
    });
  }
  // Once the updater has ended.
  double Result() {
    if (!watcher_.joinable()) return -1;
    stop_ = true;
    watcher_.join();
    return seconds_;
  }

 private:
  std::atomic<bool> stop_{false};
  double seconds_ = -1;
  std::thread watcher_;
};

UpdaterRun RunUpdater(const Folders& f, const Release& release, double* mixedWindow = nullptr) {
  MixedWindowWatch watch(f, release);
  UpdaterRun result = RunProgram(f.updater + L"update.exe", f.updater);
  const double window = watch.Result();
  if (mixedWindow) *mixedWindow = window;
  result.complete = result.seconds > 0 && AllInstalled(f, release);
  return result;
}

// The bare operations never put a file over an existing name and never wait for the disk. The
// durable ones are the least that an updater needs whose installed name always holds a whole
// version, even after a power cut: the backup as a second name of the installed file, the new
// version copied beside it, written through to the disk and renamed over it. On ext4 that rename
// also makes the kernel start writing the new version out (its guard against empty files after a
// crash), which a copy to a free name does not.
// The batched one makes the same durable steps phase by phase: every backup and copy, then every
// flush, then every rename, so that the disk sees the flushes together.
enum class Baseline { Bare, Durable, Batched };

double RunBatchedReplacement(const Folders& f, const std::vector<std::wstring>& names) {
  const double start = Seconds();
  for (const std::wstring& name : names) {
    const std::wstring installed = f.app + name, backup = installed + L".old";
    if (::GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) ::DeleteFileW(backup.c_str());
    ::CreateHardLinkW(backup.c_str(), installed.c_str(), nullptr);
    ::CopyFileW((f.stage + name).c_str(), (installed + L".new-version").c_str(), FALSE);
  }
  for (const std::wstring& name : names) {
    platform::UniqueHandle written(::CreateFileW((f.app + name + L".new-version").c_str(), GENERIC_WRITE,
                                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ::FlushFileBuffers(written.Get());
  }
  for (const std::wstring& name : names)
    ::MoveFileExW((f.app + name + L".new-version").c_str(), (f.app + name).c_str(), MOVEFILE_REPLACE_EXISTING);
  return Seconds() - start;
}

double RunBareOperations(const Folders& f, const Release& release, Baseline baseline) {
  std::vector<std::wstring> names = {L"zefro.exe"};
  for (const StagedFile& file : release.files) names.push_back(file.name);
  if (baseline == Baseline::Batched) return RunBatchedReplacement(f, names);
  const double start = Seconds();
  for (const std::wstring& name : names) {
    const std::wstring installed = f.app + name, backup = installed + L".old";
    if (::GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) ::DeleteFileW(backup.c_str());
    if (baseline == Baseline::Durable) {
      const std::wstring newVersion = installed + L".new-version";
      ::CreateHardLinkW(backup.c_str(), installed.c_str(), nullptr);
      ::CopyFileW((f.stage + name).c_str(), newVersion.c_str(), FALSE);
      platform::UniqueHandle written(::CreateFileW(newVersion.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ::FlushFileBuffers(written.Get());
      written.Reset();
      ::MoveFileExW(newVersion.c_str(), installed.c_str(), MOVEFILE_REPLACE_EXISTING);
    } else {
      ::MoveFileW(installed.c_str(), backup.c_str());
      ::CopyFileW((f.stage + name).c_str(), installed.c_str(), FALSE);
    }
  }
  return Seconds() - start;
}

Release SmallFiles(int count) {
  Release release{std::to_string(count) + " files of 4 KiB", {}};
  for (int i = 0; i < count; ++i) release.files.push_back({L"file" + std::to_wstring(i) + L".dat", 4 * kKiB});
  return release;
}

Release Mixed() {
  Release release{"200 x 64 KiB + 2 x 20 MiB + 10 MiB", {}};
  for (int i = 0; i < 200; ++i) release.files.push_back({L"part" + std::to_wstring(i) + L".dll", 64 * kKiB});
  release.files.push_back({L"big1.dat", 20 * kMiB});
  release.files.push_back({L"big2.dat", 20 * kMiB});
  release.files.push_back({L"medium.dat", 10 * kMiB});
  return release;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A reporter that shows nothing: the engine's own cost.
class SilentReporter : public RunReporter {
 public:
  void ShowStatus(const std::wstring&) override {}
  void AddLogLine(const std::wstring&) override { ++lines; }
  void ShowMessage(const std::wstring&) override {}
  FilesInUseAnswer AskAboutFilesInUse(const std::wstring&) override { return FilesInUseAnswer::Continue; }
  void ShowProgress(platform::TaskbarState) override {}
  void ShowProgress(uint64_t, uint64_t) override {}
  void AllowCancel(bool) override {}
  void RunClosing(bool) override {}
  size_t lines = 0;
};

// The exchanges of `installs`, each prepared (the first of the engine's three phases). The listings
// point into the vector, whose elements stay where they are when it is returned.
std::vector<FileExchange> PreparedExchanges(UpdateRun& run, const InstallList& installs) {
  std::vector<FileExchange> exchanges;
  exchanges.reserve(installs.size());
  for (size_t i = 0; i < installs.size(); ++i) exchanges.emplace_back(installs[i], i);
  ListingsByDestination listings;
  for (FileExchange& exchange : exchanges) exchange.Prepare(run, listings);
  return exchanges;
}

// Keeps the lines of each file's turn, so that the bare swap below writes the same lines.
class LinesOfEachFile : public SilentReporter {
 public:
  void AddLogLine(const std::wstring& text) override {
    SilentReporter::AddLogLine(text);
    if (current < lines.size()) lines[current].push_back(text);
  }
  std::vector<std::vector<std::wstring>> lines;
  size_t current = 0;
};

// What an elevated run requires of the files it changes, with its installation folder held as the
// run holds it (the manifest's reading holds the folders on each destination's way).
struct AsAnElevatedRun {
  AsAnElevatedRun(UpdateRun& run, const Folders& f, bool elevated) : where(elevated, &run.Held()) {
    if (elevated) run.HoldUntilTheEnd(f.app, HoldFolder(f.app));
  }
  const FilesMustLieWhereNamed where;
};

// What a bare swap does besides the backup link and the rename through the new version's handle.
enum SwapWork : unsigned { kLinkAndRename = 0, kCheck = 1, kLogLines = 2, kProgress = 4 };

struct NewVersionByHand {
  std::wstring installed, newVersion;
  platform::UniqueHandle held;
};

// Untimed: each new version copied beside its installed file, written through to the disk and held
// with the access that the engine's rename through its handle needs, as preparing leaves them.
std::vector<NewVersionByHand> NewVersionsByHand(const Folders& f, const std::vector<std::wstring>& names) {
  std::vector<NewVersionByHand> versions;
  for (const std::wstring& name : names) {
    NewVersionByHand v{f.app + name, f.app + name + L".update-tmp", {}};
    ::CopyFileW((f.stage + name).c_str(), v.newVersion.c_str(), FALSE);
    v.held.Reset(::CreateFileW(v.newVersion.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ::FlushFileBuffers(v.held.Get());
    versions.push_back(std::move(v));
  }
  return versions;
}

// The least swap that keeps the run's promises, file by file: the previous version kept as a second
// name, the new version renamed over the installed one through the handle that held it since it was
// written; with `work`, each file's log lines written as the run writes them (to the reporter and
// the log file, each line as it comes), the check that each file lies where named that an elevated
// run makes, and the progress.
double RunBareSwap(std::vector<NewVersionByHand>& versions, unsigned work,
                   const std::vector<std::vector<std::wstring>>& lines, LogFile& log, RunReporter& reporter) {
  const FilesMustLieWhereNamed checked((work & kCheck) != 0);
  const double start = Seconds();
  for (size_t i = 0; i < versions.size(); ++i) {
    NewVersionByHand& v = versions[i];
    size_t next = 0;
    // The lines of the turn in the run's order: the backup's two, then the copy's.
    auto writeLines = [&](size_t upTo) {
      for (; (work & kLogLines) && i < lines.size() && next < lines[i].size() && next < upTo; ++next) {
        reporter.AddLogLine(lines[i][next]);
        log.Append(LogFileLine(platform::Now(), lines[i][next]));
      }
    };
    writeLines(1);
    // Checked, the link is made as the engine makes it: through the handle whose final path was read.
    if (work & kCheck)
      KeepBackupOf(v.installed, v.installed + L".old");
    else
      ::CreateHardLinkW((v.installed + L".old").c_str(), v.installed.c_str(), nullptr);
    writeLines(3);
    if (LiesWhereNamed(v.held.Get(), v.newVersion)) {
      const size_t nameBytes = v.installed.size() * sizeof(wchar_t);
      std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
      auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
      info->ReplaceIfExists = TRUE;
      info->FileNameLength = static_cast<DWORD>(nameBytes);
      std::memcpy(info->FileName, v.installed.c_str(), nameBytes);
      ::SetFileInformationByHandle(v.held.Get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
    }
    v.held.Reset();
    writeLines(SIZE_MAX);
    if (work & kProgress) reporter.ShowProgress(versions.size() + i + 1, 2 * versions.size());
  }
  return Seconds() - start;
}

// The time Zefro is a mix of two releases is the swap's: the engine's swap (checked as every run
// under Wine is, logged, with its progress) against bare swaps that add one part at a time to the
// backup link and the rename (the check, the log lines, the progress), each over a fresh layout, in
// rounds whose order turns. The target: the engine's swap at most 1.25 x the bare swap that does
// the same per-file work.
void ProfileTheSwap(const Folders& f, const Release& release, RegistryStore& settings, const RunServices& services,
                    const std::function<InstallList(UpdateRun&)>& listedInstalls) {
  const std::wstring self = platform::ProgramFileName();
  std::vector<std::wstring> names = {L"zefro.exe"};
  for (const StagedFile& file : release.files) names.push_back(file.name);
  const size_t count = names.size();
  auto perFile = [&](double seconds) { return 1e6 * seconds / count; };
  // The lines of each file's turn, as the engine logs them for this release.
  LinesOfEachFile captured;
  captured.lines.resize(count);
  {
    Prepare(f, release, self, self);
    UpdateRun run(captured, settings, services);
    const AsAnElevatedRun checked(run, f, true);
    InstallList installs = listedInstalls(run);
    std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
    FlushPrepared(run, exchanges);
    for (size_t i = 0; i < exchanges.size(); ++i) {
      captured.current = i;
      exchanges[i].Swap(run);
    }
  }
  constexpr int kVariants = 5;  // the engine, then the bare swaps with more and more of its work
  const unsigned bareWork[kVariants] = {0, kLinkAndRename, kCheck, kCheck | kLogLines, kCheck | kLogLines | kProgress};
  const char* const labels[kVariants] = {
      "the engine's swap (checked, logged, with its progress)", "  bare swap: the backup link and the rename",
      "  the same and the check of each file's final path", "  the same and the file's log lines",
      "  the same and the progress (the same per-file work)"};
  std::vector<double> rounds[kVariants];
  std::vector<double> ratios, ratiosWithoutProgress;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    double seconds[kVariants] = {};
    for (int k = 0; k < kVariants; ++k) {
      const int variant = (round + k) % kVariants;
      Prepare(f, release, self, self);
      WriteOutPendingWrites();
      SilentReporter quiet;
      if (variant == 0) {
        UpdateRun run(quiet, settings, services);
        const AsAnElevatedRun checked(run, f, true);
        InstallList installs = listedInstalls(run);
        std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
        FlushPrepared(run, exchanges);
        const double start = Seconds();
        for (size_t i = 0; i < exchanges.size(); ++i) {
          exchanges[i].Swap(run);
          run.Reporter().ShowProgress(exchanges.size() + i + 1, 2 * exchanges.size());
        }
        seconds[variant] = Seconds() - start;
      } else {
        std::vector<NewVersionByHand> versions = NewVersionsByHand(f, names);
        LogFile log(f.updater + L"bare-swap.log");
        log.Open({});
        seconds[variant] = RunBareSwap(versions, bareWork[variant], captured.lines, log, quiet);
      }
    }
    for (int k = 0; k < kVariants; ++k) rounds[k].push_back(perFile(seconds[k]));
    ratios.push_back(seconds[0] / seconds[4]);
    ratiosWithoutProgress.push_back(seconds[0] / seconds[3]);
  }
  std::printf("the swap, split (microseconds per file, %d rounds, order turning)\n", kRounds);
  for (int k = 0; k < kVariants; ++k) {
    std::printf("%-58s %8.0f  (rounds:", labels[k], Median(rounds[k]));
    for (const double t : rounds[k]) std::printf(" %.0f", t);
    std::printf(")\n");
  }
  auto addedBy = [&](int with, int without) {
    std::vector<double> added;
    for (size_t r = 0; r < rounds[with].size(); ++r) added.push_back(rounds[with][r] - rounds[without][r]);
    return Median(added);
  };
  std::printf("%-58s %8.0f\n", "  of which the check adds, median within a round", addedBy(2, 1));
  std::printf("%-58s %8.0f\n", "  the log lines add", addedBy(3, 2));
  std::printf("%-58s %8.0f\n", "  the progress adds", addedBy(4, 3));
  std::printf("%-58s %8.0f\n", "  the engine adds beyond the same work", addedBy(0, 4));
  std::printf("%-58s %8.3f  (from %.3f to %.3f; target 1.25)\n", "  engine's swap / the same per-file work, median",
              Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("%-58s %8.3f\n", "  the same, the progress left out of both", Median(ratiosWithoutProgress));
}

void PrintRounds(const char* label, const std::vector<double>& rounds) {
  std::printf("%-58s %8.0f  (rounds:", label, Median(rounds));
  for (const double t : rounds) std::printf(" %.0f", t);
  std::printf(")\n");
}

// The median of a[round] / b[round], and its range.
void PrintRatios(const char* label, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t round = 0; round < a.size(); ++round) ratios.push_back(a[round] / b[round]);
  std::printf("%-58s %8.3f  (from %.3f to %.3f)\n", label, Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

// What an elevated run adds to the engine's exchanges (every run under Wine is elevated): the check
// that each file lies where named, then the reads of staged files with the user's rights and the
// checked deletions. Each in rounds that take both sides in turns, the first of the two alternating.
void ProfileTheElevatedRun(const Folders& f, const Release& release, RegistryStore& settings,
                           const RunServices& services, const std::function<InstallList(UpdateRun&)>& listedInstalls) {
  const std::wstring self = platform::ProgramFileName();
  std::vector<std::wstring> names = {L"zefro.exe"};
  for (const StagedFile& file : release.files) names.push_back(file.name);
  auto perFile = [&](double seconds) { return 1e6 * seconds / names.size(); };
  SilentReporter quiet;
  double start = 0;
  constexpr int kRounds = 8;
  // What the elevated run's check that each file lies where named adds to the engine's exchanges
  // (every run under Wine is elevated): with it and without, the first of the two alternating.
  std::vector<double> checkedRounds, uncheckedRounds;
  for (int round = 0; round < kRounds; ++round) {
    const bool checkFirst = round % 2 == 0;
    for (const bool check : {checkFirst, !checkFirst}) {
      Prepare(f, release, self, self);
      WriteOutPendingWrites();
      UpdateRun run(quiet, settings, services);
      const AsAnElevatedRun checked(run, f, check);
      InstallList installs = listedInstalls(run);
      start = Seconds();
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      FlushPrepared(run, exchanges);
      for (FileExchange& exchange : exchanges) exchange.Swap(run);
      (check ? checkedRounds : uncheckedRounds).push_back(perFile(Seconds() - start));
    }
  }
  PrintRounds("the engine's exchanges, each file checked where named", checkedRounds);
  PrintRounds("  the same, unchecked", uncheckedRounds);
  std::vector<double> checkShare;
  for (size_t round = 0; round < checkedRounds.size(); ++round)
    checkShare.push_back((checkedRounds[round] - uncheckedRounds[round]) / uncheckedRounds[round]);
  std::printf("%-58s %8.3f  (from %.3f to %.3f; target 0.1)\n", "  the checks' share of the exchanges, median",
              Median(checkShare), *std::min_element(checkShare.begin(), checkShare.end()),
              *std::max_element(checkShare.begin(), checkShare.end()));

  // What an elevated run's reads with the user's rights and its checked deletions add: the
  // manifest's reading and the engine's exchanges with every staged file opened under the user's
  // token, against the same opened as the process, then the deletion of every backup through a
  // checked handle (its final path compared with its name) against a deletion by name; the first
  // of the two alternating in each round.
  std::vector<double> asTheUser, asTheProcess, checkedDeletions, namedDeletions;
  for (int round = 0; round < kRounds; ++round) {
    const bool userFirst = round % 2 == 0;
    for (const bool user : {userFirst, !userFirst}) {
      Prepare(f, release, self, self);
      WriteOutPendingWrites();
      const StagedReadsWithTheUsersRights reads(user);
      UpdateRun run(quiet, settings, services);
      start = Seconds();
      InstallList installs = listedInstalls(run);
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      FlushPrepared(run, exchanges);
      for (FileExchange& exchange : exchanges) exchange.Swap(run);
      (user ? asTheUser : asTheProcess).push_back(perFile(Seconds() - start));
      const AsAnElevatedRun checked(run, f, user);
      start = Seconds();
      for (const std::wstring& name : names) {
        const std::wstring backup = f.app + name + L".old";
        if (user)
          RemoveFile(backup);
        else
          ::DeleteFileW(backup.c_str());
      }
      (user ? checkedDeletions : namedDeletions).push_back(perFile(Seconds() - start));
    }
  }
  PrintRounds("the manifest and exchanges, staged files read as the user", asTheUser);
  PrintRounds("  the same, read with the process's own rights", asTheProcess);
  PrintRatios("  as the user / as the process within a round, median", asTheUser, asTheProcess);
  PrintRounds("deleting each backup through a checked handle (elevated)", checkedDeletions);
  PrintRounds("  the same, by name", namedDeletions);
  std::vector<double> addedShare;
  for (size_t round = 0; round < checkedDeletions.size(); ++round)
    addedShare.push_back(
        (checkedDeletions[round] - namedDeletions[round] + asTheUser[round] - asTheProcess[round]) /
        asTheProcess[round]);
  std::printf("%-58s %8.3f\n", "  reads and deletions' added cost / the exchanges, median", Median(addedShare));
}

int Profile(const std::wstring& work, const Release& release, const std::wstring& part) {
  platform::CaptureFormatSettings();
  platform::Application.Initialize();
  const Folders f{work + L"Profile\\", work + L"Profile\\App\\", work + L"Profile\\Stage\\",
                  work + L"Profile\\Updater\\"};
  const size_t count = release.files.size();
  const std::wstring self = platform::ProgramFileName();
  auto prepare = [&] { Prepare(f, release, self, self); };
  auto perFile = [&](double seconds) { return 1e6 * seconds / (count + 1); };
  std::printf("profile of %s (and zefro.exe), microseconds per file\n", release.label.c_str());

  SilentReporter silent;
  double start = 0;
  RegistryStore settings;
  RunServices services;
  services.logFolder = f.updater;
  services.logFileName = L"profile.log";
  services.isDryRun = [] { return false; };
  auto listedInstalls = [&](UpdateRun& run) {
    InstallList installs;
    ReadManifestSection(run, {f.app, f.stage}, ReadReleaseManifest({f.app, f.stage}), ManifestSection::LocalFiles,
                        installs);
    return installs;
  };

  std::vector<std::wstring> names = {L"zefro.exe"};
  for (const StagedFile& file : release.files) names.push_back(file.name);
  if (part == L"swap" || part == L"elevated") {
    if (part == L"swap")
      ProfileTheSwap(f, release, settings, services, listedInstalls);
    else
      ProfileTheElevatedRun(f, release, settings, services, listedInstalls);
    RemoveTree(f.root);
    return 0;
  }
  if (part == L"all") {
    prepare();
    const double bare = RunBareOperations(f, release, Baseline::Bare);
    std::printf("%-58s %8.0f\n", "bare operations (delete backup, rename, copy)", perFile(bare));

    // The file operations that an exchange makes, with no report and no log.
    prepare();
    start = Seconds();
    for (const std::wstring& name : names) {
      const std::wstring installed = f.app + name, source = f.stage + name, backup = installed + L".old";
      platform::FileExists(backup);
      platform::FileExists(installed);
      KeepBackupOf(installed, backup);
      platform::FileExists(source);
      InstallNewVersion(source, installed);
    }
    std::printf("%-58s %8.0f\n", "the exchange's file operations and probes", perFile(Seconds() - start));

    // What finding an up-to-date file adds to every file of the release: the installed and staged
    // files here have equal sizes and other bytes, so each pays the content comparison (a release
    // whose files change size pays two attribute reads). The second pass is a release run again.
    prepare();
    start = Seconds();
    size_t same = 0;
    for (const std::wstring& name : names) same += InstalledHoldsStagedBytes(f.stage + name, f.app + name);
    std::printf("%-58s %8.0f\n", "comparing with the installed file (same size, other bytes)",
                perFile(Seconds() - start));
    for (const std::wstring& name : names) ::CopyFileW((f.stage + name).c_str(), (f.app + name).c_str(), FALSE);
    start = Seconds();
    for (const std::wstring& name : names) same += InstalledHoldsStagedBytes(f.stage + name, f.app + name);
    std::printf("%-58s %8.0f  (%zu of %zu the same)\n", "comparing, every file already at the release",
                perFile(Seconds() - start), same, 2 * names.size());

    prepare();
    {
      UpdateRun run(silent, settings, services);
      InstallList installs;
      start = Seconds();
      ReadManifestSection(run, {f.app, f.stage}, ReadReleaseManifest({f.app, f.stage}), ManifestSection::LocalFiles,
                          installs);
      std::printf("%-58s %8.0f\n", "reading the manifest with the size check, logged", perFile(Seconds() - start));
      start = Seconds();
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      const double prepared = Seconds();
      FlushPrepared(run, exchanges);
      const double flushed = Seconds();
      for (FileExchange& exchange : exchanges) exchange.Swap(run);
      const double swapped = Seconds();
      std::printf("%-58s %8.0f\n", "the engine's exchanges, logged to the file only", perFile(swapped - start));
      std::printf("%-58s %8.0f\n", "  preparing (compare, create, copy, check)", perFile(prepared - start));
      std::printf("%-58s %8.0f\n", "  flushing, in the release's order", perFile(flushed - prepared));
      std::printf("%-58s %8.0f\n", "  swapping (backup, rename, log)", perFile(swapped - flushed));
    }
    // After a files-in-use box the run prepares everything again: what that costs, against reading
    // again only what preparing read of the installation (each installed file's entry, its
    // backup's attributes, its identity through one handle), which would leave the listings whose
    // installed side did not change as they were.
    prepare();
    {
      UpdateRun run(silent, settings, services);
      InstallList installs = listedInstalls(run);
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      start = Seconds();
      size_t readable = 0;
      for (const InstallPair& pair : installs) {
        EntryOf(pair.destination);
        ::GetFileAttributesW((pair.destination + L".old").c_str());
        platform::UniqueHandle file(OpenToRead(pair.destination));
        if (file.IsValid() && IdentityOf(file.Get())) ++readable;
      }
      std::printf("%-58s %8.0f  (%zu read)\n", "after a box: the installation's facts read again",
                  perFile(Seconds() - start), readable);
      start = Seconds();
      exchanges.clear();
      exchanges = PreparedExchanges(run, installs);
      std::printf("%-58s %8.0f\n", "after a box: every listing prepared again", perFile(Seconds() - start));
    }
    // Continue with files still held: the look right before the swap waits out passing locks once
    // for all of them, and each is probed once at its turn. The swap, which is the time Zefro is a
    // mix of two releases, with 20 files held against none; the target is at most one retry period
    // (about 2 s) more.
    for (const size_t heldCount : {size_t{0}, size_t{20}}) {
      prepare();
      UpdateRun run(silent, settings, services);
      InstallList installs = listedInstalls(run);
      std::vector<platform::UniqueHandle> held;
      for (size_t i = 0; i < heldCount && i < installs.size(); ++i)
        held.emplace_back(::CreateFileW(installs[i].destination.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      FlushPrepared(run, exchanges);
      const double looked = Seconds();
      LookForFilesInUse(run, exchanges, {}, true);  // as after Continue: no box, the held files marked
      start = Seconds();
      for (FileExchange& exchange : exchanges) exchange.Swap(run);
      std::printf("after Continue, %2zu files held: the look before the swap %8.0f ms, the swap %8.0f ms\n", heldCount,
                  1e3 * (start - looked), 1e3 * (Seconds() - start));
    }
    // What an elevated run adds to them: each file that the exchange creates, renames or keeps a
    // backup of is checked through its handle to lie where its name says. Wine gives every process an
    // administrator's token, so every run of update.exe under Wine pays this.
    prepare();
    {
      SilentReporter uncounted;
      UpdateRun run(uncounted, settings, services);
      const AsAnElevatedRun checked(run, f, true);
      InstallList installs = listedInstalls(run);
      start = Seconds();
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      FlushPrepared(run, exchanges);
      for (FileExchange& exchange : exchanges) exchange.Swap(run);
      std::printf("%-58s %8.0f\n", "the same, each file checked to lie where named (elevated)",
                  perFile(Seconds() - start));
    }
    ProfileTheSwap(f, release, settings, services, listedInstalls);
    // What the comparison of contents adds to the engine's exchanges: the release above (equal sizes,
    // so every file is compared) against the same release with every staged file one byte longer
    // (no file needs a comparison), taking turns over fresh layouts, each after the disk was synced.
    // Each round runs both, the first of the two alternating, and the ratio within a round is read
    // rather than the rounds' spread: under Wine a round can take half as long again as the next.
    {
      SilentReporter quiet;  // the log lines counted below are those of the one run above
      std::vector<double> compared, notCompared, comparedPreparing, notComparedPreparing;
      constexpr int kRounds = 8;
      for (int round = 0; round < kRounds; ++round) {
        const size_t first = round % 2;
        for (const size_t extra : {first, 1 - first}) {
          Prepare(f, release, self, self, extra);
          WriteOutPendingWrites();
          UpdateRun run(quiet, settings, services);
          InstallList installs = listedInstalls(run);
          start = Seconds();
          std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
          (extra == 0 ? comparedPreparing : notComparedPreparing).push_back(perFile(Seconds() - start));
          FlushPrepared(run, exchanges);
          for (FileExchange& exchange : exchanges) exchange.Swap(run);
          (extra == 0 ? compared : notCompared).push_back(perFile(Seconds() - start));
        }
      }
      PrintRounds("the engine's exchanges, equal sizes (compared), median", compared);
      PrintRounds("  the same, staged files one byte longer (not compared)", notCompared);
      PrintRatios("  compared / not compared within a round, median", compared, notCompared);
      // Preparing is where the comparison runs, and it writes nothing through to the disk, whose
      // flushes make most of the rounds' spread.
      PrintRounds("  their preparing, compared, median", comparedPreparing);
      PrintRounds("  their preparing, not compared, median", notComparedPreparing);
      PrintRatios("  their preparing, compared / not compared in a round, median", comparedPreparing,
                  notComparedPreparing);


      // What the look for files in use adds to the engine's exchanges when no file is in use: the
      // same release with the look and without it, the first of the two alternating in each round.
      std::vector<double> looked, notLooked, lookAlone;
      for (int round = 0; round < kRounds; ++round) {
        const bool lookFirst = round % 2 == 0;
        for (const bool look : {lookFirst, !lookFirst}) {
          Prepare(f, release, self, self);
          WriteOutPendingWrites();
          UpdateRun run(quiet, settings, services);
          InstallList installs = listedInstalls(run);
          start = Seconds();
          std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
          FlushPrepared(run, exchanges);
          if (look) {
            const double lookStart = Seconds();
            LookForFilesInUse(run, exchanges, {});
            lookAlone.push_back(perFile(Seconds() - lookStart));
          }
          for (FileExchange& exchange : exchanges) exchange.Swap(run);
          (look ? looked : notLooked).push_back(perFile(Seconds() - start));
        }
      }
      PrintRounds("the engine's exchanges with the look for files in use", looked);
      PrintRounds("  the same without the look", notLooked);
      PrintRatios("  with / without the look within a round, median (target 1.05)", looked, notLooked);
      PrintRounds("  the look alone (nothing in use)", lookAlone);
      std::vector<double> lookShare;
      for (size_t round = 0; round < lookAlone.size(); ++round) lookShare.push_back(lookAlone[round] / looked[round]);
      std::printf("%-58s %8.3f\n", "  the look's share of the exchanges with it, median", Median(lookShare));

      ProfileTheElevatedRun(f, release, settings, services, listedInstalls);
    }
    // The same flushes in other orders, each over a fresh layout.
    for (const bool reversed : {false, true}) {
      prepare();
      WriteOutPendingWrites();
      UpdateRun run(silent, settings, services);
      InstallList installs = listedInstalls(run);
      std::vector<FileExchange> exchanges = PreparedExchanges(run, installs);
      start = Seconds();
      if (reversed) {
        for (auto exchange = exchanges.rbegin(); exchange != exchanges.rend(); ++exchange) exchange->Flush();
      } else {
        FlushPrepared(run, exchanges);
      }
      std::printf(
          "%-58s %8.0f\n",
          reversed ? "  flushing, last prepared first (after sync)" : "  flushing, in the release's order (after sync)",
          perFile(Seconds() - start));
      for (FileExchange& exchange : exchanges) exchange.Swap(run);
    }
  }
  // A window-only profile hands over as many lines as a release logs, some 21 a file.
  const size_t lines = part == L"all" ? silent.lines : 21 * (count + 1);
  if (part == L"all") {
    std::printf("(%zu log lines, %.1f per file)\n", lines, double(lines) / (count + 1));

    const std::wstring sample = L"Copie le fichier : C:\\Stage\\a.dat en C:\\App\\a.dat";
    start = Seconds();
    for (size_t i = 0; i < lines; ++i)
      LogFile(f.updater + L"lines.log").Append(LogFileLine(platform::Now(), sample));  // opened, closed
    std::printf("%-58s %8.0f\n", "  the log file opened for each line", perFile(Seconds() - start));
    start = Seconds();
    {
      LogFile logFile(f.updater + L"kept.log");
      for (size_t i = 0; i < lines; ++i) logFile.Append(LogFileLine(platform::Now(), sample));
    }
    std::printf("%-58s %8.0f\n", "  the log file kept open", perFile(Seconds() - start));
    start = Seconds();
    for (const std::wstring& name : names) {
      int64_t size = -1;
      settings.ReadInt64(L"\\Updates\\files", name, size);
    }
    std::printf("%-58s %8.0f\n", "  the size recorded in the registry", perFile(Seconds() - start));
    start = Seconds();
    for (const std::wstring& name : names) FileSizeOf(f.stage + name);
    std::printf("%-58s %8.0f\n", "  the size of the staged file", perFile(Seconds() - start));
  }

  // A worker thread hands each line to the window on the main thread: once with a synchronous
  // hand-off per line, once through the worker's queue, as a run does.
  TFormUpdater window;
  platform::Application.SetMainWindow(window.Handle());
  // Shown, the window's first activation starts a run, which would read the real registry and
  // stop on a box that nobody answers: that run does nothing here.
  window.WorkerFactory = [&f](TFormUpdater* form) {
    auto* idle = new UpdateWorker(*form, [](UpdateRun&) { return false; });
    idle->services.logFolder = f.updater;
    return idle;
  };
  auto pump = [](const bool& done) {
    while (!done) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      platform::Application.ProcessMessages();
    }
  };
  const std::wstring line = L"Copie le fichier : C:\\Stage\\a.dat en C:\\App\\a.dat";
  bool done = false;

  if (part == L"all") {
    start = Seconds();
    std::thread synchronous([&] {
      for (size_t i = 0; i < lines; ++i) platform::Application.Synchronize([&] { window.AddLogLine(line); });
      platform::Application.Synchronize([&] { done = true; });
    });
    pump(done);
    synchronous.join();
    window.View().Flush();
    std::printf("%-58s %8.0f\n", "a synchronous hand-off per line, and the view (hidden)", perFile(Seconds() - start));

    done = false;
    start = Seconds();
    auto* queueWorker = new UpdateWorker(window, [&](UpdateRun& run) {
      for (size_t i = 0; i < lines; ++i) run.Reporter().AddLogLine(line);
      return false;
    });
    queueWorker->services.logFolder = f.updater;
    queueWorker->OnTerminate = [&] { done = true; };
    queueWorker->Start();  // frees itself
    pump(done);
    std::printf("%-58s %8.0f\n", "the worker's queue, and the view (hidden)", perFile(Seconds() - start));
  }
  // The engine's phases as a run makes them (preparing, flushing, swapping, with the progress) on a
  // worker thread that reports to the window, against the same phases on a thread whose reports go
  // nowhere; both write the log file. The difference is what reporting to the window costs. The
  // window hidden, then on screen as a run shows it (details closed), then without a taskbar
  // button; in each, alternating rounds over fresh layouts, the ratio read within a round.
  // The main thread's own time (its processor time) while the phases run: what reporting takes from
  // the work on a machine of two cores, without the rounds' spread of the wall clock.
  platform::UniqueHandle mainThread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentThreadId()));
  auto mainThreadSeconds = [&] {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(mainThread.Get(), &created, &exited, &kernel, &user)) return 0.0;
    auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return 1e-7 * static_cast<double>(ticks(kernel) + ticks(user));
  };
  double mainThreadBusy = 0;
  auto phases = [&](UpdateRun& run) {
    InstallList installs = listedInstalls(run);
    const double mainAtStart = mainThreadSeconds();
    const double t = Seconds();
    const size_t steps = 2 * installs.size();
    std::vector<FileExchange> exchanges;
    exchanges.reserve(installs.size());
    for (size_t i = 0; i < installs.size(); ++i) exchanges.emplace_back(installs[i], i);
    ListingsByDestination listings;
    for (size_t i = 0; i < exchanges.size(); ++i) {
      exchanges[i].Prepare(run, listings);
      run.Reporter().ShowProgress(i + 1, steps);
    }
    FlushPrepared(run, exchanges);
    for (size_t i = 0; i < exchanges.size(); ++i) {
      exchanges[i].Swap(run);
      run.Reporter().ShowProgress(exchanges.size() + i + 1, steps);
    }
    mainThreadBusy = mainThreadSeconds() - mainAtStart;
    return Seconds() - t;
  };
  auto onWorkerReportingToTheWindow = [&] {
    double seconds = 0;
    done = false;
    auto* worker = new UpdateWorker(window, [&](UpdateRun& run) {
      seconds = phases(run);
      return false;
    });
    worker->services.logFolder = f.updater;
    worker->OnTerminate = [&] { done = true; };
    worker->Start();  // frees itself
    pump(done);
    return seconds;
  };
  auto onThreadReportingNowhere = [&] {
    double seconds = 0;
    std::thread thread([&] {
      SilentReporter nowhere;
      UpdateRun run(nowhere, settings, services);
      seconds = phases(run);
    });
    thread.join();
    return seconds;
  };
  for (const int variant : {0, 1, 2}) {
    if (variant == 1) {
      window.Show();
      platform::Application.ProcessMessages();
    }
    if (variant == 2) {
      platform::Application.ResetTaskbar();
      platform::Application.TaskbarFactory = [](HWND) { return std::unique_ptr<platform::TaskbarButton>(); };
    }
    const char* const variantNames[] = {"window hidden", "window shown", "shown, no taskbar"};
    std::vector<double> reported, silentRounds, mainBusy;
    constexpr int kReportingRounds = 8;
    for (int round = 0; round < kReportingRounds; ++round) {
      const bool windowFirst = round % 2 == 0;
      for (const bool toWindow : {windowFirst, !windowFirst}) {
        prepare();
        WriteOutPendingWrites();
        const double seconds = toWindow ? onWorkerReportingToTheWindow() : onThreadReportingNowhere();
        (toWindow ? reported : silentRounds).push_back(perFile(seconds));
        if (toWindow) mainBusy.push_back(perFile(mainThreadBusy));
      }
    }
    std::vector<double> share;
    for (size_t round = 0; round < reported.size(); ++round)
      share.push_back((reported[round] - silentRounds[round]) / silentRounds[round]);
    std::printf("the engine's phases on a worker reporting to the window (%s), median %8.0f  (rounds:",
                variantNames[variant], Median(reported));
    for (const double t : reported) std::printf(" %.0f", t);
    std::printf(")\n");
    std::printf("%-58s %8.0f  (rounds:", "  the same on a thread reporting nowhere, median", Median(silentRounds));
    for (const double t : silentRounds) std::printf(" %.0f", t);
    std::printf(")\n");
    std::printf("%-58s %8.3f  (from %.3f to %.3f; target 0.1)\n", "  reporting's share of the work, median",
                Median(share), *std::min_element(share.begin(), share.end()),
                *std::max_element(share.begin(), share.end()));
    std::printf("%-58s %8.0f  (rounds:", "  the main thread's own time meanwhile, median", Median(mainBusy));
    for (const double t : mainBusy) std::printf(" %.0f", t);
    std::printf(")\n");
  }
  RemoveTree(f.root);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"--profile") {
    std::wstring work = argv[2];
    if (work.back() != L'\\') work += L'\\';
    ::CreateDirectoryW(work.c_str(), nullptr);
    const std::wstring what = argc > 3 ? argv[3] : L"1000";
    const std::wstring part = argc > 4 ? argv[4] : L"all";
    if (part != L"all" && part != L"swap" && part != L"window" && part != L"elevated") {
      std::fprintf(stderr, "usage: update_bench --profile <work folder> [files|mixed] [all|swap|window|elevated]\n");
      return 2;
    }
    return Profile(work, what == L"mixed" ? Mixed() : SmallFiles(_wtoi(what.c_str())), part);
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: update_bench <update.exe> <zefro stand-in.exe> <work folder> [runs] [counts...]\n");
    return 2;
  }
  const std::wstring updaterExe = argv[1], zefroExe = argv[2];
  const std::wstring bareWindowExe = platform::ExtractFilePath(updaterExe) + L"bare_window.exe";
  std::wstring work = argv[3];
  if (work.back() != L'\\') work += L'\\';
  const int runs = argc > 4 ? std::max(1, _wtoi(argv[4])) : 3;
  std::vector<int> counts;
  for (int i = 5; i < argc; ++i) counts.push_back(_wtoi(argv[i]));
  if (counts.empty()) counts = {100, 1000, 5000};

  std::vector<Release> releases = {Release{"zefro.exe alone", {}}};
  for (int count : counts) releases.push_back(SmallFiles(count));
  releases.push_back(Mixed());

  ::CreateDirectoryW(work.c_str(), nullptr);
  // The updater runs from the installation folder, as installed: elevated, as under Wine, it installs
  // nowhere else.
  const Folders f{work + L"Bench\\", work + L"Bench\\App\\", work + L"Bench\\Stage\\", work + L"Bench\\App\\"};
  std::map<std::string, std::vector<double>> updaterTimes, bareTimes, durableTimes, batchedTimes, againTimes,
      mixedWindows;
  std::map<std::string, size_t> peak;
  std::map<std::string, double> ownMemory;  // the largest of the rounds' peaks less the bare window's
  std::map<std::string, bool> complete;
  std::map<std::string, int> boxes;
  bool synced = true;
  // Every timed run starts from the same installation, written out.
  auto layOut = [&](const Release& release) {
    Prepare(f, release, updaterExe, zefroExe);
    synced = WriteOutPendingWrites() && synced;
  };
  for (int round = 1; round <= runs; ++round) {
    // What Wine and the system DLLs take in any windowed program of this build, this round.
    const size_t windowPeak = RunProgram(bareWindowExe, platform::ExtractFilePath(bareWindowExe)).peakBytes;
    std::printf("round %d  a bare window of the same build: peak %5.1f MiB\n", round, windowPeak / double(kMiB));
    for (const Release& release : releases) {
      layOut(release);
      double mixedWindow = -1;
      const UpdaterRun run = RunUpdater(f, release, &mixedWindow);
      WriteOutPendingWrites();
      const UpdaterRun again = RunUpdater(f, release);
      layOut(release);
      const double bare = RunBareOperations(f, release, Baseline::Bare);
      layOut(release);
      const double durable = RunBareOperations(f, release, Baseline::Durable);
      layOut(release);
      const double batched = RunBareOperations(f, release, Baseline::Batched);
      batchedTimes[release.label].push_back(batched);
      if (mixedWindow >= 0) mixedWindows[release.label].push_back(mixedWindow);
      updaterTimes[release.label].push_back(run.seconds);
      bareTimes[release.label].push_back(bare);
      durableTimes[release.label].push_back(durable);
      againTimes[release.label].push_back(again.seconds);
      peak[release.label] = std::max(peak[release.label], run.peakBytes);
      const double own = (double(run.peakBytes) - double(windowPeak)) / double(kMiB);
      ownMemory[release.label] = round == 1 ? own : std::max(ownMemory[release.label], own);
      complete.emplace(release.label, true);
      complete[release.label] = complete[release.label] && run.complete;
      std::printf("round %d  %-36s updater %7.2f s  again %7.2f s  bare %6.2f s  durable %6.2f s  batched %6.2f s  "
                  "mixed window %6.3f s  peak %5.1f MiB (own %5.1f)%s%s%s\n",
                  round, release.label.c_str(), run.seconds, again.seconds, bare, durable, batched, mixedWindow,
                  run.peakBytes / double(kMiB), own,
                  run.complete || release.files.empty() ? "" : "  (release NOT fully installed)",
                  again.complete || release.files.empty() ? "" : "  (the second run lost backups)",
                  run.boxesAnswered + again.boxesAnswered > 0 ? "  (boxes answered: the figures include them)" : "");
      boxes[release.label] += run.boxesAnswered + again.boxesAnswered;
      std::fflush(stdout);
    }
  }
  RemoveTree(f.root);

  const std::string& base = releases.front().label;
  const double fixed = Median(updaterTimes[base]);
  const double bareFixed = Median(bareTimes[base]);
  const double durableFixed = Median(durableTimes[base]);
  const double batchedFixed = Median(batchedTimes[base]);
  const double againFixed = Median(againTimes[base]);
  std::printf("\nmedians of %d runs; a run of zefro.exe alone takes %.2f s (the pauses and start-up)\n", runs,
              fixed);
  std::printf("%s\n\n", synced ? "every timed run started with nothing left to write (sync)"
                               : "no sync here: the timed runs may have shared the disk with write-back");
  std::printf("| release | updater per-file work | bare durable replacement | ratio | ratio by round "
              "| bare batched replacement | ratio to it | mixed window | its share of the per-file work "
              "| bare operations | ratio to them | peak memory | updater's own memory | run again: per-file work |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 1; i < releases.size(); ++i) {
    const std::string& label = releases[i].label;
    const double work = Median(updaterTimes[label]) - fixed;
    const double bare = Median(bareTimes[label]) - bareFixed;
    const double durable = Median(durableTimes[label]) - durableFixed;
    // How far one round's ratio strays: a small release's work is a small difference of two long
    // runs, so a single round says little.
    std::vector<double> roundRatios;
    for (size_t r = 0; r < updaterTimes[label].size(); ++r) {
      const double roundDurable = durableTimes[label][r] - durableFixed;
      if (roundDurable > 0) roundRatios.push_back((updaterTimes[label][r] - fixed) / roundDurable);
    }
    std::sort(roundRatios.begin(), roundRatios.end());
    const double batched = Median(batchedTimes[label]) - batchedFixed;
    const double window = mixedWindows[label].empty() ? -1 : Median(mixedWindows[label]);
    std::printf("| %s | %.2f s | %.2f s | %.2f | %.2f-%.2f | %.2f s | %.2f | %.3f s | %.2f "
                "| %.2f s | %.2f | %.1f MiB | %.1f MiB | %.2f s |%s\n",
                label.c_str(), work, durable, durable > 0 ? work / durable : 0.0,
                roundRatios.empty() ? 0.0 : roundRatios.front(), roundRatios.empty() ? 0.0 : roundRatios.back(),
                batched, batched > 0 ? work / batched : 0.0, window, work > 0 && window >= 0 ? window / work : 0.0,
                bare, bare > 0 ? work / bare : 0.0, peak[label] / double(kMiB), ownMemory[label],
                Median(againTimes[label]) - againFixed,
                complete[label] ? "" : " not fully installed");
  }
  // The targets: the whole run against the bare batched replacement.
  std::printf("\n| release | per-file work / bare batched replacement | target | met |\n|---|---|---|---|\n");
  for (size_t i = 1; i < releases.size(); ++i) {
    const std::string& label = releases[i].label;
    const size_t files = releases[i].files.size();
    const bool mixed = label == Mixed().label;
    const double target = mixed || files == 1000 ? 1.2 : files == 100 ? 1.5 : 0;
    const double work = Median(updaterTimes[label]) - fixed;
    const double batched = Median(batchedTimes[label]) - batchedFixed;
    const double ratio = batched > 0 ? work / batched : 0;
    if (target > 0) {
      std::printf("| %s | %.2f | %.1f | %s%s |\n", label.c_str(), ratio, target, ratio <= target ? "yes" : "no",
                  boxes[label] > 0 ? " (boxes were answered)" : "");
    } else {
      std::printf("| %s | %.2f | none | |\n", label.c_str(), ratio);
    }
  }
  return 0;
}
