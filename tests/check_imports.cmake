cmake_policy(SET CMP0057 NEW)
# Fails unless every DLL that FILE imports is one that Windows loads from its own folder whatever
# the program's folder holds (a KnownDLL), and unless it embeds a manifest and a version resource.
# The loader resolves these imports before the program can set where libraries come from: a system
# DLL outside the KnownDLLs (COMCTL32, VERSION, WINTRUST, ...) would be looked for first in the
# updater's folder, which may be the user's, and must be loaded at run time from the system folder.
execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${FILE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${FILE}")
endif()
set(allowed KERNEL32.DLL USER32.DLL GDI32.DLL ADVAPI32.DLL SHELL32.DLL MSVCRT.DLL OLE32.DLL)
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOUPPER "${dll}" upper)
  if(NOT upper IN_LIST allowed)
    message(FATAL_ERROR "${FILE} imports ${dll}, which is not a DLL that Windows loads from its own folder only")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
# Resource types 24 (manifest) and 16 (version) must be present in the resource directory.
string(FIND "${dump}" "Entry: ID: 0x000018" manifest)
string(FIND "${dump}" "Entry: ID: 0x000010" version)
if(manifest EQUAL -1)
  message(FATAL_ERROR "${FILE} embeds no application manifest")
endif()
if(version EQUAL -1)
  message(FATAL_ERROR "${FILE} has no version resource")
endif()
