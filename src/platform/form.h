// The base of the program's windows: a layout target that the language switch can find among the
// open windows and re-read from its layout resources.
#pragma once

#include "platform/layout.h"
#include "platform/win.h"

#include <string>
#include <vector>

namespace platform {

class TForm : public LayoutTarget {
 public:
  TForm();
  ~TForm() override;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // The names of the window's classes below TForm, from the highest ancestor down to its own
  // class; each names a layout resource.
  virtual std::vector<std::wstring> ClassChain() const = 0;
  std::wstring RootName() const override { return ClassChain().back(); }
};

// The open windows, in the order of their creation.
const std::vector<TForm*>& ScreenForms();

// The text of a window or control of this process.
std::wstring WindowText(HWND window);

}  // namespace platform
