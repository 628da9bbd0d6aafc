// A worker thread in the platform's style: created suspended, optionally freeing itself when it
// ends, with a termination handler that runs on the main thread.
#pragma once

#include "platform/handles.h"

#include <atomic>
#include <functional>

namespace platform {

class TThread {
 public:
  // Creates the thread suspended. Raises EOSError when the system cannot create it.
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  // Asks the run method to stop; nothing in the program does so, tests may.
  void Terminate() { Terminated = true; }

  bool FreeOnTerminate = false;
  // Runs on the main thread after Execute has returned, while the thread waits.
  std::function<void()> OnTerminate;
  std::atomic<bool> Terminated{false};

  HANDLE Handle() const { return handle_.Get(); }

 protected:
  // Must not be left by an exception; anything that escapes is swallowed after the fact so that it
  // can never take the program down.
  virtual void Execute() = 0;

 private:
  static DWORD WINAPI ThreadProc(void* self);
  UniqueHandle handle_;
  bool started_ = false;
};

}  // namespace platform
