/*
 * Converts and compares values that carry a type number and keep their content in Int, Float or
 * Text. VarAsType and VarEquals both reduce mixed kinds to numbers through ToNumber, which reads
 * text with TextToInt64 first and TextToFloat second. Conversions that make no sense throw
 * EVariantError, while comparisons of such values just yield false. Floating-point text is read
 * and written with the decimal separator in platform::FormatSettings, so both directions depend on
 * that shared setting.
 */
#include "config/variant.h"

#include "platform/datetime.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>

// Stores the number as given: the caller picks an integer kind and wraps v to its range
// beforehand, as VarAsType does with WrapTo.
TVariant TVariant::OfInt(int type, int64_t v) {
  TVariant r;
  r.Type = type;
  r.Int = v;
  return r;
}

TVariant TVariant::OfFloat(int type, double v) {
  TVariant r;
  r.Type = type;
  r.Float = v;
  return r;
}

TVariant TVariant::OfText(std::wstring v, int type) {
  TVariant r;
  r.Type = type;
  r.Text = std::move(v);
  return r;
}

// Boolean belongs here because its content lives in Int. Code that needs True or False instead of
// 1 or 0 has to test for Boolean first.
bool IsIntegerType(int t) {
  return t == vt::SmallInt || t == vt::Integer || t == vt::ShortInt || t == vt::Byte ||
         t == vt::Word || t == vt::LongWord || t == vt::Int64 || t == vt::UInt64 ||
         t == vt::Boolean;
}
// Currency, Date and Decimal also keep their content in Float, as a plain double.
bool IsFloatType(int t) {
  return t == vt::Single || t == vt::Double || t == vt::Currency || t == vt::Date ||
         t == vt::Decimal;
}
bool IsTextType(int t) { return t == vt::OleStr || t == vt::String || t == vt::UString; }

namespace {

// Kinds that consist of their type number alone. Empty is among them but converts like zero or an
// empty text, so callers often make an exception for it.
bool IsPayloadless(int t) {
  return t == vt::Empty || t == vt::Null || t == vt::Dispatch || t == vt::Error ||
         t == vt::Variant || t == vt::Unknown || t == vt::StrArg;
}

bool IsKnownType(int t) {
  return (t >= 0 && t <= 14) || (t >= 16 && t <= 21) || t == vt::StrArg || t == vt::String ||
         t == vt::UString;
}

// Used for error messages; a kind without a name here appears as a dollar sign and its number in
// decimal.
std::wstring TypeName(int t) {
  switch (t) {
    case vt::Empty: return L"Empty";
    case vt::Null: return L"Null";
    case vt::SmallInt: return L"Smallint";
    case vt::Integer: return L"Integer";
    case vt::Single: return L"Single";
    case vt::Double: return L"Double";
    case vt::Currency: return L"Currency";
    case vt::Date: return L"Date";
    case vt::OleStr: return L"OleStr";
    case vt::Boolean: return L"Boolean";
    case vt::ShortInt: return L"ShortInt";
    case vt::Byte: return L"Byte";
    case vt::Word: return L"Word";
    case vt::LongWord: return L"Cardinal";
    case vt::Int64: return L"Int64";
    case vt::UInt64: return L"UInt64";
    case vt::String: return L"String";
    case vt::UString: return L"UnicodeString";
    default: return L"$" + std::to_wstring(t);
  }
}

EVariantError CastError(int from, int to) {
  return EVariantError(L"Could not convert variant of type (" + TypeName(from) + L") into type (" +
                       TypeName(to) + L")");
}

// Wraps a 64-bit value into the range of the integer kind, as a cast does.
int64_t WrapTo(int type, int64_t v) {
  // 300 becomes 44 as Byte, and 40000 becomes -25536 as SmallInt. Kinds not listed keep the full
  // 64 bits.
  switch (type) {
    case vt::SmallInt: return static_cast<int16_t>(v);
    case vt::Integer: return static_cast<int32_t>(v);
    case vt::ShortInt: return static_cast<int8_t>(v);
    case vt::Byte: return static_cast<uint8_t>(v);
    case vt::Word: return static_cast<uint16_t>(v);
    case vt::LongWord: return static_cast<uint32_t>(v);
    default: return v;
  }
}

// Returns false if v has no numeric meaning. On success out is set, and intOut is valid only when
// isInt is true, so callers check the flag before they use it.
bool ToNumber(const TVariant& v, double& out, bool& isInt, int64_t& intOut) {
  isInt = false;
  if (v.Type == vt::Empty) {
    isInt = true;
    intOut = 0;
    out = 0;
    return true;
  }
  if (IsIntegerType(v.Type)) {
    isInt = true;
    intOut = v.Int;
    out = static_cast<double>(v.Int);
    return true;
  }
  if (IsFloatType(v.Type)) {
    out = v.Float;
    return true;
  }
  if (IsTextType(v.Type)) {
    // Integers are tried first because a double holds whole numbers exactly only up to 2^53; a
    // longer integer text would lose its last digits.
    if (TextToInt64(v.Text, intOut)) {
      isInt = true;
      out = static_cast<double>(intOut);
      return true;
    }
    return TextToFloat(v.Text, out);
  }
  return false;
}

}  // namespace

// Accepts leading blanks, a sign, an optional $ or 0x for hexadecimal, then digits up to the very
// end; a trailing blank is refused. The output is written only on success.
bool TextToInt64(const std::wstring& text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && text[i] == L' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  int base = 10;
  if (i < text.size() && text[i] == L'$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) {
    base = 16;
    i += 2;
  }
  // Refuses an empty text, a lone sign and a prefix without digits, such as $ or 0x.
  if (i >= text.size()) return false;
  uint64_t magnitude = 0;
  // The negative side reaches one further: -9223372036854775808 is valid, +9223372036854775808 is
  // not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    wchar_t c = text[i];
    int digit;
    if (c >= L'0' && c <= L'9') digit = c - L'0';
    else if (base == 16 && c >= L'a' && c <= L'f') digit = c - L'a' + 10;
    else if (base == 16 && c >= L'A' && c <= L'F') digit = c - L'A' + 10;
    else return false;
    // Checks before multiplying, so the arithmetic cannot overflow. With the positive limit and
    // 922337203685477580 read so far, a final 7 passes, while 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Negated as unsigned, because 2^63 has no positive int64_t to negate.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool TextToFloat(const std::wstring& text, double& out) {
  // With a comma as separator, "1,5" is handed on as "1.5", while a text that itself contains a
  // point is refused.
  const wchar_t separator = platform::FormatSettings.DecimalSeparator;
  std::wstring s;
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == L' ') ++begin;
  while (end > begin && text[end - 1] == L' ') --end;
  if (begin == end) return false;
  bool seenExponent = false;
  // Lets through only digits, separator, signs and one exponent mark, which keeps out forms wcstod
  // would accept, such as "inf", "nan" and hexadecimal.
  for (size_t i = begin; i < end; ++i) {
    wchar_t c = text[i];
    if (c >= L'0' && c <= L'9') s += c;
    else if (c == separator && !seenExponent) s += L'.';
    else if ((c == L'e' || c == L'E') && !seenExponent) {
      seenExponent = true;
      s += L'E';
    } else if ((c == L'+' || c == L'-') && (i == begin || text[i - 1] == L'e' || text[i - 1] == L'E'))
      s += c;
    else return false;
  }
  wchar_t* stop = nullptr;
  double v = std::wcstod(s.c_str(), &stop);
  // Catches what the loop lets pass: "1.2.3" and "1E" leave characters unread, and "1E999"
  // overflows to infinity.
  if (stop == s.c_str() || *stop != L'\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::wstring FloatToText(double v) {
  wchar_t buffer[64];
  // Fifteen significant digits make 0.1 print as 0.1, but one third is cut to 0.333333333333333,
  // so not every double survives the trip through text.
  std::swprintf(buffer, 64, L"%.15G", v);
  std::wstring s = buffer;
  // The platform writes exponents without '+' and without leading zeros: 1E20, 1E-5.
  size_t e = s.find(L'E');
  if (e != std::wstring::npos) {
    std::wstring mantissa = s.substr(0, e);
    std::wstring exponent = s.substr(e + 1);
    // The sign is noted and removed first so that the zeros come to the front: -05 becomes 05,
    // then 5, and the minus returns below. The last digit is kept even if it is zero.
    bool negative = !exponent.empty() && exponent[0] == L'-';
    if (!exponent.empty() && (exponent[0] == L'+' || exponent[0] == L'-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == L'0') exponent.erase(0, 1);
    s = mantissa + L"E" + (negative ? L"-" : L"") + exponent;
  }
  for (wchar_t& c : s)
    if (c == L'.') c = platform::FormatSettings.DecimalSeparator;
  return s;
}

TVariant VarAsType(const TVariant& v, int type) {
  if (!IsKnownType(type)) throw EVariantError(L"Invalid variant type conversion");
  // Comes before the refusals below, so a Null asked for as Null is returned instead of raising an
  // error.
  if (type == v.Type) return v;
  if (type == vt::Empty) return TVariant{};
  if (IsPayloadless(type)) {
    if (v.Type != vt::Empty) throw CastError(v.Type, type);
    TVariant r;
    r.Type = type;
    return r;
  }
  // Past this test Empty is the only kind without content left as a source; the code below treats
  // it as empty text or zero.
  if (v.Type == vt::Null || (IsPayloadless(v.Type) && v.Type != vt::Empty))
    throw CastError(v.Type, type);

  if (IsTextType(type)) {
    if (IsTextType(v.Type)) return TVariant::OfText(v.Text, type);
    if (v.Type == vt::Empty) return TVariant::OfText(L"", type);
    // Must precede the integer test, which also accepts Boolean and would give "1" or "0".
    if (v.Type == vt::Boolean) return TVariant::OfText(v.Int != 0 ? L"True" : L"False", type);
    if (IsIntegerType(v.Type)) return TVariant::OfText(std::to_wstring(v.Int), type);
    return TVariant::OfText(FloatToText(v.Float), type);
  }
  if (type == vt::Boolean) {
    if (IsTextType(v.Type)) {
      // Other texts fall through to the numeric test: "2" is true, "abc" raises a cast error. The
      // registry's "Yes" is not understood here, which is why the store compares it itself.
      if (_wcsicmp(v.Text.c_str(), L"True") == 0) return TVariant::OfBool(true);
      if (_wcsicmp(v.Text.c_str(), L"False") == 0) return TVariant::OfBool(false);
    }
    double d;
    bool isInt;
    int64_t i;
    if (!ToNumber(v, d, isInt, i)) throw CastError(v.Type, type);
    return TVariant::OfBool(isInt ? i != 0 : d != 0);
  }
  double d;
  bool isInt;
  int64_t i;
  if (!ToNumber(v, d, isInt, i)) throw CastError(v.Type, type);
  if (IsFloatType(type)) {
    double f = isInt ? static_cast<double>(i) : d;
    // Rounds to float precision while still held as a double, so 0.1 changes slightly and no
    // longer equals the original Double.
    if (type == vt::Single) f = static_cast<float>(f);
    return TVariant::OfFloat(type, f);
  }
  if (!isInt) {
    // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    double rounded = std::nearbyint(d);  // round half to even, like the platform's Round
    // The upper bound is exclusive because 2^63 itself does not fit in int64_t. Written as a
    // negation so that NaN, for which both comparisons are false, is refused as well.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0))
      throw EVariantError(L"Arithmetic overflow converting variant of type (" + TypeName(v.Type) +
                          L") into type (" + TypeName(type) + L")");
    i = static_cast<int64_t>(rounded);
  }
  // Only the 64-bit range raises an error; smaller kinds wrap, so 300.4 as Byte is rounded to 300
  // and becomes 44.
  return TVariant::OfInt(type, WrapTo(type, i));
}

bool VarEquals(const TVariant& a, const TVariant& b) {
  if (a.Type == vt::Empty && b.Type == vt::Empty) return true;
  // Two texts are compared character by character, so "1" and "01" differ although both convert to
  // the number 1.
  if (IsTextType(a.Type) && IsTextType(b.Type)) return a.Text == b.Text;
  if ((IsTextType(a.Type) && b.Type == vt::Empty) || (a.Type == vt::Empty && IsTextType(b.Type)))
    return (IsTextType(a.Type) ? a.Text : b.Text).empty();
  if (IsPayloadless(a.Type) || IsPayloadless(b.Type)) {
    if (a.Type == b.Type) return true;
    // Has to come before the next test, which would otherwise call Null and Empty equal.
    if (a.Type == vt::Null || b.Type == vt::Null) return false;
    if (IsPayloadless(a.Type) && IsPayloadless(b.Type)) return a.Type == vt::Empty || b.Type == vt::Empty;
    if (a.Type != vt::Empty && b.Type != vt::Empty) return false;
    // One side is empty and the other holds a number: empty counts as zero.
  }
  double da, db;
  bool ia, ib;
  int64_t xa, xb;
  // Text meets a number by value: "5" equals 5, and a text that is no number is unequal without an
  // error.
  if (!ToNumber(a, da, ia, xa) || !ToNumber(b, db, ib, xb)) return false;
  // Integers are compared as such because 9007199254740993 and 9007199254740992 turn into the same
  // double.
  if (ia && ib) return xa == xb;
  return da == db;
}
