/* Stands in for the C runtime's <string.h> (see windows.h here). */
#pragma once
typedef __SIZE_TYPE__ size_t;
#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) void* __cdecl memset(void* to, int value, size_t size);
__declspec(dllimport) int __cdecl strcmp(const char* a, const char* b);
#ifdef __cplusplus
}
#endif
