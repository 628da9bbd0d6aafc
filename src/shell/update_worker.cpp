#include "shell/update_worker.h"

#include "config/registry_store.h"
#include "engine/launch.h"
#include "platform/application.h"

UpdateWorker::UpdateWorker(RunReporter& mainThreadReporter, UpdateRun::Steps steps)
    : reporter_(mainThreadReporter, [this] { return Terminated.load(); }), steps_(std::move(steps)) {
  FreeOnTerminate = true;
  services.stopRequested = [this] { return Terminated.load(); };
  // Zefro gets the user's own rights; what its start shows (a refusal, a question) belongs to the
  // updater.
  services.launch = [owner = platform::Application.Handle()](const std::wstring& file, const std::wstring& folder) {
    return LaunchWithUsersRights(file, folder, owner);
  };
}

void UpdateWorker::Execute() {
  reporter_.StartTakingQueueIn();
  RegistryStore settings;
  UpdateRun run(reporter_, settings, services);
  logFileName_ = run.LogFileName();
  try {
    run.Run(steps_);
  } catch (...) {
    // The window may close once the worker has ended: every line is in it by then.
    reporter_.HandOverTheRest();
    throw;  // the thread wrapper ends the worker
  }
  reporter_.HandOverTheRest();
}
