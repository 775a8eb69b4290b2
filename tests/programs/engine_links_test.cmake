# Run by ctest: fails when a front end loads the BitTorrent engine's library
# at start-up. The web and console interfaces and the launcher talk to a
# daemon in another process; the engine (and the daemon with it) belongs
# only to ostreld and to ostrel-gtk, whose standalone mode runs the daemon
# inside it. Those two must list the library, so that a change in what ldd
# prints cannot make the check pass without looking.
#
#   cmake -DFRONT_ENDS=<program>,... -DENGINE_PROGRAMS=<program>,... -P engine_links_test.cmake
set(ENGINE_LIBRARY "libtorrent-rasterbar")

function(libraries_of program out)
    execute_process(COMMAND ldd ${program} OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "ldd ${program} failed (${status}): ${error}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" FRONT_ENDS "${FRONT_ENDS}")
string(REPLACE "," ";" ENGINE_PROGRAMS "${ENGINE_PROGRAMS}")
if(NOT FRONT_ENDS OR NOT ENGINE_PROGRAMS)
    message(FATAL_ERROR "FRONT_ENDS and ENGINE_PROGRAMS must name programs")
endif()

set(failures "")
foreach(program ${FRONT_ENDS})
    libraries_of(${program} libraries)
    if(libraries MATCHES "${ENGINE_LIBRARY}")
        string(APPEND failures "${program} loads ${ENGINE_LIBRARY}:\n${libraries}\n")
    endif()
endforeach()
foreach(program ${ENGINE_PROGRAMS})
    libraries_of(${program} libraries)
    if(NOT libraries MATCHES "${ENGINE_LIBRARY}")
        string(APPEND failures "${program} does not list ${ENGINE_LIBRARY}, which it runs:\n${libraries}\n")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
