# cmake -DREADELF=<readelf> -P NoStaticInit.cmake FILE...
# Fails when an object (or a member of an archive) compiled for a level has a
# static initialiser (a .init_array or .ctors section): the dynamic loader
# would run it when the module is loaded, before the entry point has checked
# that this CPU has the level's instructions.  Make such objects
# function-local statics or constant-initialised instead.
set(_files)
set(_after_script OFF)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${_last})
  if(_after_script)
    list(APPEND _files "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR _script "${i} + 1")
  elseif(DEFINED _script AND i EQUAL _script)
    set(_after_script ON)
  endif()
endforeach()
foreach(f IN LISTS _files)
  execute_process(COMMAND "${READELF}" -S -W "${f}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${f}")
  endif()
  if(_out MATCHES "\\.(init_array|ctors|preinit_array)")
    message(FATAL_ERROR "${f} has a static initialiser (.init_array/.ctors); code compiled for a level must not "
                        "run before the module's entry point has checked the CPU")
  endif()
endforeach()
