/*
 * Turns layout text into a flat list of properties, each carrying its component and line number,
 * and applies it to a window in stages. ParseLayout judges only the form of the text, CheckLayout
 * then puts each property to the target, and ApplyLayout sets values only after both have passed.
 * Faults found on the way leave as an Exception that names the root and the line.
 */
#include "platform/layout.h"

#include "platform/errors.h"
#include "platform/text.h"

#include <cwchar>

namespace platform {

namespace {

Exception LayoutError(const std::wstring& root, int line, const std::wstring& what) {
  return Exception(L"Error reading " + root + L", line " + std::to_wstring(line) + L": " + what);
}

}  // namespace

std::vector<LayoutProperty> ParseLayout(const std::string& utf8, const std::wstring& rootName) {
  std::wstring text = Utf8ToWide(utf8);
  // A byte order mark left in place would keep the first line from matching `object ` or `#`.
  if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
  std::vector<LayoutProperty> out;
  std::wstring component;
  bool rootSeen = false;
  int lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find(L'\n', start);
    std::wstring line =
        Trim(text.substr(start, lf == std::wstring::npos ? std::wstring::npos : lf - start));
    // Past the last line, start becomes size + 1 and ends the loop: for "a\nb" it runs 0, 2, 4.
    start = lf == std::wstring::npos ? text.size() + 1 : lf + 1;
    ++lineNo;
    if (line.empty() || line[0] == L'#') continue;
    if (line.rfind(L"object ", 0) == 0) {
      component = Trim(line.substr(7));
      if (!rootSeen && component != rootName)
        throw LayoutError(rootName, lineNo, L"the layout is for " + component);
      rootSeen = true;
      continue;
    }
    if (!rootSeen) throw LayoutError(rootName, lineNo, L"property outside an object");
    // The first '=' splits the line, so `Caption = a=b` gives the value `a=b`.
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos || eq == 0)
      throw LayoutError(rootName, lineNo, L"expected 'Property = value'");
    out.push_back({component, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), lineNo});
  }
  if (!rootSeen) throw LayoutError(rootName, lineNo, L"no object");
  return out;
}

std::vector<LayoutProperty> CheckLayout(const std::string& utf8, const LayoutTarget& target) {
  std::vector<LayoutProperty> properties = ParseLayout(utf8, target.RootName());
  for (const LayoutProperty& p : properties) {
    try {
      target.CheckProperty(p);
    } catch (const Exception& e) {
      throw LayoutError(target.RootName(), p.line, e.Message());
    }
  }
  return properties;
}

void ApplyLayout(const std::string& utf8, LayoutTarget& target) {
  for (const LayoutProperty& p : CheckLayout(utf8, target)) target.SetProperty(p);
}

int LayoutInt(const LayoutProperty& p) {
  const wchar_t* s = p.value.c_str();
  wchar_t* end = nullptr;
  // wcstol stops at the first character it cannot use: "12px" leaves end at 'p' and is refused
  // below.
  long v = std::wcstol(s, &end, 10);
  if (p.value.empty() || end == nullptr || *end != L'\0')
    throw Exception(L"invalid number '" + p.value + L"' for " + p.component + L"." + p.name);
  return static_cast<int>(v);
}

}  // namespace platform
