#include "platform/thread.h"

#include "platform/application.h"
#include "platform/errors.h"

namespace platform {

TThread::TThread() {
  DWORD id = 0;
  handle_.Reset(::CreateThread(nullptr, 0, ThreadProc, this, CREATE_SUSPENDED, &id));
  if (!handle_.IsValid()) throw EOSError(::GetLastError());
}

TThread::~TThread() {
  // A thread that was never started has run none of our code; it must not linger suspended.
  if (!started_ && handle_.IsValid()) ::TerminateThread(handle_.Get(), 0);
}

void TThread::Start() {
  if (::ResumeThread(handle_.Get()) == static_cast<DWORD>(-1)) throw EOSError(::GetLastError());
  started_ = true;
}

DWORD WINAPI TThread::ThreadProc(void* self) {
  auto* thread = static_cast<TThread*>(self);
  try {
    thread->Execute();
  } catch (...) {
    // An escaping exception would reach std::terminate and kill the program with its window.
  }
  try {
    if (thread->OnTerminate) Application.Synchronize(thread->OnTerminate);
  } catch (...) {
  }
  if (thread->FreeOnTerminate) delete thread;
  return 0;
}

}  // namespace platform
