// Shared test fixtures: a per-test temporary folder, a throwaway registry key, an update run that
// reports to a recorder, the window for in-process runs, and helpers for files and log lines.
#pragma once

#include <gtest/gtest.h>

#include "config/registry_store.h"
#include "engine/manifest.h"
#include "engine/run_reporter.h"
#include "engine/update_run.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/win.h"
#include "shell/update_worker.h"
#include "shell/form_updater.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// A path of the Linux host as Wine sees it (drive Z: is the root).
std::wstring HostPath(const char* unixPath);

void WriteBytes(const std::wstring& path, const std::string& bytes);  // creates missing folders
std::string ReadBytes(const std::wstring& path);
void RemoveTree(const std::wstring& path);
bool Exists(const std::wstring& path);

// The text or caption of a window, of this process or another.
std::wstring WindowText(HWND window);

// Splits the text of the log view into its lines (each line ends with CR LF).
std::vector<std::wstring> SplitLines(const std::wstring& text);

// Success when the `wanted` lines stand in `lines` in this order, with anything between them; a
// failure names the first wanted line not found and prints every line, so that a run seen only in
// CI's output can be read.
::testing::AssertionResult InOrder(const std::vector<std::wstring>& lines, const std::vector<std::wstring>& wanted);

// The helper program holdfile, holding a file as another program would, until `holdMs` have
// passed or the object is destroyed.
enum class Helper { HoldOpen, HoldAlone, LoadModule };
class HelperProcess {
 public:
  HelperProcess(Helper how, const std::wstring& path, DWORD holdMs);
  ~HelperProcess();
  // True once the helper holds the file.
  bool Ready() const { return ready_; }

 private:
  PROCESS_INFORMATION process_ = {};
  bool ready_ = false;
};

// A fresh folder under %TEMP%, removed with everything in it at the end. Path() ends with '\'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::wstring& Path() const { return path_; }
  std::wstring operator/(const std::wstring& relative) const { return path_ + relative; }

 private:
  std::wstring path_;
};

// Points every new registry store at a key of its own for the lifetime of the object.
class ScopedRegistryKey {
 public:
  ScopedRegistryKey();
  ~ScopedRegistryKey();
  const std::wstring& Base() const { return base_; }
  // Writes a value as Zefro does (text between double quotes, numbers as decimal text).
  void SetText(const std::wstring& path, const std::wstring& name, const std::wstring& value);
  void SetInt64(const std::wstring& path, const std::wstring& name, int64_t value);
  // Writes raw registry data, for values that Zefro's writer would not produce.
  void SetRaw(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
              DWORD size);
  void SetRawText(const std::wstring& path, const std::wstring& name, const std::wstring& text,
                  DWORD type = REG_SZ);

 private:
  std::wstring base_;
  std::wstring saved_;
};

// Records what a run reports, in the forms that the tests compare.
class RecordingReporter : public RunReporter {
 public:
  void ShowStatus(const std::wstring& text) override;
  void AddLogLine(const std::wstring& text) override;
  void ShowMessage(const std::wstring& text) override;
  FilesInUseAnswer AskAboutFilesInUse(const std::wstring& text) override;
  void ShowProgress(platform::TaskbarState state) override;
  void ShowProgress(uint64_t done, uint64_t total) override;
  void AllowCancel(bool allowed) override;
  void RunClosing(bool zefroStarted) override;

  std::wstring logText;  // the lines as the log view shows them, each followed by CR LF
  std::wstring status;   // the status line now
  std::vector<std::wstring> messageBoxes;
  // The texts of the files-in-use boxes, and the answers they get in turn (Cancel once none is left).
  std::vector<std::wstring> filesInUseBoxes;
  std::deque<FilesInUseAnswer> filesInUseAnswers;
  // What the taskbar button was told: "waiting", "working", "failed", "no progress" or "done/total".
  std::vector<std::wstring> taskbar;
  std::optional<bool> closing;  // whether Zefro was started, once the run reached its closing lines
  bool cancelAllowed = false;
  // Every call in the order it came: "status …", "log …", "box …", "in use …", "taskbar …", "cancel allowed",
  // "cancel refused", "closing" or "closing started".
  std::vector<std::wstring> calls;
  // Called as each message box or log line appears, after it was recorded.
  std::function<void(const std::wstring&)> onMessage;
  std::function<void(const std::wstring&)> onFilesInUse;
  std::function<void(const std::wstring&)> onLogLine;
  std::function<void(bool)> onAllowCancel;
};

// An update run that reports to a recorder, with no window and no thread, a throwaway registry key
// and a temporary folder. Pauses are recorded and skipped; the log file is test.log in the folder.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The run, made on first use with `services` as they stand then.
  UpdateRun& Engine();
  // A new run in place of the old one, reporting to a new recorder.
  UpdateRun& NewEngine();
  std::vector<std::wstring> LogLines() const { return SplitLines(reporter.logText); }
  void ClearLog() { reporter.logText.clear(); }

  TempDir temp;
  ScopedRegistryKey registry;
  RecordingReporter reporter;
  std::vector<std::wstring>& messageBoxes = reporter.messageBoxes;
  std::vector<std::wstring>& taskbar = reporter.taskbar;
  std::vector<DWORD> pauses;
  bool dryRun = false;  // what the run's dry-run question answers
  RunServices services;

 private:
  std::unique_ptr<RegistryStore> settings_;
  std::unique_ptr<UpdateRun> run_;
};

// The application object, the updater window (not shown unless a test shows it), a throwaway
// registry key and a temporary folder; message boxes are answered at once and recorded.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::vector<std::wstring> LogLines() const { return SplitLines(form->LogText()); }
  void ClearLog() { ::SetWindowTextW(form->MemoLog, L""); }
  // Pumps messages until `done` is true or `timeoutMs` has passed; returns `done()`.
  bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000);
  // A worker frees itself after handing back its termination, on its own thread: a test must not
  // end, and the process with it, while that thread still runs. KeepThread holds on to the thread
  // before it starts; PumpUntilEnded serves its last calls until it has ended, and lets go of it.
  static HANDLE KeepThread(platform::TThread& worker);
  bool PumpUntilEnded(HANDLE& thread, DWORD timeoutMs = 20000);

  TempDir temp;
  ScopedRegistryKey registry;
  std::unique_ptr<TFormUpdater> form;
  std::vector<std::wstring> messageBoxes;
  // What the taskbar button was told: "waiting", "working", "failed", "no progress" or "done/total".
  std::vector<std::wstring> taskbar;
  std::vector<DWORD> pauses;
  bool quitSeen = false;  // WM_QUIT reached the loop of PumpUntil
};

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// A release on its way: an installation folder and a staging folder (temp\App\ and temp\Stage\),
// recorded in the registry as Zefro records them, and a folder for the 64-bit edition, so that its
// warning stays away. The run takes the installation folder for the updater's own.
class ReleaseTest : public EngineTest {
 protected:
  void SetUp() override;
  // Writes a staged file below the staging folder and, unless told not to, records its size.
  void Stage(const std::wstring& relative, const std::string& content, bool recordSize = true);
  // Writes the release manifest into the staging folder.
  void Manifest(const std::string& text);

  std::wstring app, stage, app64;
  ReleaseFolders folders;
};

// A release whose manifest entries can also go into ASCOM's folder, read one section at a time.
class ManifestTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    ascom = temp / L"Ascom\\";
    ::CreateDirectoryW(ascom.c_str(), nullptr);
    registry.SetText(L"\\Updates", L"ASCOM_exepath", ascom);
  }
  void Stage(const std::wstring& relative, size_t size, bool recordSize = true) {
    ReleaseTest::Stage(relative, std::string(size, 'x'), recordSize);
  }
  // Reads one section into `installs` and returns them as pairs.
  Pairs Read(ManifestSection section) {
    ReadManifestSection(Engine(), folders, ReadReleaseManifest(folders), section, installs);
    Pairs pairs;
    for (const InstallPair& install : installs) pairs.emplace_back(install.source, install.destination);
    return pairs;
  }

  std::wstring ascom;
  InstallList installs;
};

}  // namespace fixtures
