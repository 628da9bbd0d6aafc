// The worker thread that carries one update run and hands each of its reports, with its text in
// the call, to a reporter on the main thread (the window). Log lines and the files-done count are
// queued without waiting and taken in by the main thread a few times a second; a status line, a
// message box, a state change of the taskbar button and the run's closing wait until they are
// shown, and the lines queued before them are shown first.
#pragma once

#include "engine/run_reporter.h"
#include "engine/sequence.h"
#include "engine/update_run.h"
#include "platform/thread.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  void AllowCancel(bool allowed) override;
  void RunClosing(bool zefroStarted) override;

  // What waits for the main thread; shared with the main thread's timer, which may fire once more
  // after the worker is gone and then finds nothing left to show.
  struct Pending {
    std::mutex mutex;
    std::vector<std::wstring> lines;
    std::optional<std::pair<uint64_t, uint64_t>> progress;
    RunReporter* target = nullptr;
  };
  // On the main thread: shows what waits, in the order it came.
  static void ShowPending(Pending& pending);
  // Hands `call` to the main thread after what waits there, and waits for it.
  void ShowNow(const std::function<void()>& call);
  void Queue(const std::function<void(Pending&)>& add);

  RunReporter& mainThread_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  bool timerRunning_ = false;  // the main thread takes the queue in at short intervals
  UpdateRun::Steps steps_;
  std::wstring logFileName_;
};
