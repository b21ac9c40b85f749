# That the report's own program loads no shared LLVM, while the native tests, which link it, do (so
# that the check is seen to find it where it is): the libraries ldd lists, and those they need.
#   cmake -DLDD=<ldd> -DWITHOUT=<program> -DWITH=<program> -P links_no_llvm.cmake
function(llvm_loaded_by program result)
    execute_process(COMMAND ${LDD} ${program} OUTPUT_VARIABLE libraries RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "ldd could not read ${program}")
    endif()
    string(REGEX MATCHALL "[^\n]*[Ll][Ll][Vv][Mm][^\n]*" found "${libraries}")
    set(${result} "${found}" PARENT_SCOPE)
endfunction()

llvm_loaded_by(${WITHOUT} without)
if(without)
    message(FATAL_ERROR "${WITHOUT} loads LLVM: ${without}")
endif()
llvm_loaded_by(${WITH} with)
if(NOT with)
    message(FATAL_ERROR "${WITH} loads no LLVM: is this check still finding it?")
endif()
