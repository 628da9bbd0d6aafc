/*
 * Keeps a process-wide list of live forms, which a TForm joins on construction and leaves on
 * destruction, and reads window text.
 */
#include "platform/form.h"

#include <algorithm>

namespace platform {

namespace {
std::vector<TForm*>& Forms() {
  static std::vector<TForm*> forms;
  return forms;
}
}  // namespace

TForm::TForm() { Forms().push_back(this); }

TForm::~TForm() {
  auto& forms = Forms();
  forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
}

const std::vector<TForm*>& ScreenForms() { return Forms(); }

std::wstring WindowText(HWND window) {
  int n = ::GetWindowTextLengthW(window);
  // The extra character takes the terminator, which the resize drops.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = ::GetWindowTextW(window, text.data(), n + 1);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace platform
