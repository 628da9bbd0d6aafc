// The window layout format and its reader. A layout is UTF-8 text:
//
//   object TFormUpdater          <- the root: the window, named after its class
//     Caption = Mise à jour....
//   object ButtonDetails         <- a component of the window, by name
//     Left = 4
//
// Blank lines and lines starting with '#' are ignored. The reader applies a layout to an existing
// window: it finds each component by name and sets only the properties listed, so a satellite that
// lists only captions changes only captions.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct LayoutProperty {
  std::wstring component;
  std::wstring name;
  std::wstring value;
  int line = 0;
};

// What a layout is applied to.
class LayoutTarget {
 public:
  virtual ~LayoutTarget() = default;
  virtual std::wstring RootName() const = 0;
  // Raises Exception when the component does not exist, the property is unknown for it or the
  // value does not fit; changes nothing.
  virtual void CheckProperty(const LayoutProperty& p) const = 0;
  virtual void SetProperty(const LayoutProperty& p) = 0;
};

// Parses a layout; raises Exception, naming the line, when the text is damaged.
std::vector<LayoutProperty> ParseLayout(const std::string& utf8, const std::wstring& rootName);

// Parses the layout and checks every property against the target without changing anything.
// Raises Exception, naming the line, on the first fault.
std::vector<LayoutProperty> CheckLayout(const std::string& utf8, const LayoutTarget& target);

// Checks the whole layout first, then applies it, so a layout that cannot be read leaves the
// window as it was.
void ApplyLayout(const std::string& utf8, LayoutTarget& target);

// Parses a whole-number property value; raises Exception naming the property otherwise.
int LayoutInt(const LayoutProperty& p);

}  // namespace platform
