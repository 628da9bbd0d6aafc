// The registry value store against the real registry, under a key of the test's own.
#include "fixtures.h"

#include <sddl.h>

#include <cmath>
#include <cstring>

using fixtures::ScopedRegistryKey;

namespace {

// Checks what RegistryStore writes, reads, reports and deletes by working on live keys below
// HKEY_CURRENT_USER. The fixture gives each test a key and a store. Values are put in place either
// through the store's Write or as raw data through the key, then read back through Read with a
// type code. A failed read returns false and leaves a sentence in ErrorMessage, which a later
// success does not clear, so a test that compares several messages depends on the order of its
// calls.
constexpr wchar_t kPath[] = L"\\Updates";

// Members are built in the order they are declared and destroyed in reverse, so the key outlives
// the store that works below it.
class RegistryTest : public ::testing::Test {
 protected:
  ScopedRegistryKey key;
  RegistryStore store;

  template <typename T>
  bool Read(const std::wstring& name, T& variable, int typeCode) {
    // The variable's address goes over without its type, so typeCode must name the kind that T
    // really is. A code for a wider kind than T would let the store write past the variable.
    return store.ReadConverted(kPath, name, &variable, typeCode);
  }
  // Builds the full sentence of a failed read. For m "big : Failed to read." and the suffix used,
  // it ends in "\Updates:big : Failed to read., Default value used...".
  std::wstring W(const std::wstring& m, const std::wstring& suffix) {
    return L"Registry Read Error : -> " + key.Base() + kPath + L":" + m + suffix;
  }
  const std::wstring used = L", Default value used...";
  const std::wstring cannot = L", Default value CANNOT be used...";
};

}  // namespace

TEST_F(RegistryTest, WhatTheWriterWritesTheReaderGivesBack) {
  // The lowest 32-bit integer is written as a subtraction because the literal 2147483648 does not
  // fit an int, so negating it would not give an int either.
  store.Write(kPath, L"i3", TVariant::OfInt(vt::Integer, -2147483647 - 1));
  store.Write(kPath, L"f4", TVariant::OfFloat(vt::Single, 1.25));
  store.Write(kPath, L"f5", TVariant::OfFloat(vt::Double, 3.14159265358979));
  store.Write(kPath, L"d7", TVariant::OfFloat(vt::Date, 42696.3785069444));
  store.Write(kPath, L"b11", TVariant::OfBool(true));
  store.Write(kPath, L"u17", TVariant::OfInt(vt::Byte, 200));
  store.Write(kPath, L"u19", TVariant::OfInt(vt::LongWord, 4000000000u));
  store.Write(kPath, L"i20", TVariant::OfInt(vt::Int64, -9000000000000000000LL));
  // The inner quotes and the backslash right before the closing quote must come back unchanged:
  // the text is wrapped in one pair of quotes and nothing inside it is escaped.
  store.Write(kPath, L"t256", TVariant::OfText(L"C:\\Program Files\\Zefro \"v10\"\\"));
  store.Write(kPath, L"t30873", TVariant::OfText(L"court é"));

  int32_t i3 = 0;
  float f4 = 0;
  double f5 = 0, d7 = 0;
  bool b11 = false;
  uint8_t u17 = 0;
  uint32_t u19 = 0;
  int64_t i20 = 0;
  std::wstring t256;
  TShortString s;
  ASSERT_TRUE(Read(L"i3", i3, vt::Integer)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"f4", f4, vt::Single)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"f5", f5, vt::Double)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"d7", d7, vt::Date)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"b11", b11, vt::Boolean)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"u17", u17, vt::Byte)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"u19", u19, vt::LongWord)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"i20", i20, vt::Int64)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"t256", t256, vt::String)) << store.ErrorMessage;
  ASSERT_TRUE(Read(L"t30873", s, vt::ShortString)) << store.ErrorMessage;
  EXPECT_EQ(i3, -2147483647 - 1);
  // 1.25 has an exact binary form, so the float can be compared with plain equality. The two
  // doubles below have none and are compared within a few units in the last place.
  EXPECT_EQ(f4, 1.25f);
  EXPECT_DOUBLE_EQ(f5, 3.14159265358979);
  EXPECT_DOUBLE_EQ(d7, 42696.3785069444);
  EXPECT_TRUE(b11);
  EXPECT_EQ(u17, 200);
  EXPECT_EQ(u19, 4000000000u);
  EXPECT_EQ(i20, -9000000000000000000LL);
  EXPECT_EQ(t256, L"C:\\Program Files\\Zefro \"v10\"\\");
  // A short string holds bytes, not wide characters, so the accented text is expected in the ANSI
  // code page.
  EXPECT_EQ(s.Str(), platform::WideToAnsi(L"court é"));
  EXPECT_TRUE(store.ErrorMessage.empty());
}

TEST_F(RegistryTest, WriterEncodingAndTheKindsItDoesNotWrite) {
  store.Write(kPath, L"neg", TVariant::OfInt(vt::SmallInt, -5));
  store.Write(kPath, L"no", TVariant::OfBool(false));
  store.Write(kPath, L"text", TVariant::OfText(L"US"));
  store.Write(kPath, L"big", TVariant::OfFloat(vt::Double, 1e20));
  for (int type : {0, 1, 6, 8, 9, 10, 12, 13, 72}) {
    TVariant v;
    // Only the type code is set, so Write has to decide by the code alone. For each of these codes
    // it must create no value at all, not even an empty one.
    v.Type = type;
    store.Write(kPath, L"none" + std::to_wstring(type), v);
  }
  // Reads past the store, which would strip the quotes this test wants to see. "<absent>" also
  // stands for a value of a type other than REG_SZ and for one that does not fit the 256-character
  // buffer.
  auto raw = [&](const std::wstring& name) {
    std::wstring out;
    wchar_t buffer[256];
    DWORD size = sizeof buffer, type = 0;
    // Base() starts with a backslash, which the store's paths carry but the Windows call does not
    // take, hence substr(1).
    if (::RegGetValueW(HKEY_CURRENT_USER, (key.Base() + kPath).substr(1).c_str(), name.c_str(),
                       RRF_RT_ANY, &type, buffer, &size) == ERROR_SUCCESS && type == REG_SZ)
      out = buffer;
    else
      out = L"<absent>";
    return out;
  };
  // Numbers and booleans are stored bare and texts within quotes. The reader counts on this: it
  // drops the outer characters of a text but takes a number or "No" as it stands.
  EXPECT_EQ(raw(L"neg"), L"-5");
  EXPECT_EQ(raw(L"no"), L"No");
  EXPECT_EQ(raw(L"text"), L"\"US\"");
  EXPECT_EQ(raw(L"big"), L"1E20");
  for (int type : {0, 1, 6, 8, 9, 10, 12, 13, 72}) EXPECT_EQ(raw(L"none" + std::to_wstring(type)), L"<absent>");
  // A key that cannot be created (a name longer than the registry allows): nothing, and no report.
  const std::wstring tooLong = L"\\" + std::wstring(300, L'k');
  store.Write(tooLong, L"v", TVariant::OfText(L"x"));
  EXPECT_FALSE(store.KeyExists(tooLong));
  EXPECT_TRUE(store.ErrorMessage.empty());
}

TEST_F(RegistryTest, TextValues) {
  struct Case { const wchar_t* stored; const wchar_t* read; DWORD type; };
  // The reader drops the first and last characters whatever they are, without checking for quotes:
  // "abc" gives "b", and "US" or a single "X" gives an empty text. Each of these still counts as a
  // successful read.
  const Case cases[] = {
      {L"\"US\"", L"US", REG_SZ},
      {L"US", L"", REG_SZ},   // bare: first and last characters are dropped
      {L"X", L"", REG_SZ},
      {L"", L"", REG_SZ},
      {L"abc", L"b", REG_SZ},
      {L"\"%TEMP%\\x\"", L"%TEMP%\\x", REG_EXPAND_SZ},  // not expanded
  };
  for (const Case& c : cases) {
    key.SetRawText(kPath, L"v", c.stored, c.type);
    // Starts with a text that no case expects, so an empty result proves that the read stored it
    // and did not just leave the variable alone.
    std::wstring value = L"default";
    EXPECT_TRUE(Read(L"v", value, vt::String)) << store.ErrorMessage;
    EXPECT_EQ(value, c.read) << platform::WideToUtf8(c.stored);
  }
  // Reading stops at the first zero character.
  const wchar_t withZero[] = L"\"ab\0cd\"";
  // The size is given in bytes and includes what follows the inner zero. The cut at that zero
  // comes first and leaves "ab with its opening quote; dropping the outer characters then takes
  // the quote and the b, which leaves a.
  key.SetRaw(kPath, L"z", REG_SZ, withZero, sizeof withZero);
  std::wstring value;
  EXPECT_TRUE(Read(L"z", value, vt::String));
  EXPECT_EQ(value, L"a");
}

TEST_F(RegistryTest, BooleansAreTrueOnlyForYes) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"Yes", true}, {L"yes", false}, {L"YES", false}, {L"No", false}, {L"", false}, {L"1", false}};
  for (const auto& [text, expected] : cases) {
    key.SetRawText(kPath, L"b", text);
    // Starts as the opposite of the expected result, so a read that succeeds without storing
    // anything fails the comparison.
    bool value = !expected;
    EXPECT_TRUE(Read(L"b", value, vt::Boolean)) << store.ErrorMessage;
    EXPECT_EQ(value, expected) << platform::WideToUtf8(text);
  }
}

TEST_F(RegistryTest, NumbersConvertByTheirTypeCode) {
  key.SetRawText(kPath, L"v", L"-1");
  // Numbers out of range for an unsigned kind wrap instead of failing: -1 becomes 4294967295 and
  // 4294967296 becomes 0 in 32 bits, and 300 becomes 300 - 256 = 44 in a byte. A value above the
  // range of vt::Integer, by contrast, is a failed read, as the next test shows.
  uint32_t u19 = 7;
  ASSERT_TRUE(Read(L"v", u19, vt::LongWord));
  EXPECT_EQ(u19, 4294967295u);
  key.SetRawText(kPath, L"v", L"4294967296");
  ASSERT_TRUE(Read(L"v", u19, vt::LongWord));
  EXPECT_EQ(u19, 0u);
  key.SetRawText(kPath, L"v", L"300");
  uint8_t u17 = 0;
  ASSERT_TRUE(Read(L"v", u17, vt::Byte));
  EXPECT_EQ(u17, 44);
  key.SetRawText(kPath, L"v", L"2147483648");
  int64_t i20 = 0;
  ASSERT_TRUE(Read(L"v", i20, vt::Int64));
  EXPECT_EQ(i20, 2147483648LL);
}

TEST_F(RegistryTest, FailedReadsReportTheirMessageAndLeaveTheVariable) {
  key.SetRawText(kPath, L"big", L"2147483648");
  const DWORD dword = 5;
  key.SetRaw(kPath, L"dword", REG_DWORD, &dword, sizeof dword);
  // A date is stored as the 8 bytes of a double, so 7 bytes are one short and must be refused
  // rather than read in part.
  const char seven[7] = {};
  key.SetRaw(kPath, L"date7", REG_BINARY, seven, sizeof seven);
  key.SetRawText(kPath, L"datesz", L"1.5");
  key.SetRawText(kPath, L"word", L"abc");

  struct Case {
    const char* name;
    std::function<bool()> read;
    std::wstring expected;
  };
  // The cases share these three variables and each case must fail, so one check after the loop
  // shows that none of them was touched. Where the message says that the default is used, the
  // default is whatever the variable already held.
  int32_t i3 = 11;
  std::wstring text = L"keep";
  double d = 2.5;
  const std::vector<Case> cases = {
      {"missing key",
       [&] { return store.ReadConverted(L"\\Nowhere", L"x", &i3, vt::Integer); },
       L"Registry Read Error : Key " + key.Base() + L"\\Nowhere not found!"},
      {"missing value", [&] { return Read(L"absent", i3, vt::Integer); },
       W(L"absent : value does not exists.", used)},
      {"above the 32-bit range", [&] { return Read(L"big", i3, vt::Integer); },
       W(L"big : Failed to read.", used)},
      {"REG_DWORD where text is expected", [&] { return Read(L"dword", text, vt::String); },
       W(L"dword : Failed to read.", used)},
      {"date-time of 7 bytes", [&] { return Read(L"date7", d, vt::Date); },
       W(L"date7 : Failed to read.", used)},
      {"date-time stored as text", [&] { return Read(L"datesz", d, vt::Date); },
       W(L"datesz : Failed to read.", used)},
      {"text that is no number", [&] { return Read(L"word", i3, vt::Integer); },
       W(L"word : Failed to read.", used)},
      // The default is checked before the value's existence is looked at.
      {"default of the wrong type",
       [&] { return store.ReadWithDefault(kPath, L"absent", &i3, TVariant::OfFloat(vt::Double, 1.5), vt::Integer); },
       W(L"absent : Default value has wrong type.", cannot)},
      {"text read with a number as default",
       [&] { return store.ReadWithDefault(kPath, L"absent", &text, TVariant::OfInt(vt::Integer, 1), vt::String); },
       W(L"absent : Default value has wrong type.", cannot)},
      {"text read with an OLE text as default",
       [&] { return store.ReadWithDefault(kPath, L"absent", &text, TVariant::OfText(L"t", vt::OleStr), vt::String); },
       W(L"absent : Default value has wrong type.", cannot)},
      {"null variant", [&] { return store.ReadWithDefault(kPath, L"big", &i3, TVariant{}, vt::Null); },
       W(L"big Null or empty Variant !", used)},
      {"type code without a variable", [&] { return store.ReadWithDefault(kPath, L"big", &i3, TVariant{}, vt::Currency); },
       W(L"big : Data type not supported !", used)},
      {"empty variant", [&] { return store.ReadWithDefault(kPath, L"big", &i3, TVariant{}, vt::Empty); },
       W(L"big Null or empty Variant !", used)},
  };
  for (const Case& c : cases) {
    // A success would not clear the message and a failure without a report would leave the one
    // before it, so each case starts from an empty message.
    store.ErrorMessage.clear();
    EXPECT_FALSE(c.read()) << c.name;
    EXPECT_EQ(store.ErrorMessage, c.expected) << c.name;
  }
  EXPECT_EQ(i3, 11);
  EXPECT_EQ(text, L"keep");
  EXPECT_EQ(d, 2.5);
}

TEST_F(RegistryTest, ReadsWithoutAVariableKindFailAndTheLastErrorSurvivesASuccess) {
  key.SetRawText(kPath, L"n", L"12");
  for (int code : {vt::SmallInt, vt::ShortInt, vt::Word}) {
    int64_t variable = 0;
    EXPECT_FALSE(Read(L"n", variable, code)) << code;
    // The path and the value's name are joined with nothing between them, which gives "\Updatesn".
    // The sentences about short strings are built the same way.
    EXPECT_EQ(store.ErrorMessage, L"Read register for " + std::wstring(kPath) + L"n has failed !");
  }
  int64_t ok = 0;
  EXPECT_TRUE(Read(L"n", ok, vt::Int64));
  EXPECT_EQ(ok, 12);
  // Still the sentence of the last failed code: callers must go by the returned bool, not by
  // whether ErrorMessage is empty.
  EXPECT_EQ(store.ErrorMessage, L"Read register for " + std::wstring(kPath) + L"n has failed !");
  // A type code that the variant conversion rejects is raised to the caller.
  EXPECT_THROW(Read(L"n", ok, 99), EVariantError);
}

TEST_F(RegistryTest, ShortTextsHoldAtMost255Characters) {
  // The limit counts the text without its quotes: the stored value has 257 characters, of which
  // 255 remain and just fit.
  key.SetRawText(kPath, L"s255", L"\"" + std::wstring(255, L'a') + L"\"");
  key.SetRawText(kPath, L"s256", L"\"" + std::wstring(256, L'b') + L"\"");
  TShortString s;
  std::memcpy(s.Data, "def", 3);
  s.Length = 3;
  ASSERT_TRUE(Read(L"s255", s, vt::ShortString)) << store.ErrorMessage;
  EXPECT_EQ(s.Str(), std::string(255, 'a'));

  // The successful read filled the string, so the known content is put back before the read that
  // must leave it alone.
  s.Length = 3;
  std::memcpy(s.Data, "def", 3);
  EXPECT_FALSE(Read(L"s256", s, vt::ShortString));
  EXPECT_EQ(store.ErrorMessage, L"Read register for \\Updatess256 String too long !");
  EXPECT_EQ(s.Str(), "def");

  // The stored s255 is valid and still the call fails, because the length of the default is
  // checked as well. Unlike the failed read above, this failure empties the string.
  EXPECT_FALSE(store.ReadWithDefault(kPath, L"s255", &s, TVariant::OfText(std::wstring(256, L'x')),
                                       vt::ShortString));
  EXPECT_EQ(store.ErrorMessage, L"Read register for \\Updatess255 Default string too long !");
  EXPECT_EQ(s.Length, 0);
}

TEST_F(RegistryTest, FloatsFollowTheDecimalSeparatorOfTheFormats) {
  // FormatSettings is shared by the whole program, so it is saved here and put back at the end.
  // The checks between are EXPECT, not ASSERT, because a return halfway would leave the changed
  // separator to later tests.
  const platform::TFormatSettings saved = platform::FormatSettings;
  platform::FormatSettings.DecimalSeparator = L',';
  store.Write(kPath, L"f", TVariant::OfFloat(vt::Double, 2.75));
  double d = 0;
  EXPECT_TRUE(Read(L"f", d, vt::Double));
  EXPECT_EQ(d, 2.75);
  // The value now stored is "2,75", which is no number once the separator is a point.
  platform::FormatSettings.DecimalSeparator = L'.';
  d = 0;
  EXPECT_FALSE(Read(L"f", d, vt::Double));
  EXPECT_EQ(store.ErrorMessage, W(L"f : Failed to read.", used));
  platform::FormatSettings = saved;
}

TEST_F(RegistryTest, KeyOperations) {
  EXPECT_FALSE(store.AppKeyExists());
  // The first write creates the application's key along with the two levels below it. Deleting
  // "\Updates" later must take "files" with it but leave the application's key.
  store.Write(L"\\Updates\\files", L"a.dll", TVariant::OfInt(vt::Int64, 1));
  EXPECT_TRUE(store.AppKeyExists());
  EXPECT_TRUE(store.KeyExists(L"\\Updates\\files"));
  store.DeleteKey(L"\\Updates");
  EXPECT_FALSE(store.KeyExists(L"\\Updates"));
  EXPECT_TRUE(store.AppKeyExists());
}

// An administrator may make Zefro's key read-only; reading it must still work.
TEST_F(RegistryTest, AKeyThatGrantsOnlyReadingIsReadAllTheSame) {
  store.Write(kPath, L"ExecPath", TVariant::OfText(L"C:\\Zefro\\"));
  platform::UniqueKey keyHandle;
  // READ_CONTROL and WRITE_DAC are the rights needed to replace the key's access list; no right to
  // its values is asked for.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, (key.Base().substr(1) + kPath).c_str(), 0, READ_CONTROL | WRITE_DAC,
                            keyHandle.Receive()),
            ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR readOnly = nullptr;
  // The list is protected from inheritance and has one entry, read access for everyone. Without
  // the protection, entries of the parent key could still grant writing.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &readOnly,
                                                                     nullptr));
  ASSERT_EQ(::RegSetKeySecurity(keyHandle.Get(), DACL_SECURITY_INFORMATION, readOnly), ERROR_SUCCESS);
  ::LocalFree(readOnly);
  // Tries whether full access is really refused now. If it is granted, the read below would
  // succeed with any access mask and prove nothing, so the test is skipped.
  platform::UniqueKey writable;
  const LONG writeOpen = ::RegOpenKeyExW(HKEY_CURRENT_USER, (key.Base().substr(1) + kPath).c_str(), 0,
                                         KEY_ALL_ACCESS, writable.Receive());
  if (writeOpen == ERROR_SUCCESS) GTEST_SKIP() << "this registry does not enforce the key's access rights";
  std::wstring folder;
  // Passes only if the store opens the key with no more than reading rights.
  EXPECT_TRUE(store.ReadText(kPath, L"ExecPath", folder)) << platform::WideToUtf8(store.ErrorMessage);
  EXPECT_EQ(folder, L"C:\\Zefro\\");
  EXPECT_TRUE(store.KeyExists(kPath));
}
