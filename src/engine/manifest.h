// The release manifest current_release.txt and the size of staged files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class RegistryStore;

// Where Zefro's 64-bit edition is installed: the folder it registered, else its default folder when
// it is there, else empty.
std::wstring Zefro64Folder(RegistryStore& store);

// The whole length in bytes of the file; nothing when `path` names no file (a folder is none).
std::optional<int64_t> FileSizeOf(const std::wstring& path);

// True when a manifest entry's relative path would leave its folder: a ".." segment, a drive or any
// ':' (which would also name an alternate data stream), or a path still rooted after its one
// leading backslash is dropped.
bool EntryLeavesFolder(const std::wstring& relative);
