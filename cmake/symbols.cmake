# The release's split of each shipped binary: a stripped copy that ships, in <build>/stripped,
# and its debug file and a copy in the symbol store, <build>/symbols, which the symbols archive
# holds. tools/python/symbol_store.py says how the store is laid out. The unstripped binaries stay in
# <build>/bin for the tests and for debugging.
include_guard(GLOBAL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TIV_SYMBOL_STORE ${CMAKE_BINARY_DIR}/symbols)
set(TIV_STRIPPED_DIR ${CMAKE_BINARY_DIR}/stripped)
set(TIV_SHIPPED_BINARIES launcher faultkeep dravencore)

set(stripped_files)
foreach(target IN LISTS TIV_SHIPPED_BINARIES)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(file_name ${target}${CMAKE_EXECUTABLE_SUFFIX})
    else()
        set(file_name ${target}${CMAKE_SHARED_LIBRARY_SUFFIX})
    endif()
    add_custom_command(OUTPUT ${TIV_STRIPPED_DIR}/${file_name}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/python/symbol_store.py
                --objcopy ${CMAKE_OBJCOPY} --strip ${CMAKE_STRIP}
                --store ${TIV_SYMBOL_STORE} --stripped ${TIV_STRIPPED_DIR} $<TARGET_FILE:${target}>
        DEPENDS ${target} $<TARGET_FILE:${target}> ${PROJECT_SOURCE_DIR}/tools/python/symbol_store.py
                ${PROJECT_SOURCE_DIR}/tools/python/pe_image.py
        COMMENT "Stripping ${file_name} into the symbol store"
        VERBATIM)
    list(APPEND stripped_files ${TIV_STRIPPED_DIR}/${file_name})
endforeach()
add_custom_target(symbol_store ALL DEPENDS ${stripped_files})
