/*
 * Turns a run's outcome into six named values under one registry key, handed to the store in a
 * single call whose status goes back to the caller.
 */
#include "engine/last_run.h"

#include "config/registry_store.h"

#include <cstdio>

std::wstring LastRunTimeText(const SYSTEMTIME& t) {
  wchar_t text[32] = {};
  // Zero padding keeps every part at fixed width, so 5 March 2024, 7:08:09 gives "2024-03-05
  // 07:08:09", 19 characters, and such texts sort by time.
  std::swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.wYear}, unsigned{t.wMonth},
                unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
  return text;
}

LONG WriteLastRun(RegistryStore& store, const LastRun& outcome, RegistryStore::Durability durability) {
  return store.WriteValues(zefro::kLastRunKey, {
      {zefro::kResultValue, TVariant::OfInt(vt::Integer, static_cast<int>(outcome.result))},
      {zefro::kReasonValue, TVariant::OfInt(vt::Integer, static_cast<int>(outcome.reason))},
      {zefro::kFilesNotUpdatedValue, TVariant::OfInt(vt::Integer, outcome.filesNotUpdated)},
      {zefro::kMessageValue, TVariant::OfText(outcome.message, vt::String)},
      {zefro::kLogFileValue, TVariant::OfText(outcome.logFile, vt::String)},
      {zefro::kEndedValue, TVariant::OfText(LastRunTimeText(outcome.ended), vt::String)},
  }, durability);
}
