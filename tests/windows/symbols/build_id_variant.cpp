// Built twice, with BUILD_ID_VARIANT 1 and 2: two images of the same toolchain and flags whose
// code differs in one constant, so their build ids must differ.
extern "C" __declspec(dllexport) int build_id_variant() {
    return BUILD_ID_VARIANT;
}
