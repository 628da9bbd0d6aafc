// The registry value store: typed settings under HKEY_CURRENT_USER\Software\Zefro, in the encoding
// shared with Zefro (numbers, booleans and texts as text; date-times as 8 bytes of binary).
#pragma once

#include "config/variant.h"
#include "platform/errors.h"
#include "platform/handles.h"

#include <cstdint>
#include <map>
#include <string>

// The platform's short string: a length byte followed by up to 255 ANSI characters.
struct TShortString {
  uint8_t Length = 0;
  char Data[255] = {};
  std::string Str() const { return std::string(Data, Length); }
};
static_assert(sizeof(TShortString) == 256);

class EReadWriteRegister : public platform::Exception {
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

  // Deletes the key base + Path with its sub keys and values; the outcome is not reported.
  void DeleteKey(const std::wstring& Path);
  // Writes one value, creating the key; every failure is swallowed and nothing is reported.
  void WriteCFGtoRegister(const std::wstring& Path, const TVariant& Value, const std::wstring& IDString);
  // Reads into the caller's variable (whose C++ type TypeVar names), using its current content as
  // the default. False with ErrorMessage set on failure; the variable is then left as it was
  // (except for short texts). A TypeVar that the variant conversion rejects raises EVariantError.
  bool ReadValueRegisterDFset(const std::wstring& PathVar, void* Value, const std::wstring& IDString,
                              int32_t TypeVar);
  bool ReadValueRegister(const std::wstring& Path, const std::wstring& IDString, void* Value,
                         const TVariant& Default, int32_t TypeVar);
  bool SWKeyExists();
  bool SubKeyexists(const std::wstring& SubKey);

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

  // Convenience for the common case of a text value.
  bool ReadText(const std::wstring& Path, const std::wstring& IDString, std::wstring& value) {
    return ReadValueRegisterDFset(Path, &value, IDString, vt::String);
  }

 private:
  // Raises EReadWriteRegister on every failure.
  void ReadRegisterValue(const std::wstring& Path, const std::wstring& IDString, TVariant& Value,
                         const TVariant& Default, int typeCode);
  std::wstring KeyPath(const std::wstring& path) const;

  std::wstring base_;
  bool keepKeysOpen_ = false;
  std::map<std::wstring, platform::UniqueKey> openKeys_;
};
