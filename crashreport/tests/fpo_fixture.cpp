// Three 32-bit functions built without frame pointers, for the stack walk's tests of frame data
// (frame_data_test.cpp lays out the stack their calls leave). FpoOuter pushes FpoMiddle's
// arguments, so that FpoMiddle's return address lies above them; FpoMiddle keeps its caller's
// callee-saved registers on the stack and has locals; FpoLeaf takes its argument in a register.
// The link exports all three under their plain names.
extern "C" {

__declspec(noinline) int __fastcall FpoLeaf(volatile int* value) {
    return *value + 1;
}

__declspec(noinline) int __cdecl FpoMiddle(int a, int b, int c) {
    volatile int local[3];
    local[0] = a;
    local[1] = b;
    local[2] = c;
    const int result = FpoLeaf(local);
    return result + a * b + b * c + c * a + local[2];
}

int __cdecl FpoOuter(int a, int b, int c, int d) {
    return FpoMiddle(a + 1, b + 2, c + 3) * a + b * c + d * a;
}
}
