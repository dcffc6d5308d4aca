// The module entry point. Everything the library needs is made by ConnectDll,
// so loading and unloading the DLL, and threads coming and going in the host,
// have nothing to set up or tear down here (and nothing may wait on the loader
// lock).
extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
