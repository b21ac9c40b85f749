// An engine that imports a function from a module that exists nowhere (tiv_absent_module.dll,
// through an import library the build makes): the loader refuses it before any of its code runs.
extern "C" __declspec(dllimport) int tiv_absent_function();

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int, wchar_t**) {
    return tiv_absent_function();
}
