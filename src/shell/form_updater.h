// The updater window: a small topmost tool window with a status line, a details button and the log
// view. It starts one worker on its first activation and refuses to close while the run goes on.
#pragma once

#include "engine/run_reporter.h"
#include "platform/form.h"
#include "platform/handles.h"
#include "platform/win.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

class UpdateWorker;

// On the main thread, the window is where a run's reports appear.
class TFormUpdater : public platform::TForm, public RunReporter {
 public:
  // Creates the window, hidden, from the built-in layout and runs the creation handler.
  // Raises platform::Exception when the window or its layout cannot be made.
  TFormUpdater();
  ~TFormUpdater() override;

  // The log view's text buffer, reserved when the window is made (see ReserveTextBuffer).
  static constexpr size_t kLogViewReservedBytes = size_t{16} << 20;
  // Lines waiting for the log view never hold more characters than this. In sight they then all
  // go into the view; out of sight only the oldest kLogSliceChars (up to the end of a line) do.
  static constexpr size_t kMaxWaitingLogChars = size_t{64} << 10;
  static constexpr size_t kLogSliceChars = size_t{16} << 10;

  HWND Handle() const { return handle_; }
  HWND LabelBottom = nullptr;
  HWND ButtonDetails = nullptr;
  HWND MemoLog = nullptr;

  // Set when the run reaches its closing lines.
  std::atomic<bool> Allowclose{false};
  std::atomic<bool> Close_this_app{false};

  // Centres the window on the screen and shows it (which activates it).
  void Show();
  // A close request, as the close box makes it; the close query may refuse it.
  void Close();

  // Handlers.
  void FormCreate();
  void FormActivate();
  bool FormCloseQuery();
  void ButtonDetailsClick();
  void WorkerEnded();

  // The run's reports, on the main thread.
  void ShowStatus(const std::wstring& text) override;
  void AddLogLine(const std::wstring& text) override;
  void ShowMessage(const std::wstring& text) override;
  void ShowProgress(platform::TaskbarState state) override;
  void ShowProgress(uint64_t done, uint64_t total) override;
  void AllowCancel(bool allowed) override;
  void RunClosing(bool zefroStarted) override;
  // Puts the lines that wait for the log view into the control and draws it.
  void FlushLog();
  bool LinesWaitingForView() const { return !pendingLog_.empty(); }
  size_t CharsWaitingForView() const { return pendingLog_.size(); }
  // The window is on screen, not minimised, and its details are open.
  bool LogViewInSight() const;
  std::wstring StatusText() const;
  std::wstring LogText() const;

  // Makes the worker; tests replace it. Raises platform::Exception when no worker can be made.
  std::function<UpdateWorker*(TFormUpdater*)> WorkerFactory;
  // How many workers this window has started (at most one).
  int WorkersStarted() const { return workersStarted_; }

  // Layout target.
  std::vector<std::wstring> ClassChain() const override { return {L"TFormUpdater"}; }
  void CheckProperty(const platform::LayoutProperty& p) const override;
  void SetProperty(const platform::LayoutProperty& p) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK MemoLogProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  HWND Component(const std::wstring& name) const;
  int Scale(int designPixels) const;
  void SetFont(const std::wstring& name, int height);
  void SizeLabelToText();
  void LogFlushTimerFired();
  void PutOldestWaitingLinesInView();
  void PutInView(std::wstring lines);
  void ApplyTabOrder();

  HWND handle_ = nullptr;
  int dpi_ = 96;
  bool activated_ = false;
  std::wstring pendingLog_;
  double pendingSince_ = 0;
  double lastLogLineMs_ = 0;
  bool logViewInSight_ = false;  // as found when the flush timer was last set or fired
  UINT logFlushDelayMs_ = 0;
  double lastFlushMs_ = 0;
  bool logFlushScheduled_ = false;
  bool flushingLog_ = false;
  int workersStarted_ = 0;
  bool cancelAllowed_ = false;        // a close request now stops the run
  bool closeWhenWorkerEnds_ = false;  // a close request stopped the run
  bool shutdownReasonGiven_ = false;
  UpdateWorker* worker_ = nullptr;
  std::wstring fontName_ = L"MS Sans Serif";
  int fontHeight_ = -11;
  platform::UniqueGdiObject font_;
  platform::UniqueGdiObject background_;
  std::map<HWND, int> tabOrder_;
};

// The one window of the program.
extern TFormUpdater* FormUpdater;
