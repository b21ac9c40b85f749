# DLLs built as most Windows teams build theirs: Microsoft's ABI and CodeView debug information in a
# PDB, from Debian's clang and lld-link. They stand for the engines users bring, which the crash
# report reads with their PDBs; the rest of the build never links them.
#   tiv_add_msabi_dll(TARGET <build target> ARCH <i686|x86_64> SOURCE <file>
#                     OUTPUT <dll path> PDB <pdb path> EXPORTS <names...>)
# No entry point (/noentry), so no C runtime: the source must need no imports either. Optimised
# (-O2), so that 32-bit code runs without frame pointers and only its PDB's frame data walks it.
include_guard(GLOBAL)
find_program(TIV_CLANG NAMES clang-14 clang REQUIRED)
find_program(TIV_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

function(tiv_add_msabi_dll)
    cmake_parse_arguments(MSABI "" "TARGET;ARCH;SOURCE;OUTPUT;PDB" "EXPORTS" ${ARGN})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${MSABI_TARGET}.obj)
    set(exports)
    foreach(name ${MSABI_EXPORTS})
        list(APPEND exports /export:${name})
    endforeach()
    add_custom_command(OUTPUT ${MSABI_OUTPUT} ${MSABI_PDB}
        COMMAND ${TIV_CLANG} --target=${MSABI_ARCH}-pc-windows-msvc -O2 -gcodeview -g
                -fno-exceptions -fno-rtti -fno-stack-protector -Wall -Wextra -Werror
                -c ${MSABI_SOURCE} -o ${object}
        COMMAND ${TIV_LLD_LINK} /nologo /dll /noentry /debug /pdb:${MSABI_PDB} ${exports}
                /out:${MSABI_OUTPUT} ${object}
        DEPENDS ${MSABI_SOURCE}
        COMMENT "Building ${MSABI_TARGET} with clang and lld-link"
        VERBATIM)
    add_custom_target(${MSABI_TARGET} ALL DEPENDS ${MSABI_OUTPUT} ${MSABI_PDB})
endfunction()
