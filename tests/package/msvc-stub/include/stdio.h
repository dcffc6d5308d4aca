/* Stands in for the C runtime's <stdio.h> (see windows.h here). */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) int __cdecl printf(const char* format, ...);
#ifdef __cplusplus
}
#endif
