// What the program carries for the system: its manifest, and the system's error texts it logs.
#include "fixtures.h"

#include "platform/errors.h"

TEST(SystemErrorText, IsOneLineForEveryErrorTheSystemKnows) {
  int known = 0;
  for (DWORD code = 0; code < 16000; ++code) {
    const std::wstring text = platform::SystemErrorText(code);
    if (text.empty()) continue;
    ++known;
    EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << "error " << code;
  }
  EXPECT_GT(known, 100);
}

TEST(ProgramManifest, DeclaresLongPathAwareness) {
  // The test programs carry the program's own resources, its manifest included.
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(::LockResource(::LoadResource(nullptr, found)));
  const std::string manifest(data, ::SizeofResource(nullptr, found));
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                          "true</longPathAware>"),
            std::string::npos);
}
