// Names shared with Zefro: registry values and the 64-bit edition's default place.
#pragma once

namespace contract {
inline constexpr wchar_t kUpdatesKey[] = L"\\Updates";
inline constexpr wchar_t kFilesKey[] = L"\\Updates\\files";
inline constexpr wchar_t kZefro64Value[] = L"zefro64_exepath";
inline constexpr wchar_t kAscomValue[] = L"ASCOM_exepath";
inline constexpr wchar_t kDefault64Exe[] = L"C:\\Program Files\\Zefro_v10\\zefro.exe";
inline constexpr wchar_t kDefault64Folder[] = L"C:\\Program Files\\Zefro_v10\\";
}  // namespace contract
