// The worker thread that carries one update run; its reports reach the window on the main thread
// through a MainThreadReporter.
#pragma once

#include "engine/sequence.h"
#include "engine/update_run.h"
#include "platform/thread.h"
#include "shell/main_thread_reporter.h"

#include <string>

class UpdateWorker : public platform::TThread {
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
  MainThreadReporter reporter_;
  UpdateRun::Steps steps_;
  std::wstring logFileName_;
};
