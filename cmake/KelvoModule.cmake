# kelvo_add_module(NAME): builds src/NAME/*.cpp once per micro-architecture
# level into kelvo/x86_64_vN/NAME, linked with what every module of a level
# shares (the frame, built once per level) and with the module's entry point
# (built for the baseline x86-64 instruction set, see src/frame/entry.cpp).
# The sanitizer build makes the lowest level only, at -O1 with symbols and
# frame pointers, every module instrumented by ASan and UBSan (a UBSan report
# aborts, as an ASan one does).
if(KELVO_SANITIZE)
  set(KELVO_LEVELS x86_64_v2)
  set(KELVO_OPT_FLAGS -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(KELVO_LINK_FLAGS -fsanitize=address,undefined)
else()
  # KELVO_BUILD_LEVELS narrows a local development build to some levels
  # (dev/stage.sh passes KELVO_STAGE_LEVELS); the package always has all three.
  set(KELVO_BUILD_LEVELS "x86_64_v2;x86_64_v3;x86_64_v4" CACHE STRING "levels to build")
  set(KELVO_LEVELS ${KELVO_BUILD_LEVELS})
  set(KELVO_OPT_FLAGS -O3)
  set(KELVO_LINK_FLAGS)
endif()

# -ffp-contract=off keeps roundings identical on every level (v3 and v4 have
# FMA); no fast-math anywhere.
set(KELVO_COMMON_FLAGS
  ${KELVO_OPT_FLAGS} -ffp-contract=off -fno-math-errno -Wall -Wextra -Wno-unused-parameter
  -Wno-missing-field-initializers -Wno-cast-function-type
  # GCC 12 reports false -Wrestrict/-Wnonnull positives inside libstdc++'s
  # string and vector code at -O3.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-nonnull>)

# Code compiled for a level: position independent, hidden symbols (each
# module gets its own copy of every static), the level's instruction set.
function(_kelvo_level_target target level)
  string(REPLACE "_" "-" _march "${level}")
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${KELVO_NUMPY_INCLUDE}")
  target_compile_definitions(${target} PRIVATE KELVO_LEVEL="${level}" NPY_NO_DEPRECATED_API=NPY_1_23_API_VERSION)
  target_compile_options(${target} PRIVATE -march=${_march} ${KELVO_COMMON_FLAGS})
  target_link_libraries(${target} PRIVATE Python::Module OpenMP::OpenMP_CXX)
endfunction()

# Code that runs before the CPU is known to have a level's instructions.
function(_kelvo_baseline_target target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE -march=x86-64 -mtune=generic ${KELVO_COMMON_FLAGS})
  target_link_libraries(${target} PRIVATE Python::Module)
endfunction()

# The CPU check, once per build.
add_library(kelvo_cpu_level STATIC "${CMAKE_SOURCE_DIR}/src/frame/cpu_level.cpp")
_kelvo_baseline_target(kelvo_cpu_level)

# The frame, once per level.
set(KELVO_FRAME_SOURCES
  "${CMAKE_SOURCE_DIR}/src/frame/checks.cpp"
  "${CMAKE_SOURCE_DIR}/src/frame/frame.cpp"
  "${CMAKE_SOURCE_DIR}/src/frame/numpy.cpp")
foreach(level IN LISTS KELVO_LEVELS)
  add_library(kelvo_frame_${level} STATIC ${KELVO_FRAME_SOURCES})
  _kelvo_level_target(kelvo_frame_${level} ${level})
endforeach()

# Nothing compiled for a level may run before the entry point's CPU check:
# the level's objects must have no static initialisers, which the dynamic
# loader would run when it loads the module (the sanitizer build adds its
# own, and runs only on the lowest level).
if(NOT KELVO_SANITIZE)
  find_program(KELVO_READELF NAMES readelf "${CMAKE_READELF}")
endif()

function(kelvo_add_module name)
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${name}/*.cpp")
  foreach(level IN LISTS KELVO_LEVELS)
    string(REGEX REPLACE "^x86_64_v" "" _number "${level}")
    set(target "${level}_${name}")

    add_library(${target}_objects OBJECT ${_sources})
    _kelvo_level_target(${target}_objects ${level})
    target_compile_definitions(${target}_objects PRIVATE KELVO_MODULE_NAME="${name}")

    add_library(${target}_entry OBJECT "${CMAKE_SOURCE_DIR}/src/frame/entry.cpp")
    _kelvo_baseline_target(${target}_entry)
    target_compile_definitions(${target}_entry PRIVATE
      KELVO_MODULE=${name} KELVO_MODULE_NAME="${name}" KELVO_LEVEL="${level}" KELVO_LEVEL_NUMBER=${_number})

    Python_add_library(${target} MODULE WITH_SOABI
      $<TARGET_OBJECTS:${target}_entry> $<TARGET_OBJECTS:${target}_objects>)
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/kelvo/${level}"
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target} PRIVATE kelvo_frame_${level} kelvo_cpu_level OpenMP::OpenMP_CXX)
    target_link_options(${target} PRIVATE ${KELVO_LINK_FLAGS})
    if(KELVO_READELF)
      add_custom_command(TARGET ${target} PRE_LINK
        COMMAND ${CMAKE_COMMAND} -DREADELF=${KELVO_READELF} -P "${CMAKE_SOURCE_DIR}/cmake/NoStaticInit.cmake"
                $<TARGET_OBJECTS:${target}_objects> $<TARGET_FILE:kelvo_frame_${level}>
        COMMAND_EXPAND_LISTS
        VERBATIM)
    endif()
    if(KELVO_STAGE_DIR)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory "${KELVO_STAGE_DIR}/kelvo/${level}"
        COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${KELVO_STAGE_DIR}/kelvo/${level}/")
    else()
      install(TARGETS ${target} LIBRARY DESTINATION "kelvo/${level}")
    endif()
  endforeach()
endfunction()
