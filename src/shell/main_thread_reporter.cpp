#include "shell/main_thread_reporter.h"

#include "platform/application.h"
#include "platform/handles.h"

#include <exception>

using platform::Application;

namespace {
// How often the main thread takes in the queued lines. Waking it for every batch would cost a round
// trip through the Wine server per file, which the worker's file operations wait behind.
constexpr UINT kQueueIntervalMs = 40;
// How often a run waiting for the files-in-use answer looks whether it was told to stop.
constexpr DWORD kStopLookMs = 20;
}  // namespace

// The files-in-use question between the worker, which waits for the answer, and the main thread,
// which shows the box; whichever of the box and a stop comes first gives the answer.
struct MainThreadReporter::Question {
  std::mutex mutex;
  std::optional<FilesInUseAnswer> answer;
  std::exception_ptr error;
  platform::UniqueHandle answered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  // On the main thread: whether the box is still to be shown. A run told to stop before it came up
  // is answered WindowClosed here; `stopRequested` is asked under the lock, while the run still waits.
  bool StillAsked(const std::function<bool()>& stopRequested) {
    std::lock_guard<std::mutex> lock(mutex);
    if (answer || error) return false;
    if (stopRequested && stopRequested()) {
      answer = FilesInUseAnswer::WindowClosed;
      ::SetEvent(answered.Get());
      return false;
    }
    return true;
  }
  // The first answer stands.
  void Give(FilesInUseAnswer given, std::exception_ptr failure = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    if (answer || error) return;
    if (failure) error = failure;
    else answer = given;
    ::SetEvent(answered.Get());
  }
};

MainThreadReporter::MainThreadReporter(RunReporter& mainThread, std::function<bool()> stopRequested)
    : mainThread_(mainThread), stopRequested_(std::move(stopRequested)) {
  queue_->target = &mainThread_;
}

void MainThreadReporter::StartTakingQueueIn() {
  Application.Synchronize([&] {
    timer_ = Application.StartRepeating(kQueueIntervalMs, [queue = queue_] { HandOver(*queue); });
  });
}

void MainThreadReporter::HandOverTheRest() {
  ShowNow([&] {
    Application.StopRepeating(timer_);
    timer_ = 0;
  });
}

void MainThreadReporter::HandOver(Queue& queue) {
  std::vector<std::wstring> lines;
  std::optional<std::pair<uint64_t, uint64_t>> progress;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    lines.swap(queue.lines);
    progress.swap(queue.progress);
  }
  for (const std::wstring& line : lines) queue.target->AddLogLine(line);
  if (progress) queue.target->ShowProgress(progress->first, progress->second);
}

void MainThreadReporter::ShowNow(const std::function<void()>& call) {
  // An exception raised on the main thread is raised again here, in the run.
  Application.Synchronize([&] {
    HandOver(*queue_);
    call();
  });
}

void MainThreadReporter::Add(const std::function<void(Queue&)>& add) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    add(*queue_);
  }
  if (timer_ == 0 || Application.IsMainThread()) ShowNow([] {});
}

void MainThreadReporter::ShowStatus(const std::wstring& text) {
  ShowNow([&] { mainThread_.ShowStatus(text); });
}

void MainThreadReporter::AddLogLine(const std::wstring& text) {
  Add([&](Queue& queue) { queue.lines.push_back(text); });
}

void MainThreadReporter::ShowMessage(const std::wstring& text) {
  ShowNow([&] { mainThread_.ShowMessage(text); });
}

FilesInUseAnswer MainThreadReporter::AskAboutFilesInUse(const std::wstring& text) {
  if (Application.IsMainThread()) {
    FilesInUseAnswer answer = FilesInUseAnswer::Cancel;
    ShowNow([&] { answer = mainThread_.AskAboutFilesInUse(text); });
    return answer;
  }
  ShowNow([] {});  // the lines before the box are in the log view when it opens
  auto question = std::make_shared<Question>();
  if (!question->answered.IsValid()) return FilesInUseAnswer::Cancel;
  const bool handedOver = Application.Post([question, target = &mainThread_, text, stop = stopRequested_] {
    if (!question->StillAsked(stop)) return;
    try {
      question->Give(target->AskAboutFilesInUse(text));
    } catch (...) {
      question->Give(FilesInUseAnswer::Cancel, std::current_exception());
    }
  });
  // A box that cannot be shown changes nothing.
  if (!handedOver) return FilesInUseAnswer::Cancel;
  while (::WaitForSingleObject(question->answered.Get(), kStopLookMs) == WAIT_TIMEOUT)
    if (stopRequested_ && stopRequested_()) question->Give(FilesInUseAnswer::WindowClosed);
  std::lock_guard<std::mutex> lock(question->mutex);
  // An exception raised on the main thread is raised again here, in the run.
  if (question->error) std::rethrow_exception(question->error);
  return *question->answer;
}

void MainThreadReporter::ShowProgress(platform::TaskbarState state) {
  ShowNow([&] { mainThread_.ShowProgress(state); });
}

void MainThreadReporter::ShowProgress(uint64_t done, uint64_t total) {
  // Only the latest count matters.
  Add([&](Queue& queue) { queue.progress = std::make_pair(done, total); });
}

void MainThreadReporter::AllowCancel(bool allowed) {
  ShowNow([&] { mainThread_.AllowCancel(allowed); });
}

void MainThreadReporter::RunClosing(bool closesItself) {
  ShowNow([&] { mainThread_.RunClosing(closesItself); });
}
