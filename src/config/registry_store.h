// The registry value store: typed settings under HKEY_CURRENT_USER\Software\Zefro, in the encoding
// shared with Zefro (numbers, booleans and texts as text; date-times as 8 bytes of binary).
#pragma once

#include "config/variant.h"
#include "platform/errors.h"
#include "platform/handles.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The platform's short string: a length byte followed by up to 255 ANSI characters.
struct TShortString {
  uint8_t Length = 0;
  char Data[255] = {};
  std::string Str() const { return std::string(Data, Length); }
};
static_assert(sizeof(TShortString) == 256);

class RegistryError : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

class RegistryStore {
 public:
  RegistryStore();
  ~RegistryStore();

  // The application key every path is appended to. Tests point new stores at a key of their own.
  static std::wstring DefaultBaseKey;

  // Message of the last failed read; never cleared by a successful one.
  std::wstring ErrorMessage;

  // Deletes the key base + path with its sub keys and values; the outcome is not reported.
  void DeleteKey(const std::wstring& path);
  // Writes one value, creating the key; every failure is swallowed and nothing is reported.
  void Write(const std::wstring& path, const std::wstring& name, const TVariant& value);
  // Writes `values` in order into the key base + path, creating missing keys, in the same encoding.
  // Returns ERROR_SUCCESS, or the first failure (the values before it are written); a kind that
  // the store does not write fails with ERROR_NOT_SUPPORTED.
  struct NamedValue {
    std::wstring name;
    TVariant value;
  };
  // Flushed: the key is written through to the hive (RegFlushKey) before it returns, so that a
  // power cut right after it still leaves the values.
  enum class Durability { Written, Flushed };
  LONG WriteValues(const std::wstring& path, const std::vector<NamedValue>& values,
                   Durability durability = Durability::Written);

  // What the updater reads, each into a variable whose current content is the default: false, with
  // ErrorMessage set, when the value is missing or unreadable; the variable then keeps its content.
  bool ReadText(const std::wstring& path, const std::wstring& name, std::wstring& value) {
    return ReadConverted(path, name, &value, vt::String);
  }
  bool ReadInt64(const std::wstring& path, const std::wstring& name, int64_t& value) {
    return ReadConverted(path, name, &value, vt::Int64);
  }
  // The same for every kind the store knows: `value` points to the C++ type that `typeCode` names
  // (a short text is left as it was only when the default itself is too long). A type code that the
  // variant conversion rejects raises EVariantError.
  bool ReadConverted(const std::wstring& path, const std::wstring& name, void* value, int32_t typeCode);
  // The same with a default of its own, which must convert to the kind asked for and back unchanged.
  bool ReadWithDefault(const std::wstring& path, const std::wstring& name, void* value,
                       const TVariant& defaultValue, int32_t typeCode);

  // Whether the application key, or a key below it, exists.
  bool AppKeyExists();
  bool KeyExists(const std::wstring& path);

  // While one of these lives, the keys that reads open stay open, so that a reader of many values
  // of one key opens it once. Every key is closed when it ends.
  class KeysKeptOpen {
   public:
    explicit KeysKeptOpen(RegistryStore& store) : store_(store) { store_.keepKeysOpen_ = true; }
    ~KeysKeptOpen() {
      store_.keepKeysOpen_ = false;
      store_.openKeys_.clear();
    }
    KeysKeptOpen(const KeysKeptOpen&) = delete;
    KeysKeptOpen& operator=(const KeysKeptOpen&) = delete;

   private:
    RegistryStore& store_;
  };

 private:
  // Raises RegistryError on every failure.
  void ReadVariant(const std::wstring& path, const std::wstring& name, TVariant& value,
                   const TVariant& defaultValue, int typeCode);
  std::wstring KeyPath(const std::wstring& path) const;

  std::wstring base_;
  bool keepKeysOpen_ = false;
  std::map<std::wstring, platform::UniqueKey> openKeys_;
};
