// SPDX-License-Identifier: Apache-2.0
// The current user's registry, kept in one hive file in REGEDIT4 text.
//
// The hive is $VTAPA_HKCU when set, else $XDG_CONFIG_HOME/vtapa/hkcu.reg (default
// $HOME/.config), read at every open. A change rewrites the file atomically (temporary
// file in the same folder, flush, rename) under an exclusive lock, so processes never lose
// each other's values and a reader never sees half a file. A hive that cannot be parsed is
// never overwritten: reads see what could be parsed, writes fail. Key and value names
// compare without regard to case.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else

#include "platform/registry_types.h"
#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

// Predefined root keys. Only HKEY_CURRENT_USER is kept.
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Results are ERROR_SUCCESS (0) or a Windows error value.
LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options,
                     REGSAM access, const void* security, PHKEY result, LPDWORD disposition);
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD data_size);
LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
LONG RegDeleteValueA(HKEY key, LPCSTR value_name);
// Values in file order; name_size and data_size in/out as on Windows.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size);
LONG RegCloseKey(HKEY key);

#endif  // _WIN32
