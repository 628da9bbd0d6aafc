// The worker that carries one update run, its run frame and its three ways of reporting: status
// line, log line and message box, each handed synchronously to the main thread.
#pragma once

#include "platform/taskbar.h"
#include "platform/thread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TFormUpdater;

// Two parallel lists: entry i of FileListOrg (the source) belongs to entry i of FileListDest.
struct TfilesLists {
  std::vector<std::wstring>* FileListOrg = nullptr;
  std::vector<std::wstring>* FileListDest = nullptr;
};

class TExec : public platform::TThread {
 public:
  // Created suspended; frees itself when its run ends. Raises EOSError when no thread can be made.
  explicit TExec(TFormUpdater* form);

  TFormUpdater* FormUpdater;
  std::wstring Messa;
  std::wstring Exe_Path;
  std::wstring User_Path;
  std::wstring FilenameLOG;
  int32_t FileCopied = 0;

  // The reporting properties. Each returns once the main thread has shown the text (for a message
  // box: once the user has closed it). An exception raised on the main thread is raised again here.
  void ChBottom(const std::wstring& text);
  void Log(const std::wstring& text);
  void Shwmess(const std::wstring& text);

  // The run's state on the taskbar button, handed to the main thread; nothing happens when the
  // taskbar cannot be had. The window, the log and the status line do not change.
  void ShowProgress(platform::TaskbarState state);
  void ShowProgress(uint64_t done, uint64_t total);

  // Appends one line to this run's log file; never raises.
  void WriteLogFile(const std::wstring& s);

  // The update engine; see src/engine.
  std::wstring GiveExec(const std::vector<std::wstring>& fileList);
  void DeleteFile(const std::wstring& fileName);
  void LoadLocalFilesToReplace(const std::wstring& path, const std::wstring& beginSectionKey,
                               const std::wstring& endSectionKey, TfilesLists& fileLists,
                               bool checkForSize);
  void ExchangeFile(const std::wstring& fileNameOrg, const std::wstring& fileNameDest);

  // Where the log file goes; empty means the program's own folder. Tests point it elsewhere.
  std::wstring LogFolder;
  // The pauses of the waits and of the restart; tests replace them so that a run does not wait.
  std::function<void(DWORD)> Pause = [](DWORD ms) { ::Sleep(ms); };

  // The run frame around Run(). Public so that tests can run a whole frame on their own thread.
  void Execute() override;

 protected:
  // The body of the run: the update sequence.
  virtual void Run();

 private:
  void DisplayLabelBottom();
  void AddLog();
  void Showmessa();
  void ClosingSteps();
  void ReportError(const std::wstring& message);
};

// The status line shown for the run's error: "Erreur : " + message, cut to 60 characters.
std::wstring ErrorStatusText(const std::wstring& message);
