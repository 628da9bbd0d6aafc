#include "shell/main_thread_reporter.h"

#include "platform/application.h"

using platform::Application;

namespace {
// How often the main thread takes in the queued lines. Waking it for every batch would cost a round
// trip through the Wine server per file, which the worker's file operations wait behind.
constexpr UINT kQueueIntervalMs = 40;
}  // namespace

MainThreadReporter::MainThreadReporter(RunReporter& mainThread) : mainThread_(mainThread) {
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
  FilesInUseAnswer answer = FilesInUseAnswer::Cancel;
  ShowNow([&] { answer = mainThread_.AskAboutFilesInUse(text); });
  return answer;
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
