/* Stands in for the C runtime's start-up code: the entry point that
 * Microsoft's linker looks for in a console program. msvcrt.dll has set
 * itself up by the time it runs; it only fetches the arguments. */
#include <windows.h>

__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** env,
                                                int expandWildcards, int* startInfo);
int main(int argc, char** argv);

void __cdecl mainCRTStartup(void) {
    int argc = 0;
    char** argv = 0;
    char** env = 0;
    int startInfo = 0;
    __getmainargs(&argc, &argv, &env, 0, &startInfo);
    ExitProcess((unsigned)main(argc, argv));
}
