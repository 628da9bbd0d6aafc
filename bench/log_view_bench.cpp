// Prints how long the log view takes per line as it fills, to show that a line costs the same at
// the end of a long run as at its start.
//
//   log_view_bench [blocks] [lines per block] [shown|hidden] [view|queued|per-line|unpaced]
//
// "view" (the default) gives the lines to the view on the main thread: after each line the
// messages waiting in the queue are handled before the next line comes, as the main loop does
// between two hand-offs of the worker; that is where the view takes in its waiting lines and draws
// them. Each block ends with every line in the control.
//
// The other modes log from a worker thread, as a run does, as fast as it can, and print what a
// line costs the worker and how long until every line is in the view; they answer whether one of
// the two queues between a run and the control can go:
//   queued    the program's way: the worker's queue, taken in every 40 ms, then the view's own
//   per-line  no worker queue: each line is handed to the main thread on its own, and waited for
//   unpaced   no view queue: every batch the main thread takes in goes into the control at once
// "shown" (the default) is the window on screen with its details open; "hidden" never shows it.
// The run ends by checking that the view holds every line.
#include "platform/application.h"
#include "platform/datetime.h"
#include "shell/form_updater.h"
#include "shell/main_thread_reporter.h"

#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

double WorkingSetMiB(bool peak) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return (peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / (1024.0 * 1024.0);
}

std::wstring LineNumber(int n) {
  return L"Copie le fichier : C:\\Stage\\viewer.dll en C:\\App\\viewer.dll " + std::to_wstring(n);
}

// Puts each batch that the main thread takes in straight into the control: the view without its
// own queue. The worker reports its count after every line, and a batch ends with the count.
class UnpacedView : public RunReporter {
 public:
  explicit UnpacedView(TFormUpdater& form) : form_(form) {}
  void ShowStatus(const std::wstring&) override {}
  void AddLogLine(const std::wstring& text) override { form_.View().Append(text); }
  void ShowMessage(const std::wstring&) override {}
  FilesInUseAnswer AskAboutFilesInUse(const std::wstring&) override { return FilesInUseAnswer::Continue; }
  void ShowProgress(platform::TaskbarState) override {}
  void ShowProgress(uint64_t, uint64_t) override { form_.View().Flush(); }
  void AllowCancel(bool) override {}
  void RunClosing(bool) override { form_.View().Flush(); }

 private:
  TFormUpdater& form_;
};

// Logs `lines` lines from a worker thread in the given mode; returns the worker's seconds.
double LogFromWorker(TFormUpdater& form, const std::string& mode, int lines) {
  UnpacedView unpaced(form);
  RunReporter& target = mode == "unpaced" ? static_cast<RunReporter&>(unpaced) : form;
  MainThreadReporter reporter(target);
  std::atomic<bool> done{false};
  double workerSeconds = 0;
  std::thread worker([&] {
    const double start = platform::ElapsedMs();
    if (mode == "per-line") {
      for (int i = 0; i < lines; ++i) {
        const std::wstring line = LineNumber(i);
        platform::Application.Synchronize([&] { form.AddLogLine(line); });
      }
    } else {
      reporter.StartTakingQueueIn();
      for (int i = 0; i < lines; ++i) {
        reporter.AddLogLine(LineNumber(i));
        if (mode == "unpaced") reporter.ShowProgress(i + 1, lines);
      }
      reporter.RunClosing(false);  // hands over what is left, as the run's closing does
    }
    workerSeconds = (platform::ElapsedMs() - start) / 1000.0;
    if (mode != "per-line") reporter.HandOverTheRest();
    done = true;
  });
  while (!done) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    platform::Application.ProcessMessages();
  }
  worker.join();
  return workerSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perBlock = argc > 2 ? std::atoi(argv[2]) : 5000;
  const bool shown = !(argc > 3 && std::strcmp(argv[3], "hidden") == 0);
  const std::string mode = argc > 4 ? argv[4] : "view";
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
  std::printf("view: %s, lines from %s\n", shown ? "shown, details open" : "hidden",
              mode == "view" ? "the main thread" : ("a worker, " + mode).c_str());
  if (mode != "view") {
    const int lines = blocks * perBlock;
    const double start = platform::ElapsedMs();
    const double workerSeconds = LogFromWorker(form, mode, lines);
    form.View().Flush();
    const double totalMs = platform::ElapsedMs() - start;
    const std::wstring text = form.LogText();
    int inView = 0;
    for (size_t p = text.find(L"\r\n"); p != std::wstring::npos; p = text.find(L"\r\n", p + 2)) ++inView;
    std::printf("lines  worker_s  worker_us_per_line  ms_until_all_in_view  MiB_peak\n");
    std::printf("%5d  %8.2f  %18.1f  %20.0f  %8.1f\n", lines, workerSeconds, 1e6 * workerSeconds / lines, totalMs,
                WorkingSetMiB(true));
    std::printf("lines in the view: %d of %d\n", inView, lines);
    return inView == lines ? 0 : 1;
  }
  std::printf("working set before the first line: %.1f MiB\n", WorkingSetMiB(false));
  std::printf("lines_before  ms_for_%d_lines  us_per_line  of_which_append  of_which_queue  MiB_now  MiB_peak\n", perBlock);
  for (int b = 0; b < blocks; ++b) {
    double appendMs = 0;
    double queueMs = 0;
    for (int i = 0; i < perBlock; ++i) {
      const std::wstring line = LineNumber(b * perBlock + i);
      const double t0 = platform::ElapsedMs();
      form.AddLogLine(line);
      const double t1 = platform::ElapsedMs();
      platform::Application.ProcessMessages();
      if (i == perBlock - 1) form.View().Flush();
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
