// The worker thread that carries one update run and hands each of its reports, with its text in
// the call, to a reporter on the main thread (the window), waiting until it has been shown.
#pragma once

#include "engine/run_reporter.h"
#include "engine/update_run.h"
#include "platform/thread.h"

#include <string>

class UpdateWorker : public platform::TThread, private RunReporter {
 public:
  // Created suspended; frees itself when its run ends. Raises EOSError when no thread can be made.
  // `steps` are what the run does; tests give steps of their own.
  explicit UpdateWorker(RunReporter& mainThreadReporter, UpdateRun::Steps steps = UpdateSequence);

  // What the run works with; tests replace the pauses and move the log file. Set before Start.
  RunServices services;

  // The run on this thread. Public so that tests can run a whole run without starting the thread.
  void Execute() override;

  // The log file's name, once the run has started (chosen as it starts unless services name it).
  const std::wstring& LogFileName() const { return logFileName_; }

 private:
  void ShowStatus(const std::wstring& text) override;
  void AddLogLine(const std::wstring& text) override;
  void ShowMessage(const std::wstring& text) override;
  void ShowProgress(platform::TaskbarState state) override;
  void ShowProgress(uint64_t done, uint64_t total) override;
  void RunClosing(bool zefroStarted) override;

  RunReporter& mainThread_;
  UpdateRun::Steps steps_;
  std::wstring logFileName_;
};
