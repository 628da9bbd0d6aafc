// How a run ended, as Zefro reads it at its next start: the values of the LastRun key, written in
// the registry value store's encoding (numbers as decimal text, texts between double quotes).
#pragma once

#include "config/registry_store.h"
#include "config/zefro_names.h"
#include "platform/win.h"

#include <cstdint>
#include <string>

struct LastRun {
  zefro::LastRunResult result = zefro::LastRunResult::Complete;
  zefro::LastRunReason reason = zefro::LastRunReason::None;
  int32_t filesNotUpdated = 0;
  // The first refusal or error box of the run, then, after a blank line, the end box's text when it
  // differs; empty when the run showed neither.
  std::wstring message;
  std::wstring logFile;  // the log file written; empty when no folder accepted one
  SYSTEMTIME ended = {};
};

// `t` as YYYY-MM-DD HH:MM:SS.
std::wstring LastRunTimeText(const SYSTEMTIME& t);

// Writes every value of `outcome` over the ones there, creating missing keys, written through to
// the hive when `durability` says so. Returns ERROR_SUCCESS or the first failure; the values before
// it are written.
LONG WriteLastRun(RegistryStore& store, const LastRun& outcome,
                  RegistryStore::Durability durability = RegistryStore::Durability::Written);
