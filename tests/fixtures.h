// Shared test fixtures: a per-test temporary folder, a throwaway registry key, the window and
// worker for in-process runs, and helpers for files and log lines.
#pragma once

#include <gtest/gtest.h>

#include "config/r_register.h"
#include "engine/dryrun.h"
#include "engine/sequence.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/win.h"
#include "shell/exec.h"
#include "shell/form_updater.h"

#include <functional>
#include <memory>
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

// The helper program holdfile, holding a file as another program would, until `holdMs` have
// passed or the object is destroyed.
enum class Helper { HoldOpen, LoadModule };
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

// A worker whose body is given by the test.
class BodyExec : public TExec {
 public:
  BodyExec(TFormUpdater* form, std::function<void(TExec&)> body) : TExec(form), body_(std::move(body)) {}

 protected:
  void Run() override { body_(*this); }

 private:
  std::function<void(TExec&)> body_;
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

// The application object, the updater window (not shown unless a test shows it), a throwaway
// registry key and a temporary folder; message boxes are answered at once and recorded.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A worker for this window that is never started: tests call its methods on this thread, where
  // every hand-off runs inline. Pauses are skipped; the log file goes to the temporary folder.
  TExec& Exec();
  std::vector<std::wstring> LogLines() const { return SplitLines(form->LogText()); }
  void ClearLog() { ::SetWindowTextW(form->MemoLog, L""); }
  // Pumps messages until `done` is true or `timeoutMs` has passed; returns `done()`.
  bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000);

  TempDir temp;
  ScopedRegistryKey registry;
  std::unique_ptr<TFormUpdater> form;
  std::vector<std::wstring> messageBoxes;
  // What the taskbar button was told: "waiting", "working", "failed", "no progress" or "done/total".
  std::vector<std::wstring> taskbar;
  std::vector<DWORD> pauses;
  bool quitSeen = false;  // WM_QUIT reached the loop of PumpUntil

 private:
  std::unique_ptr<TExec> exec_;
};

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// An installation folder, a staging folder and the folders of the 64-bit edition and of ASCOM,
// recorded in the registry, for reading release manifests.
class ManifestTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    app = temp / L"App\\";
    stage = temp / L"Stage\\";
    app64 = temp / L"App64\\";
    ascom = temp / L"Ascom\\";
    ::CreateDirectoryW(app.c_str(), nullptr);
    ::CreateDirectoryW(stage.c_str(), nullptr);
    Exec().Exe_Path = app;
    Exec().User_Path = stage;
    registry.SetText(L"\\Updates", L"zefro64_exepath", app64);
    registry.SetText(L"\\Updates", L"ASCOM_exepath", ascom);
  }
  void Manifest(const std::string& text) { WriteBytes(stage + L"current_release.txt", text); }
  void Stage(const std::wstring& relative, size_t size, bool recordSize = true) {
    WriteBytes(stage + relative, std::string(size, 'x'));
    if (recordSize) registry.SetInt64(L"\\Updates\\files", platform::ExtractFileName(relative), size);
  }
  // Reads one section into `org` and `dest` and returns them as pairs.
  Pairs Read(const std::wstring& path, const std::wstring& section, bool checkForSize) {
    TfilesLists lists{&org, &dest};
    Exec().LoadLocalFilesToReplace(path, section, L"[end]", lists, checkForSize);
    EXPECT_EQ(org.size(), dest.size());
    Pairs pairs;
    for (size_t i = 0; i < org.size() && i < dest.size(); ++i) pairs.emplace_back(org[i], dest[i]);
    return pairs;
  }

  std::wstring app, stage, app64, ascom;
  std::vector<std::wstring> org, dest;
};

}  // namespace fixtures
