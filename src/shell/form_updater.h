// The updater window: a small topmost tool window with a status line, a details button and the log
// view. It starts one worker on its first activation and refuses to close while the run goes on.
#pragma once

#include "engine/run_reporter.h"
#include "platform/form.h"
#include "platform/handles.h"
#include "platform/win.h"
#include "shell/log_view.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class UpdateWorker;

// On the main thread, the window is where a run's reports appear.
class TFormUpdater : public platform::TForm, public RunReporter {
 public:
  // Creates the window, hidden, from the built-in layout, with its caption.
  // Raises platform::Exception when the window or its layout cannot be made.
  TFormUpdater();
  ~TFormUpdater() override;

  HWND Handle() const { return handle_; }
  HWND LabelBottom = nullptr;
  HWND ButtonDetails = nullptr;
  HWND MemoLog = nullptr;  // the log view's control
  LogView& View() { return *logView_; }

  // Centres the window on the screen and shows it (which activates it).
  void Show();
  // A close request, as the close box makes it; it may be refused.
  void Close();
  // What the details button does: the window grows to show the log view.
  void OpenDetails();

  // The run has reached its closing lines: the user may close the window.
  bool CloseAllowed() const { return closeAllowed_; }
  // The window closes itself once the run has ended (Zefro was started).
  bool ClosesWhenRunEnds() const { return closesWhenRunEnds_; }

  // The run's reports, on the main thread.
  void ShowStatus(const std::wstring& text) override;
  void AddLogLine(const std::wstring& text) override;
  void ShowMessage(const std::wstring& text) override;
  FilesInUseAnswer AskAboutFilesInUse(const std::wstring& text) override;
  void ShowProgress(platform::TaskbarState state) override;
  void ShowProgress(uint64_t done, uint64_t total) override;
  void AllowCancel(bool allowed) override;
  void RunClosing(bool closesItself) override;
  // Stops a run that may still be stopped and returns once the worker has ended, handling this
  // thread's messages meanwhile.
  void WaitForTheRunToEnd();
  std::wstring StatusText() const;
  std::wstring LogText() const { return logView_->Text(); }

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
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // The first activation selects the language and starts the run; later ones do nothing.
  void StartRunOnFirstActivation();
  // Whether a close request may close the window now; while the run may still be cancelled, the
  // request stops it instead.
  bool AnswerCloseRequest();
  void WorkerEnded();
  HWND Component(const std::wstring& name) const;
  int Scale(int designPixels) const;
  void SetFont(const std::wstring& name, int height);
  void SizeLabelToText();
  void ApplyTabOrder();

  HWND handle_ = nullptr;
  std::unique_ptr<LogView> logView_;
  int dpi_ = 96;
  bool activated_ = false;
  int workersStarted_ = 0;
  bool closeAllowed_ = false;
  bool closesWhenRunEnds_ = false;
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
