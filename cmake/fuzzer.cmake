# libFuzzer targets for the native build. libFuzzer needs clang while the rest of this build uses
# g++: clang++ builds each fuzzer on the side, from the same sources, held to the same warnings.
#   tiv_add_fuzzer(NAME <binary> TARGET <build target> TEST <ctest name> SECONDS <run time>
#                  SOURCES <sources...> HEADERS <headers they include...> SEEDS <directory>
#                  [FLAGS <further clang++ arguments...>] [OBJECTS <object libraries...>])
# OBJECTS are object libraries of this build, compiled by its own compiler and linked in as they
# are, without the fuzzer's instrumentation: for code that clang 14 cannot compile against
# libstdc++ 12 in C++20 (LLVM's own headers).
# The test runs the fuzzer for SECONDS over a corpus in the build tree that starts from the
# checked-in SEEDS, which are only read.
find_program(CLANGXX NAMES clang++ clang++-14)

function(tiv_add_fuzzer)
    cmake_parse_arguments(FUZZ "" "NAME;TARGET;TEST;SECONDS;SEEDS" "SOURCES;HEADERS;FLAGS;OBJECTS"
                          ${ARGN})
    # A fuzz test left out quietly would pass as if it had run.
    if(NOT CLANGXX)
        message(FATAL_ERROR "${FUZZ_NAME} needs clang++ (scripts/install-deps installs it)")
    endif()
    set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME})
    set(objects)
    foreach(library ${FUZZ_OBJECTS})
        list(APPEND objects $<TARGET_OBJECTS:${library}>)
    endforeach()
    add_custom_command(OUTPUT ${fuzzer}
        COMMAND ${CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
                -fno-sanitize-recover=undefined
                -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Werror
                -I${PROJECT_SOURCE_DIR} ${FUZZ_SOURCES} ${objects} ${FUZZ_FLAGS} -o ${fuzzer}
        DEPENDS ${FUZZ_SOURCES} ${FUZZ_HEADERS} ${objects}
        COMMENT "Building ${FUZZ_NAME} with clang++"
        COMMAND_EXPAND_LISTS
        VERBATIM)
    add_custom_target(${FUZZ_TARGET} ALL DEPENDS ${fuzzer})
    if(FUZZ_OBJECTS)
        add_dependencies(${FUZZ_TARGET} ${FUZZ_OBJECTS})
    endif()

    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${FUZZ_TEST}
             COMMAND ${fuzzer} -max_total_time=${FUZZ_SECONDS} -timeout=10 ${corpus} ${FUZZ_SEEDS})
    # The run stops itself after SECONDS; the limit catches a fuzzer that does not.
    set_tests_properties(${FUZZ_TEST} PROPERTIES TIMEOUT 300)
endfunction()
