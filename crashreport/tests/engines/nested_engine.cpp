// An engine for the report's tests of debug information, built by each toolchain a team may use
// (MinGW with DWARF, clang and lld-link with a PDB), without a C runtime: a store two inlined calls
// deep in a function of its own, under the engine's entry. The tests find the lines by the marks.
namespace {

[[gnu::always_inline]] inline void Store(volatile int* target, int value) {
    *target = value;  // mark: store
}

[[gnu::always_inline]] inline void Fault(volatile int* target) {
    Store(target, 7);  // mark: fault
}

}  // namespace

// With external linkage, so that MinGW's DWARF names it by its linkage name.
namespace engine {

[[gnu::noinline]] void Crash(volatile int* target, int depth) {
    if (depth > 0) {
        Fault(target);  // mark: crash
    }
}

}  // namespace engine

extern "C" __declspec(dllexport) int veklaunch_main(int argc, wchar_t** argv) {
    engine::Crash(reinterpret_cast<volatile int*>(argv), argc);  // mark: main
    return 0;
}
