// A small tagged value with the platform's variant type codes, as the registry store reads and
// writes them.
#pragma once

#include "platform/errors.h"

#include <cstdint>
#include <string>

namespace vt {
constexpr int Empty = 0, Null = 1, SmallInt = 2, Integer = 3, Single = 4, Double = 5, Currency = 6,
              Date = 7, OleStr = 8, Dispatch = 9, Error = 10, Boolean = 11, Variant = 12,
              Unknown = 13, Decimal = 14, ShortInt = 16, Byte = 17, Word = 18, LongWord = 19,
              Int64 = 20, UInt64 = 21, StrArg = 72, String = 256, UString = 258,
              ShortString = 30873;
}

struct TVariant {
  int Type = vt::Empty;
  int64_t Int = 0;    // integer kinds; booleans as -1 (true) or 0
  double Float = 0;   // single, double, currency, date-time, decimal
  std::wstring Text;  // text kinds

  static TVariant OfInt(int type, int64_t v);
  static TVariant OfFloat(int type, double v);
  static TVariant OfBool(bool v) { return OfInt(vt::Boolean, v ? -1 : 0); }
  static TVariant OfText(std::wstring v, int type = vt::UString);
};

// A failed variant conversion (the platform's own class of error).
class EVariantError : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

bool IsIntegerType(int type);
bool IsFloatType(int type);
bool IsTextType(int type);

// Converts to `type`; raises EVariantError for a type code that cannot hold a value, or a value
// that does not convert (text that is no number, null into a number).
TVariant VarAsType(const TVariant& v, int type);
// The platform's comparison: numbers by value, texts as texts, empty equal to zero or empty text.
bool VarEquals(const TVariant& a, const TVariant& b);

// Text-to-number conversions; false when the text does not convert.
bool TextToInt64(const std::wstring& text, int64_t& out);
// Uses the decimal separator of the formats captured at start.
bool TextToFloat(const std::wstring& text, double& out);
// At most 15 significant digits, exponent form for very large or small magnitudes.
std::wstring FloatToText(double v);
