// An engine whose veklaunch_main is variadic, which only the C calling convention can express:
// the callee leaves its arguments on the stack for the caller to remove. A launcher that called it
// as __stdcall would expect them gone on return; as its epilogue restores the stack pointer from
// ebp, the run alone may not show that, so cdecl_entry_test.cpp also checks the entry's type.
//   argv[1]  the result to return, as an unsigned 32-bit number in any base strtoul reads
#include <cstdarg>
#include <cstdint>
#include <cwchar>

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int argc, wchar_t** argv, ...) {
    if (argc < 2) {
        return 0;
    }
    return static_cast<int>(static_cast<std::uint32_t>(std::wcstoul(argv[1], nullptr, 0)));
}
