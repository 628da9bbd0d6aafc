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

}  // namespace platform
