// Program start-up.
#include "engine/paths.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/signature.h"
#include "shell/form_updater.h"

#include <memory>

namespace {
constexpr wchar_t kTitle[] = L"ZEFRO Updater application";
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using platform::Application;
  // The updater may run elevated from a folder that the user's programs can write: no library is
  // ever loaded from there.
  platform::LoadLibrariesFromSystemFolderOnly();
  // Held for the whole process, under the name the system gave the image: a program that takes the
  // file for itself later cannot keep a signed updater from verifying its own signature.
  platform::HoldOwnProgramFile(RunningImagePath());
  // The formats are read once here and never refreshed, so the log lines keep one format.
  platform::CaptureFormatSettings();
  try {
    Application.Initialize();
    Application.SetTitle(kTitle);
    auto form = std::make_unique<TFormUpdater>();
    Application.SetMainWindow(form->Handle());
    form->Show();
    Application.Run();
  } catch (const platform::Exception& e) {
    ::MessageBoxW(nullptr, e.Message().c_str(), kTitle, MB_OK | MB_ICONERROR);
  }
  // Ending the process here also ends a worker that is still handing back its last call.
  ::ExitProcess(0);
}
