// The one place that includes <windows.h>. Everything else includes this header.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

// The generic-text macros collide with method names of our own (TApplication::MessageBox) and hide
// which variant is called; the code always names the wide function explicitly.
#undef DeleteFile
#undef CopyFile
#undef MoveFile
#undef LoadString
#undef MessageBox
#undef Process32First
#undef Process32Next
#undef PROCESSENTRY32
