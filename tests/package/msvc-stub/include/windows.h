/* Stands in for the Windows SDK's <windows.h>, which this machine lacks, so
 * that the example host can be compiled for Microsoft's ABI here: only what
 * the example and the start-up stand-in use, declared as the SDK does. The
 * mingw build of the same example checks it against real headers. */
#pragma once
typedef unsigned long DWORD;
typedef int BOOL;
typedef void* HANDLE;
typedef const char* LPCSTR;
#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL 0
#endif
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) HANDLE __stdcall CreateEventA(void* security, BOOL manualReset,
                                                    BOOL initialState, LPCSTR name);
__declspec(dllimport) BOOL __stdcall SetEvent(HANDLE event);
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE object, DWORD ms);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE object);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
#ifdef __cplusplus
}
#endif
