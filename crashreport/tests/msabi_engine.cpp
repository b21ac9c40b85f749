// An engine as a Windows team builds it: Microsoft's ABI, its debug information in a PDB, no C
// runtime (see cmake/msabi.cmake). It crashes at once, a few calls deep: veklaunch_main calls
// Spill, which keeps four registers of its caller's on the stack, Spill calls Crash, which recurses
// five times with a frame of locals each, and the innermost Crash writes through a null pointer in
// Fault, inlined into it. Optimised, the 32-bit code keeps no frame pointers.
namespace {

// Read at run time, so that the compiler cannot tell the write below is through null.
int* volatile gNowhere;

[[gnu::always_inline]] inline void Fault() {
    *gNowhere = 0;  // the fault
}

[[gnu::noinline]] int Crash(int depth, volatile int* trail) {
    volatile int local[4];
    local[0] = depth;
    local[1] = trail[0];
    if (depth == 0) {
        Fault();
        return local[1];
    }
    return Crash(depth - 1, local) + local[0];
}

[[gnu::noinline]] int Spill(int a, int b, int c, int d) {
    volatile int seed = a * b + c * d;
    return Crash(5, &seed) + a + b * c + d;
}

}  // namespace

extern "C" int __cdecl veklaunch_main(int argc, wchar_t** argv) {
    return Spill(argc, static_cast<int>(argv[0][0]), argc * 3, argc - 1) * 2 + 1;
}
