# LLVM's libraries as Debian's llvm-14-dev installs them: one shared libLLVM-14 and its headers,
# described by llvm-config-14 (the LLVM CMake package would need the C language enabled).
# Gives the target llvm::llvm; its headers are system headers, so that -Werror holds for our code
# alone. LLVM_INCLUDE_DIR, LLVM_LIBRARY_DIR and LLVM_LIBRARY serve builds outside CMake's targets
# (the fuzzers).
find_program(LLVM_CONFIG NAMES llvm-config-14 REQUIRED)
foreach(query includedir libdir libnames)
    execute_process(COMMAND ${LLVM_CONFIG} --${query} --link-shared
                    OUTPUT_VARIABLE llvm_${query} OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(LLVM_INCLUDE_DIR ${llvm_includedir})
set(LLVM_LIBRARY_DIR ${llvm_libdir})
set(LLVM_LIBRARY ${llvm_libdir}/${llvm_libnames})
add_library(llvm::llvm INTERFACE IMPORTED)
target_include_directories(llvm::llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIR})
target_link_libraries(llvm::llvm INTERFACE ${LLVM_LIBRARY})
