#include "config/registry_store.h"

#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win.h"

#include <algorithm>
#include <cstring>
#include <vector>

using platform::Exception;
using platform::UniqueKey;

std::wstring RegistryStore::DefaultBaseKey = L"\\Software\\Zefro";

namespace {

// The registry functions take paths relative to the root key, without a leading backslash.
std::wstring Relative(const std::wstring& path) {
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
  value.data.resize(512);
  for (;;) {
    DWORD size = static_cast<DWORD>(value.data.size());
    const LONG result = ::RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.data.data(), &size);
    if (result == ERROR_SUCCESS) {
      value.data.resize(size);
      return true;
    }
    if (result != ERROR_MORE_DATA || size <= value.data.size()) return false;
    value.data.resize(size);
  }
}

// A REG_SZ or REG_EXPAND_SZ value (unexpanded) up to its first zero character.
bool TextOf(const StoredValue& value, std::wstring& out) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  const auto* chars = reinterpret_cast<const wchar_t*>(value.data.data());
  const wchar_t* end = chars + value.data.size() / sizeof(wchar_t);
  out.assign(chars, std::find(chars, end, L'\0'));
  return true;
}

void SetText(HKEY key, const std::wstring& name, const std::wstring& text) {
  ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

RegistryStore::RegistryStore() : base_(DefaultBaseKey) {}
RegistryStore::~RegistryStore() = default;

std::wstring RegistryStore::KeyPath(const std::wstring& path) const {
  return Relative(base_ + path);
}

void RegistryStore::DeleteKey(const std::wstring& Path) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, KeyPath(Path).c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, KeyPath(Path).c_str());
}

bool RegistryStore::SWKeyExists() { return SubKeyexists(L""); }

bool RegistryStore::SubKeyexists(const std::wstring& SubKey) {
  UniqueKey key;
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(SubKey).c_str(), 0, KEY_QUERY_VALUE, key.Receive()) ==
         ERROR_SUCCESS;
}

void RegistryStore::WriteCFGtoRegister(const std::wstring& Path, const TVariant& Value,
                                           const std::wstring& IDString) {
  try {
    UniqueKey key;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(Path).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, key.Receive(), nullptr) != ERROR_SUCCESS)
      return;
    switch (Value.Type) {
      case vt::SmallInt: case vt::Integer: case vt::ShortInt: case vt::Byte: case vt::Word:
      case vt::LongWord: case vt::Int64:
        SetText(key.Get(), IDString, std::to_wstring(Value.Int));
        break;
      case vt::Single: case vt::Double:
        SetText(key.Get(), IDString, FloatToText(Value.Float));
        break;
      case vt::Date: {
        double d = Value.Float;
        ::RegSetValueExW(key.Get(), IDString.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&d),
                         sizeof d);
        break;
      }
      case vt::Boolean:
        SetText(key.Get(), IDString, Value.Int != 0 ? L"Yes" : L"No");
        break;
      case vt::String: case vt::UString:
        SetText(key.Get(), IDString, L"\"" + Value.Text + L"\"");
        break;
      default:
        break;  // nothing is written for the other kinds
    }
  } catch (...) {
    // The writer reports nothing, whatever failed.
  }
}

bool RegistryStore::ReadValueRegisterDFset(const std::wstring& PathVar, void* Value,
                                               const std::wstring& IDString, int32_t TypeVar) {
  TVariant def;
  switch (TypeVar) {
    case vt::Integer: def = TVariant::OfInt(vt::Integer, *static_cast<int32_t*>(Value)); break;
    case vt::Single: def = TVariant::OfFloat(vt::Double, *static_cast<float*>(Value)); break;
    case vt::Double: def = TVariant::OfFloat(vt::Double, *static_cast<double*>(Value)); break;
    case vt::Date: def = TVariant::OfFloat(vt::Date, *static_cast<double*>(Value)); break;
    case vt::Boolean: def = TVariant::OfBool(*static_cast<bool*>(Value)); break;
    case vt::Byte: def = TVariant::OfInt(vt::Byte, *static_cast<uint8_t*>(Value)); break;
    case vt::LongWord: def = TVariant::OfInt(vt::LongWord, *static_cast<uint32_t*>(Value)); break;
    case vt::Int64: def = TVariant::OfInt(vt::Int64, *static_cast<int64_t*>(Value)); break;
    case vt::String: def = TVariant::OfText(*static_cast<std::wstring*>(Value)); break;
    case vt::ShortString:
      def = TVariant::OfText(platform::AnsiToWide(static_cast<TShortString*>(Value)->Str()));
      break;
    default: break;  // the empty variant
  }
  return ReadValueRegister(PathVar, IDString, Value, def, TypeVar);
}

namespace {

void StoreShortString(TShortString* target, const std::wstring& text) {
  std::string bytes = platform::WideToAnsi(text);
  if (bytes.size() > 255) bytes.resize(255);
  target->Length = static_cast<uint8_t>(bytes.size());
  std::memcpy(target->Data, bytes.data(), bytes.size());
}

int64_t AsInt64(const TVariant& v) { return VarAsType(v, vt::Int64).Int; }
double AsDouble(const TVariant& v) { return VarAsType(v, vt::Double).Float; }
std::wstring AsText(const TVariant& v) { return VarAsType(v, vt::UString).Text; }

}  // namespace

bool RegistryStore::ReadValueRegister(const std::wstring& Path, const std::wstring& IDString,
                                          void* Value, const TVariant& Default, int32_t TypeVar) {
  const int readType = TypeVar == vt::ShortString ? vt::String : TypeVar;
  // Outside the capture: a type code the conversion rejects goes to the caller.
  TVariant result = VarAsType(TVariant{}, readType);
  bool ok = true;
  try {
    ReadRegisterValue(Path, IDString, result, Default, readType);
    const std::wstring where = L"Read register for " + Path + IDString;
    switch (TypeVar) {
      case vt::Integer: *static_cast<int32_t*>(Value) = static_cast<int32_t>(AsInt64(result)); break;
      case vt::Single: *static_cast<float*>(Value) = static_cast<float>(AsDouble(result)); break;
      case vt::Double: case vt::Date: *static_cast<double*>(Value) = AsDouble(result); break;
      case vt::Boolean: *static_cast<bool*>(Value) = AsInt64(result) != 0; break;
      case vt::Byte: *static_cast<uint8_t*>(Value) = static_cast<uint8_t>(AsInt64(result)); break;
      case vt::LongWord: *static_cast<uint32_t*>(Value) = static_cast<uint32_t>(AsInt64(result)); break;
      case vt::Int64: *static_cast<int64_t*>(Value) = AsInt64(result); break;
      case vt::String: *static_cast<std::wstring*>(Value) = AsText(result); break;
      case vt::ShortString: {
        auto* target = static_cast<TShortString*>(Value);
        std::wstring def = AsText(Default);
        if (def.size() > 255) {
          *target = TShortString{};
          throw Exception(where + L" Default string too long !");
        }
        std::wstring text = AsText(result);
        if (text.size() < 256) {
          StoreShortString(target, text);
        } else {
          StoreShortString(target, def);
          throw Exception(where + L" String too long !");
        }
        break;
      }
      default:
        throw Exception(where + L" has failed !");
    }
  } catch (const Exception& e) {
    ErrorMessage = e.Message();
    ok = false;
  }
  return ok;
}

void RegistryStore::ReadRegisterValue(const std::wstring& Path, const std::wstring& IDString,
                                          TVariant& Value, const TVariant& Default, int typeCode) {
  UniqueKey opened;
  auto kept = openKeys_.find(Path);
  if (kept == openKeys_.end()) {
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(Path).c_str(), 0, KEY_QUERY_VALUE, opened.Receive()) !=
        ERROR_SUCCESS)
      throw EReadWriteRegister(L"Registry Read Error : Key " + base_ + Path + L" not found!");
    if (keepKeysOpen_) kept = openKeys_.emplace(Path, std::move(opened)).first;
  }
  const UniqueKey& key = kept != openKeys_.end() ? kept->second : opened;

  std::wstring suffix = L", Default value CANNOT be used...";
  try {
    const std::wstring wrongType = IDString + L" : Default value has wrong type.";
    // Only Zefro's own text kinds make a text default; an OLE text does not.
    if ((typeCode == vt::String || typeCode == vt::ShortString) &&
        Default.Type != vt::String && Default.Type != vt::UString)
      throw Exception(wrongType);
    Value = VarAsType(Default, typeCode);
    // Null equals nothing, itself included: a null read is reported as such below, not as a
    // default of the wrong type.
    if (typeCode != vt::Null && !VarEquals(Value, Default)) throw Exception(wrongType);

    suffix = L", Default value used...";
    StoredValue stored;
    if (!ReadStoredValue(key.Get(), IDString, stored)) throw Exception(IDString + L" : value does not exists.");

    const Exception failedToRead(IDString + L" : Failed to read.");
    std::wstring text;
    int64_t number = 0;
    switch (typeCode) {
      case vt::Empty: case vt::Null:
        throw Exception(IDString + L" Null or empty Variant !");
      case vt::SmallInt: case vt::Integer: case vt::ShortInt: case vt::Byte: case vt::Word:
        if (!TextOf(stored, text) || !TextToInt64(text, number) ||
            number < INT32_MIN || number > INT32_MAX)
          throw failedToRead;
        Value = TVariant::OfInt(vt::Integer, number);
        break;
      case vt::Single: case vt::Double: {
        double d = 0;
        if (!TextOf(stored, text) || !TextToFloat(text, d)) throw failedToRead;
        Value = TVariant::OfFloat(vt::Double, d);
        break;
      }
      case vt::Date: {
        double d = 0;
        if (stored.type != REG_BINARY || stored.data.size() != sizeof d) throw failedToRead;
        std::memcpy(&d, stored.data.data(), sizeof d);
        Value = TVariant::OfFloat(vt::Date, d);
        break;
      }
      case vt::Boolean:
        if (!TextOf(stored, text)) throw failedToRead;
        Value = TVariant::OfBool(text == L"Yes");
        break;
      case vt::LongWord:
        if (!TextOf(stored, text) || !TextToInt64(text, number)) throw failedToRead;
        Value = TVariant::OfInt(vt::LongWord, static_cast<uint32_t>(number));
        break;
      case vt::Int64:
        if (!TextOf(stored, text) || !TextToInt64(text, number)) throw failedToRead;
        Value = TVariant::OfInt(vt::Int64, number);
        break;
      case vt::String:
        if (!TextOf(stored, text)) throw failedToRead;
        Value = TVariant::OfText(text.size() < 3 ? std::wstring() : text.substr(1, text.size() - 2));
        break;
      case vt::Currency: case vt::OleStr: case vt::Dispatch: case vt::Error: case vt::Variant:
      case vt::Unknown: case vt::StrArg:
        throw Exception(IDString + L" : Data type not supported !");
      default:
        break;  // nothing is read; Value keeps the converted default
    }
  } catch (const Exception& e) {
    throw EReadWriteRegister(L"Registry Read Error : -> " + base_ + Path + L":" + e.Message() + suffix);
  }
}
