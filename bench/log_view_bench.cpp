// Prints how long the log view takes per line as it fills, to show that a line costs the same at
// the end of a long run as at its start.
//
//   log_view_bench [blocks] [lines per block] [shown|hidden]
//
// After each line the messages waiting in the queue are handled before the next line comes, as
// the main loop does between two hand-offs of the worker; that is where the view takes in its
// waiting lines and draws them. "shown" (the default) is the window on screen with its details
// open; "hidden" never shows it. Each block ends with every line in the control, and the run
// ends by checking that the view holds all of them.
#include "platform/application.h"
#include "platform/datetime.h"
#include "shell/form_updater.h"

#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

double WorkingSetMiB(bool peak) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return (peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perBlock = argc > 2 ? std::atoi(argv[2]) : 5000;
  const bool shown = !(argc > 3 && std::strcmp(argv[3], "hidden") == 0);
  platform::CaptureFormatSettings();
  platform::Application.Initialize();
  TFormUpdater form;
  if (shown) {
    // Shown without activation: activating would start a run.
    ::SetWindowPos(form.Handle(), HWND_TOPMOST, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    ::ShowWindow(form.Handle(), SW_SHOWNOACTIVATE);
    form.OpenDetails();
    platform::Application.ProcessMessages();
  }
  std::printf("view: %s\n", shown ? "shown, details open" : "hidden");
  std::printf("working set before the first line: %.1f MiB\n", WorkingSetMiB(false));
  std::printf("lines_before  ms_for_%d_lines  us_per_line  of_which_append  of_which_queue  MiB_now  MiB_peak\n", perBlock);
  for (int b = 0; b < blocks; ++b) {
    double appendMs = 0;
    double queueMs = 0;
    for (int i = 0; i < perBlock; ++i) {
      const std::wstring line = L"Copie le fichier : C:\\Stage\\viewer.dll en C:\\App\\viewer.dll " +
                                std::to_wstring(b * perBlock + i);
      const double t0 = platform::ElapsedMs();
      form.AddLogLine(line);
      const double t1 = platform::ElapsedMs();
      platform::Application.ProcessMessages();
      if (i == perBlock - 1) form.Log().Flush();
      appendMs += t1 - t0;
      queueMs += platform::ElapsedMs() - t1;
    }
    const double ms = appendMs + queueMs;
    std::printf("%12d  %16.1f  %11.1f  %15.1f  %14.1f  %7.1f  %8.1f\n", b * perBlock, ms, 1000.0 * ms / perBlock,
                1000.0 * appendMs / perBlock, 1000.0 * queueMs / perBlock, WorkingSetMiB(false), WorkingSetMiB(true));
    std::fflush(stdout);
  }
  const int inView = static_cast<int>(::SendMessageW(form.MemoLog, EM_GETLINECOUNT, 0, 0));
  // Wrapped lines count more than once; the last line of the control is the empty one after CR LF.
  const std::wstring text = form.LogText();
  int hardLines = 0;
  for (size_t p = text.find(L"\r\n"); p != std::wstring::npos; p = text.find(L"\r\n", p + 2)) ++hardLines;
  std::printf("lines in the view: %d of %d (%d display lines)\n", hardLines, blocks * perBlock, inView);
  return hardLines == blocks * perBlock ? 0 : 1;
}
