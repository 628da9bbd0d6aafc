// The log view: the multi-line edit control in the window's details that shows the run's log lines,
// and the lines that wait to go into it.
//
// When a line counts as shown. A line handed to Append is part of the view from that moment, as far
// as anyone can tell: every message that reaches the control (a read of its text, a repaint, a key)
// first puts the waiting lines in, and so do Flush and the window before a message box, the details
// button and the close. Lines are put in together, at the end of the text: a few times a second
// while the view is in sight (the window on screen, not minimised, its details open), and once the
// run goes quiet (its pauses) while it is not, so that laying out the lines does not take CPU from
// the file work. While the view is in sight, a later status line waits until the lines before it
// are in. Wine's edit control walks all of its lines and recounts its whole text on every change,
// and with visual styles redraws its scroll bars several times per change: line by line, a long run
// would slow down as the view fills and spend most of its time drawing.
#pragma once

#include "platform/win.h"

#include <cstddef>
#include <string>

class LogView {
 public:
  // The control's text buffer, reserved when the view is made: a long run's text (some 70,000
  // lines) then grows in place instead of moving to a new block, twice its size for that moment, at
  // every batch. Its pages cost memory only once written.
  static constexpr size_t kReservedBytes = size_t{16} << 20;
  // Lines waiting for the view never hold more characters than this. In sight they then all go into
  // the view; out of sight only the oldest kSliceChars (up to the end of a line) do, so that the
  // main thread, which every status line of the run waits for, is never busy long with the view.
  static constexpr size_t kMaxWaitingChars = size_t{64} << 10;
  static constexpr size_t kSliceChars = size_t{16} << 10;

  // Makes the control as a child of `parent`. Raises EOSError when it cannot be made.
  explicit LogView(HWND parent);
  ~LogView();
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;

  HWND Handle() const { return edit_; }

  // Adds one line (CR LF is added) to the view.
  void Append(const std::wstring& line);
  // Puts the waiting lines into the control and draws it.
  void Flush();
  // Whether the user can see the view now: the window on screen, not minimised, its details open.
  bool InSight() const;
  bool LinesWaiting() const { return !waiting_.empty(); }
  size_t CharsWaiting() const { return waiting_.size(); }
  // The whole text, the waiting lines included.
  std::wstring Text() const;

 private:
  static LRESULT CALLBACK ControlProc(HWND, UINT, WPARAM, LPARAM);
  void TimerFired();
  void PutOldestWaitingLinesIn();
  void PutIn(std::wstring lines);

  HWND edit_ = nullptr;
  HWND parent_ = nullptr;
  WNDPROC editProc_ = nullptr;  // the edit control's own window procedure, behind ours
  std::wstring waiting_;
  double waitingSince_ = 0;
  double lastLineMs_ = 0;
  bool inSightWhenScheduled_ = false;  // as found when the timer was last set or fired
  UINT delayMs_ = 0;
  double lastPutInMs_ = 0;  // how long the last batch took to go in
  bool timerSet_ = false;
  bool puttingIn_ = false;
};

// A text as the window can show it: Wine's text layout (gdi32) reads past its data and crashes the
// program when a line of an edit or static control starts with, or follows a backslash with,
// U+201E or U+02DC, which the ANSI manifest and registry paths can hold; they show as look-alikes.
// A zero character, which a manifest line may hold, would end the text that the control takes in,
// and with it every later line of the batch: it shows as a blank. The log file keeps every
// character as it is.
std::wstring DisplayableText(std::wstring text);
