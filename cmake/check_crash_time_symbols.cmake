# Fails when crash-time code refers to anything but its own symbols, the system's functions and
# the compiler's stack probe: no C runtime formatting (which reads errno and may allocate the
# runtime's per-thread data), no errno, no heap, no string routines of another module.
#   cmake -DNM=<nm> -DOBJECTS=<object;...> -DSTAMP=<file> -P check_crash_time_symbols.cmake
set(allowed
    "^_*ZN5crash"                # this system's own code and state
    "^_*ZN8platform"
    "^_*ZTVN10__cxxabiv1"        # type information of the platform classes: data, never run
    "^_*chkstk"                  # the compiler's stack probe, linked into the module itself
    "^__imp__?[A-Z]"             # Windows functions; the C runtime's names are lowercase
)
foreach(object IN LISTS OBJECTS)
    execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${NM} -u ${object} failed")
    endif()
    string(REGEX MATCHALL "U [^\n]+" undefined "${listing}")
    foreach(entry IN LISTS undefined)
        string(SUBSTRING "${entry}" 2 -1 symbol)
        set(known FALSE)
        foreach(pattern IN LISTS allowed)
            if(symbol MATCHES "${pattern}")
                set(known TRUE)
            endif()
        endforeach()
        if(NOT known)
            list(APPEND refused "${symbol}")
        endif()
    endforeach()
endforeach()
if(refused)
    list(JOIN refused ", " refused)
    message(FATAL_ERROR "crash-time code refers to code it must not run in a crash: ${refused}")
endif()
file(TOUCH ${STAMP})
