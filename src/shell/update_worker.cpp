#include "shell/update_worker.h"

#include "config/registry_store.h"
#include "platform/application.h"

using platform::Application;

UpdateWorker::UpdateWorker(RunReporter& mainThreadReporter, UpdateRun::Steps steps)
    : mainThread_(mainThreadReporter), steps_(std::move(steps)) {
  FreeOnTerminate = true;
  services.stopRequested = [this] { return Terminated.load(); };
}

void UpdateWorker::Execute() {
  RegistryStore settings;
  UpdateRun run(*this, settings, services);
  logFileName_ = run.LogFileName();
  run.Run(steps_);
  // Any exception other than platform::Exception leaves here; the thread wrapper ends the worker.
}

// An exception raised on the main thread is raised again here, in the run.
void UpdateWorker::ShowStatus(const std::wstring& text) {
  Application.Synchronize([&] { mainThread_.ShowStatus(text); });
}

void UpdateWorker::AddLogLine(const std::wstring& text) {
  Application.Synchronize([&] { mainThread_.AddLogLine(text); });
}

void UpdateWorker::ShowMessage(const std::wstring& text) {
  Application.Synchronize([&] { mainThread_.ShowMessage(text); });
}

void UpdateWorker::ShowProgress(platform::TaskbarState state) {
  Application.Synchronize([&] { mainThread_.ShowProgress(state); });
}

void UpdateWorker::ShowProgress(uint64_t done, uint64_t total) {
  Application.Synchronize([&] { mainThread_.ShowProgress(done, total); });
}

void UpdateWorker::RunClosing(bool zefroStarted) {
  Application.Synchronize([&] { mainThread_.RunClosing(zefroStarted); });
}
