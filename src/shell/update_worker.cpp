#include "shell/update_worker.h"

#include "config/registry_store.h"
#include "platform/application.h"

using platform::Application;

UpdateWorker::UpdateWorker(RunReporter& mainThreadReporter, UpdateRun::Steps steps)
    : mainThread_(mainThreadReporter), steps_(std::move(steps)) {
  FreeOnTerminate = true;
  pending_->target = &mainThread_;
  services.stopRequested = [this] { return Terminated.load(); };
}

namespace {
// How often the main thread takes in the queued lines. Waking it for every batch would cost a round
// trip through the Wine server per file, which the worker's file operations wait behind.
constexpr UINT kQueueIntervalMs = 40;
}  // namespace

void UpdateWorker::Execute() {
  UINT_PTR timer = 0;
  Application.Synchronize([&] {
    timer = Application.StartRepeating(kQueueIntervalMs, [pending = pending_] { ShowPending(*pending); });
  });
  timerRunning_ = timer != 0;
  // The window may close once the worker has ended: every line is in it by then.
  auto showTheRest = [&] { ShowNow([&] { Application.StopRepeating(timer); }); };
  RegistryStore settings;
  UpdateRun run(*this, settings, services);
  logFileName_ = run.LogFileName();
  try {
    run.Run(steps_);
  } catch (...) {
    showTheRest();
    throw;  // the thread wrapper ends the worker
  }
  showTheRest();
}

void UpdateWorker::ShowPending(Pending& pending) {
  std::vector<std::wstring> lines;
  std::optional<std::pair<uint64_t, uint64_t>> progress;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    lines.swap(pending.lines);
    progress.swap(pending.progress);
  }
  for (const std::wstring& line : lines) pending.target->AddLogLine(line);
  if (progress) pending.target->ShowProgress(progress->first, progress->second);
}

void UpdateWorker::ShowNow(const std::function<void()>& call) {
  // An exception raised on the main thread is raised again here, in the run.
  Application.Synchronize([&] {
    ShowPending(*pending_);
    call();
  });
}

void UpdateWorker::Queue(const std::function<void(Pending&)>& add) {
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    add(*pending_);
  }
  // Without the main thread's timer (or on the main thread itself) the report goes over at once.
  if (!timerRunning_ || Application.IsMainThread()) ShowNow([] {});
}

void UpdateWorker::ShowStatus(const std::wstring& text) {
  ShowNow([&] { mainThread_.ShowStatus(text); });
}

void UpdateWorker::AddLogLine(const std::wstring& text) {
  Queue([&](Pending& pending) { pending.lines.push_back(text); });
}

void UpdateWorker::ShowMessage(const std::wstring& text) {
  ShowNow([&] { mainThread_.ShowMessage(text); });
}

void UpdateWorker::ShowProgress(platform::TaskbarState state) {
  ShowNow([&] { mainThread_.ShowProgress(state); });
}

void UpdateWorker::ShowProgress(uint64_t done, uint64_t total) {
  // Only the latest count matters.
  Queue([&](Pending& pending) { pending.progress = std::make_pair(done, total); });
}

void UpdateWorker::AllowCancel(bool allowed) {
  ShowNow([&] { mainThread_.AllowCancel(allowed); });
}

void UpdateWorker::RunClosing(bool zefroStarted) {
  ShowNow([&] { mainThread_.RunClosing(zefroStarted); });
}
