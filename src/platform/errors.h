// The general exception class that errors of the program travel as, and the operating-system error.
// It deliberately does not derive from std::exception: the run frame reports this class and treats
// every other class (std::bad_alloc included) as an unexpected failure that ends the run quietly.
#pragma once

#include "platform/win.h"

#include <string>

namespace platform {

class Exception {
 public:
  explicit Exception(std::wstring message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  const std::wstring& Message() const { return message_; }

 private:
  std::wstring message_;
};

// An error reported by a Windows function; the message carries the system's text and code.
class EOSError : public Exception {
 public:
  explicit EOSError(DWORD code);
  DWORD Code() const { return code_; }

 private:
  DWORD code_;
};

// The system's text for an error code, without the trailing line break.
std::wstring SystemErrorText(DWORD code);

}  // namespace platform
