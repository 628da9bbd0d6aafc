/*
 * Stores typed settings as values under the current user's registry hive and reads them back with
 * a default to fall back on. A read goes from ReadConverted, which turns the caller's variable
 * into a default variant, through ReadWithDefault to ReadVariant, which parses the stored bytes;
 * the result then travels back into the caller's C++ type. Writes go through SetEncoded, whose
 * encoding must stay the mirror image of the parsing in ReadVariant. Read failures travel as
 * exceptions up to ReadWithDefault, which turns them into false plus ErrorMessage. The map of open
 * keys is shared by all reads of one store while a KeysKeptOpen lives.
 */
#include "config/registry_store.h"

#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win.h"

#include <algorithm>
#include <cstring>
#include <vector>

using platform::Exception;
using platform::UniqueKey;

// Copied by the constructor, so a change affects only stores made afterwards.
std::wstring RegistryStore::DefaultBaseKey = L"\\Software\\Zefro";

namespace {

// The registry functions take paths relative to the root key, without a leading backslash.
std::wstring Relative(const std::wstring& path) {
  // The base key begins with a backslash, so \Software\Zefro\Update becomes Software\Zefro\Update.
  size_t i = 0;
  while (i < path.size() && path[i] == L'\\') ++i;
  return path.substr(i);
}

// A value as stored: its type and its bytes.
struct StoredValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// One query reads a value of the usual size; a longer one is read again at the size it reported.
bool ReadStoredValue(HKEY key, const std::wstring& name, StoredValue& value) {
  // Sizes here are in bytes, so 512 bytes hold 256 characters including the terminator.
  value.data.resize(512);
  for (;;) {
    // Goes in as the buffer's capacity and comes back as the value's real size, so it is set
    // afresh on each pass.
    DWORD size = static_cast<DWORD>(value.data.size());
    const LONG result = ::RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.data.data(), &size);
    if (result == ERROR_SUCCESS) {
      value.data.resize(size);
      return true;
    }
    // A value of 700 bytes fails the first query with ERROR_MORE_DATA and size 700, then fits on
    // the second. If it grows in between, the loop goes round again. Requiring a larger size than
    // the buffer ensures that each retry makes progress.
    if (result != ERROR_MORE_DATA || size <= value.data.size()) return false;
    value.data.resize(size);
  }
}

// A REG_SZ or REG_EXPAND_SZ value (unexpanded) up to its first zero character.
bool TextOf(const StoredValue& value, std::wstring& out) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  const auto* chars = reinterpret_cast<const wchar_t*>(value.data.data());
  // The registry does not guarantee a terminator or an even byte count: the division drops an odd
  // last byte, and the search stops at the end of the data when no zero is found.
  const wchar_t* end = chars + value.data.size() / sizeof(wchar_t);
  out.assign(chars, std::find(chars, end, L'\0'));
  return true;
}

LONG SetText(HKEY key, const std::wstring& name, const std::wstring& text) {
  // The size is in bytes and includes the terminating zero: "Yes" is stored as 8 bytes.
  return ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Stores one value in Zefro's encoding. ERROR_NOT_SUPPORTED for the kinds the store never writes.
LONG SetEncoded(HKEY key, const std::wstring& name, const TVariant& value) {
  switch (value.Type) {
    case vt::SmallInt: case vt::Integer: case vt::ShortInt: case vt::Byte: case vt::Word:
    case vt::LongWord: case vt::Int64:
      return SetText(key, name, std::to_wstring(value.Int));
    case vt::Single: case vt::Double:
      // Written with the decimal separator in FormatSettings, the same one TextToFloat expects
      // when the value is read.
      return SetText(key, name, FloatToText(value.Float));
    case vt::Date: {
      // The raw bytes keep the date-time exact, where FloatToText would round it to 15 significant
      // digits.
      double d = value.Float;
      return ::RegSetValueExW(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&d), sizeof d);
    }
    case vt::Boolean:
      // ReadVariant compares with this exact "Yes"; a change of spelling or case here would make
      // stored true values read as false.
      return SetText(key, name, value.Int != 0 ? L"Yes" : L"No");
    case vt::String: case vt::UString:
      // The quotes are not escaped inside the text. That works because the reader removes just the
      // first and the last character, whatever lies between them.
      return SetText(key, name, L"\"" + value.Text + L"\"");
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

}  // namespace

RegistryStore::RegistryStore() : base_(DefaultBaseKey) {}
RegistryStore::~RegistryStore() = default;

// No separator is inserted, so a path has to start with its own backslash; an empty path means the
// application key itself.
std::wstring RegistryStore::KeyPath(const std::wstring& path) const {
  return Relative(base_ + path);
}

// RegDeleteKeyW refuses a key that still has sub keys, so the tree is removed first. If the first
// call has already taken the key itself, the second finds nothing. An empty path removes the whole
// application key.
void RegistryStore::DeleteKey(const std::wstring& path) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, KeyPath(path).c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, KeyPath(path).c_str());
}

bool RegistryStore::AppKeyExists() { return KeyExists(L""); }

bool RegistryStore::KeyExists(const std::wstring& path) {
  UniqueKey key;
  // A key that exists but cannot be opened with this access right counts as absent too.
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(path).c_str(), 0, KEY_QUERY_VALUE, key.Receive()) ==
         ERROR_SUCCESS;
}

void RegistryStore::Write(const std::wstring& path, const std::wstring& name, const TVariant& value) {
  try {
    UniqueKey key;
    // Opens the key if it exists and otherwise creates it together with any missing parents.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, key.Receive(), nullptr) != ERROR_SUCCESS)
      return;
    SetEncoded(key.Get(), name, value);  // nothing is written for the kinds the store does not know
  } catch (...) {
    // The writer reports nothing, whatever failed.
  }
}

LONG RegistryStore::WriteValues(const std::wstring& path, const std::vector<NamedValue>& values,
                                Durability durability) {
  UniqueKey key;
  // The one key opened for writing, and only for setting values: every other key is only read.
  LONG result = ::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, key.Receive(), nullptr);
  // The result is part of the loop condition, so the first failure stops the writing and is what
  // the caller gets. An empty list still creates the key.
  for (size_t i = 0; result == ERROR_SUCCESS && i < values.size(); ++i)
    result = SetEncoded(key.Get(), values[i].name, values[i].value);
  if (result == ERROR_SUCCESS && durability == Durability::Flushed) result = ::RegFlushKey(key.Get());
  return result;
}

// The casts rely on typeCode naming the real type behind value; nothing here can check it. Only
// the default is taken from the variable at this point, and it is overwritten later, after a
// successful read.
bool RegistryStore::ReadConverted(const std::wstring& path, const std::wstring& name, void* value, int32_t typeCode) {
  TVariant def;
  switch (typeCode) {
    case vt::Integer: def = TVariant::OfInt(vt::Integer, *static_cast<int32_t*>(value)); break;
    // Tagged Double although a float is read: widening is exact, so the round trip to Single that
    // ReadVariant demands of a default succeeds.
    case vt::Single: def = TVariant::OfFloat(vt::Double, *static_cast<float*>(value)); break;
    case vt::Double: def = TVariant::OfFloat(vt::Double, *static_cast<double*>(value)); break;
    case vt::Date: def = TVariant::OfFloat(vt::Date, *static_cast<double*>(value)); break;
    case vt::Boolean: def = TVariant::OfBool(*static_cast<bool*>(value)); break;
    case vt::Byte: def = TVariant::OfInt(vt::Byte, *static_cast<uint8_t*>(value)); break;
    case vt::LongWord: def = TVariant::OfInt(vt::LongWord, *static_cast<uint32_t*>(value)); break;
    case vt::Int64: def = TVariant::OfInt(vt::Int64, *static_cast<int64_t*>(value)); break;
    case vt::String: def = TVariant::OfText(*static_cast<std::wstring*>(value)); break;
    case vt::ShortString:
      def = TVariant::OfText(platform::AnsiToWide(static_cast<TShortString*>(value)->Str()));
      break;
    default: break;  // the empty variant
  }
  return ReadWithDefault(path, name, value, def, typeCode);
}

namespace {

void StoreShortString(TShortString* target, const std::wstring& text) {
  std::string bytes = platform::WideToAnsi(text);
  // The limit counts bytes, not characters: in a multi-byte code page 200 characters can take more
  // than 255 bytes. The cut keeps the copy inside Data and the length within its one byte.
  if (bytes.size() > 255) bytes.resize(255);
  target->Length = static_cast<uint8_t>(bytes.size());
  std::memcpy(target->Data, bytes.data(), bytes.size());
}

int64_t AsInt64(const TVariant& v) { return VarAsType(v, vt::Int64).Int; }
double AsDouble(const TVariant& v) { return VarAsType(v, vt::Double).Float; }
std::wstring AsText(const TVariant& v) { return VarAsType(v, vt::UString).Text; }

}  // namespace

bool RegistryStore::ReadWithDefault(const std::wstring& path, const std::wstring& name,
                                    void* value, const TVariant& defaultValue, int32_t typeCode) {
  // A short string is read as ordinary text and becomes ANSI bytes only when it is stored into the
  // target.
  const int readType = typeCode == vt::ShortString ? vt::String : typeCode;
  // Outside the capture: a type code the conversion rejects goes to the caller.
  TVariant result = VarAsType(TVariant{}, readType);
  bool ok = true;
  try {
    // Throws before anything is stored through value, so on a failed read the caller's variable
    // keeps its content, which is the default when ReadConverted is the caller.
    ReadVariant(path, name, result, defaultValue, readType);
    const std::wstring where = L"Read register for " + path + name;
    switch (typeCode) {
      case vt::Integer: *static_cast<int32_t*>(value) = static_cast<int32_t>(AsInt64(result)); break;
      case vt::Single: *static_cast<float*>(value) = static_cast<float>(AsDouble(result)); break;
      case vt::Double: case vt::Date: *static_cast<double*>(value) = AsDouble(result); break;
      case vt::Boolean: *static_cast<bool*>(value) = AsInt64(result) != 0; break;
      case vt::Byte: *static_cast<uint8_t*>(value) = static_cast<uint8_t>(AsInt64(result)); break;
      case vt::LongWord: *static_cast<uint32_t*>(value) = static_cast<uint32_t>(AsInt64(result)); break;
      case vt::Int64: *static_cast<int64_t*>(value) = AsInt64(result); break;
      case vt::String: *static_cast<std::wstring*>(value) = AsText(result); break;
      case vt::ShortString: {
        auto* target = static_cast<TShortString*>(value);
        std::wstring def = AsText(defaultValue);
        // Concerns defaults passed directly to ReadWithDefault; those from ReadConverted come out
        // of at most 255 bytes.
        if (def.size() > 255) {
          *target = TShortString{};
          throw Exception(where + L" Default string too long !");
        }
        std::wstring text = AsText(result);
        // Length is checked after the surrounding quotes are gone. A longer text is replaced by
        // the default, and the read still counts as failed.
        if (text.size() < 256) {
          StoreShortString(target, text);
        } else {
          StoreShortString(target, def);
          throw Exception(where + L" String too long !");
        }
        break;
      }
      default:
        // Kinds such as SmallInt can be read by ReadVariant but have no C++ target here, so they
        // end as a failed read.
        throw Exception(where + L" has failed !");
    }
  } catch (const Exception& e) {
    ErrorMessage = e.Message();
    ok = false;
  }
  return ok;
}

void RegistryStore::ReadVariant(const std::wstring& path, const std::wstring& name,
                                TVariant& value, const TVariant& defaultValue, int typeCode) {
  UniqueKey opened;
  // Keys are remembered by path alone, which is enough because base_ stays fixed for the life of a
  // store.
  auto kept = openKeys_.find(path);
  if (kept == openKeys_.end()) {
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(path).c_str(), 0, KEY_QUERY_VALUE, opened.Receive()) !=
        ERROR_SUCCESS)
      throw RegistryError(L"Registry Read Error : Key " + base_ + path + L" not found!");
    // The handle moves into the map and outlives this call; otherwise opened closes it on return.
    if (keepKeysOpen_) kept = openKeys_.emplace(path, std::move(opened)).first;
  }
  const UniqueKey& key = kept != openKeys_.end() ? kept->second : opened;

  // Tells the message whether the default was usable. It changes once the default has passed its
  // checks, so the order of the steps below decides what a failure reports.
  std::wstring suffix = L", Default value CANNOT be used...";
  try {
    const std::wstring wrongType = name + L" : Default value has wrong type.";
    // Only Zefro's own text kinds make a text default; an OLE text does not.
    if ((typeCode == vt::String || typeCode == vt::ShortString) &&
        defaultValue.Type != vt::String && defaultValue.Type != vt::UString)
      throw Exception(wrongType);
    // The default must survive the conversion unchanged: 300 asked for as Byte wraps to 44,
    // differs from 300 and is refused.
    value = VarAsType(defaultValue, typeCode);
    // Null equals nothing, itself included: a null read is reported as such below, not as a
    // default of the wrong type.
    if (typeCode != vt::Null && !VarEquals(value, defaultValue)) throw Exception(wrongType);

    suffix = L", Default value used...";
    StoredValue stored;
    if (!ReadStoredValue(key.Get(), name, stored)) throw Exception(name + L" : value does not exists.");

    const Exception failedToRead(name + L" : Failed to read.");
    std::wstring text;
    int64_t number = 0;
    switch (typeCode) {
      case vt::Empty: case vt::Null:
        throw Exception(name + L" Null or empty Variant !");
      case vt::SmallInt: case vt::Integer: case vt::ShortInt: case vt::Byte: case vt::Word:
        // The text must fit the signed 32-bit range, so 2147483648 fails. The result is tagged
        // Integer whichever kind of this group was asked for.
        if (!TextOf(stored, text) || !TextToInt64(text, number) ||
            number < INT32_MIN || number > INT32_MAX)
          throw failedToRead;
        value = TVariant::OfInt(vt::Integer, number);
        break;
      case vt::Single: case vt::Double: {
        double d = 0;
        if (!TextOf(stored, text) || !TextToFloat(text, d)) throw failedToRead;
        // Single is delivered as Double as well; ReadWithDefault narrows it to float.
        value = TVariant::OfFloat(vt::Double, d);
        break;
      }
      case vt::Date: {
        double d = 0;
        // Anything but exactly 8 bytes of binary is refused, which keeps the copy below within the
        // data.
        if (stored.type != REG_BINARY || stored.data.size() != sizeof d) throw failedToRead;
        std::memcpy(&d, stored.data.data(), sizeof d);
        value = TVariant::OfFloat(vt::Date, d);
        break;
      }
      case vt::Boolean:
        if (!TextOf(stored, text)) throw failedToRead;
        value = TVariant::OfBool(text == L"Yes");
        break;
      case vt::LongWord:
        if (!TextOf(stored, text) || !TextToInt64(text, number)) throw failedToRead;
        // Parsed in 64 bits because 4294967295 exceeds a signed 32-bit number; the cast then
        // wraps, so a stored -1 also gives 4294967295.
        value = TVariant::OfInt(vt::LongWord, static_cast<uint32_t>(number));
        break;
      case vt::Int64:
        if (!TextOf(stored, text) || !TextToInt64(text, number)) throw failedToRead;
        value = TVariant::OfInt(vt::Int64, number);
        break;
      case vt::String:
        if (!TextOf(stored, text)) throw failedToRead;
        // Drops the first and last character, normally the quotes: 5 stored characters give 3.
        // Fewer than 3 leave no content, and the test also keeps substr from starting past the end
        // of an empty text.
        value = TVariant::OfText(text.size() < 3 ? std::wstring() : text.substr(1, text.size() - 2));
        break;
      case vt::Currency: case vt::OleStr: case vt::Dispatch: case vt::Error: case vt::Variant:
      case vt::Unknown: case vt::StrArg:
        throw Exception(name + L" : Data type not supported !");
      default:
        break;  // nothing is read; value keeps the converted default
    }
  } catch (const Exception& e) {
    // Rewraps each failure with the full path, the reason and the fate of the default, in that
    // order.
    throw RegistryError(L"Registry Read Error : -> " + base_ + path + L":" + e.Message() + suffix);
  }
}
