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

void UpdateWorker::Execute() {
  RegistryStore settings;
  UpdateRun run(*this, settings, services);
  logFileName_ = run.LogFileName();
  try {
    run.Run(steps_);
  } catch (...) {
    ShowNow([] {});
    throw;  // the thread wrapper ends the worker
  }
  // The window may close once the worker has ended: every line is in it by then.
  ShowNow([] {});
}

void UpdateWorker::ShowPending(Pending& pending) {
  std::vector<std::wstring> lines;
  std::optional<std::pair<uint64_t, uint64_t>> progress;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    lines.swap(pending.lines);
    progress.swap(pending.progress);
    pending.posted = false;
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
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    add(*pending_);
    post = !pending_->posted;
    pending_->posted = true;
  }
  if (Application.IsMainThread()) {
    ShowPending(*pending_);
    return;
  }
  // One posted call shows whatever has queued up by the time the main thread gets to it.
  if (post && !Application.Post([pending = pending_] { ShowPending(*pending); })) ShowNow([] {});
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

void UpdateWorker::RunClosing(bool zefroStarted) {
  ShowNow([&] { mainThread_.RunClosing(zefroStarted); });
}
