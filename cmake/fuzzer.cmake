# libFuzzer targets for the native build. libFuzzer needs clang while the rest of this build uses
# g++: clang++ builds each fuzzer on the side, from the same sources, held to the same warnings.
#   tiv_add_fuzzer(NAME <binary> TARGET <build target> TEST <ctest name> SECONDS <run time>
#                  SOURCES <sources...> HEADERS <headers they include...> SEEDS <directory>
#                  [OPTIONS <further compiler and linker options...>])
# The test runs the fuzzer for SECONDS over a corpus in the build tree that starts from the
# checked-in SEEDS, which are only read.
find_program(CLANGXX NAMES clang++ clang++-14)

function(tiv_add_fuzzer)
    cmake_parse_arguments(FUZZ "" "NAME;TARGET;TEST;SECONDS;SEEDS" "SOURCES;HEADERS;OPTIONS"
                          ${ARGN})
    if(NOT CLANGXX)
        return()
    endif()
    set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME})
    add_custom_command(OUTPUT ${fuzzer}
        COMMAND ${CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
                -fno-sanitize-recover=undefined
                -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Werror
                -I${PROJECT_SOURCE_DIR} ${FUZZ_SOURCES} ${FUZZ_OPTIONS} -o ${fuzzer}
        DEPENDS ${FUZZ_SOURCES} ${FUZZ_HEADERS}
        COMMENT "Building ${FUZZ_NAME} with clang++"
        VERBATIM)
    add_custom_target(${FUZZ_TARGET} ALL DEPENDS ${fuzzer})

    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${FUZZ_TEST}
             COMMAND ${fuzzer} -max_total_time=${FUZZ_SECONDS} -timeout=10 ${corpus} ${FUZZ_SEEDS})
    # The run stops itself after SECONDS; the limit catches a fuzzer that does not.
    set_tests_properties(${FUZZ_TEST} PROPERTIES TIMEOUT 300)
endfunction()
