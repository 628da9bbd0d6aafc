// Hands the reports of a run on a worker thread, each with its text in the call, to a reporter on
// the main thread (the window). Log lines and the files-done count are queued without waiting and
// taken in by the main thread a few times a second; a status line, a message box, a state change
// of the taskbar button, a change of the cancel permission and the run's closing wait until they
// are shown, and the lines queued before them are handed over first. The files-in-use question
// waits for its answer too, but the box is not shown inside that wait: a window that stops the run
// while the box is open may wait for the run's end inside the box's own message loop, so a run told
// to stop takes WindowClosed for its answer without waiting for the box to go.
#pragma once

#include "engine/run_reporter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class MainThreadReporter : public RunReporter {
 public:
  // `stopRequested` tells whether the run was asked to stop; without it a question waits for the
  // box alone.
  explicit MainThreadReporter(RunReporter& mainThread, std::function<bool()> stopRequested = {});

  // From the worker thread: the main thread starts taking the queue in at short intervals. Without
  // that, and on the main thread itself, every report goes over at once.
  void StartTakingQueueIn();
  // From the worker thread: hands over what is left and stops the interval. Waits for the main thread.
  void HandOverTheRest();

  void ShowStatus(const std::wstring& text) override;
  void AddLogLine(const std::wstring& text) override;
  void ShowMessage(const std::wstring& text) override;
  FilesInUseAnswer AskAboutFilesInUse(const std::wstring& text) override;
  void ShowProgress(platform::TaskbarState state) override;
  void ShowProgress(uint64_t done, uint64_t total) override;
  void AllowCancel(bool allowed) override;
  void RunClosing(bool closesItself) override;

 private:
  // What waits for the main thread; shared with the main thread's timer, which may fire once more
  // after the reporter is gone and then finds nothing left to show.
  struct Queue {
    std::mutex mutex;
    std::vector<std::wstring> lines;
    std::optional<std::pair<uint64_t, uint64_t>> progress;
    RunReporter* target = nullptr;
  };
  struct Question;
  // On the main thread: hands over what waits, in the order it came.
  static void HandOver(Queue& queue);
  // Hands `call` to the main thread after what waits there, and waits for it.
  void ShowNow(const std::function<void()>& call);
  void Add(const std::function<void(Queue&)>& add);

  RunReporter& mainThread_;
  std::function<bool()> stopRequested_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  UINT_PTR timer_ = 0;  // the main thread's interval that takes the queue in
};
