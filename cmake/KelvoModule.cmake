# kelvo_add_module(NAME): builds src/NAME/*.cpp together with the shared frame
# once per micro-architecture level into kelvo/x86_64_vN/NAME.
# The sanitizer build makes the lowest level only, at -O1 with symbols and
# frame pointers, every module instrumented by ASan and UBSan (a UBSan report
# aborts, as an ASan one does).
if(KELVO_SANITIZE)
  set(KELVO_LEVELS x86_64_v2)
  set(KELVO_OPT_FLAGS -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(KELVO_LINK_FLAGS -fsanitize=address,undefined)
else()
  set(KELVO_LEVELS x86_64_v2 x86_64_v3 x86_64_v4)
  set(KELVO_OPT_FLAGS -O3)
  set(KELVO_LINK_FLAGS)
endif()

file(GLOB KELVO_FRAME_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/frame/*.cpp")

function(kelvo_add_module name)
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${name}/*.cpp")
  foreach(level IN LISTS KELVO_LEVELS)
    string(REPLACE "_" "-" _march "${level}")
    set(target "${level}_${name}")
    Python_add_library(${target} MODULE WITH_SOABI ${_sources} ${KELVO_FRAME_SOURCES})
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/kelvo/${level}"
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${KELVO_NUMPY_INCLUDE}")
    target_compile_definitions(${target} PRIVATE
      KELVO_LEVEL="${level}" KELVO_MODULE_NAME="${name}"
      NPY_NO_DEPRECATED_API=NPY_1_23_API_VERSION)
    # -ffp-contract=off keeps roundings identical on every level (v3 and v4
    # have FMA); no fast-math anywhere.
    target_compile_options(${target} PRIVATE
      -march=${_march} ${KELVO_OPT_FLAGS} -ffp-contract=off -fno-math-errno -Wall -Wextra -Wno-unused-parameter
      -Wno-missing-field-initializers -Wno-cast-function-type
      # GCC 12 reports false -Wrestrict/-Wnonnull positives inside libstdc++'s
      # string and vector code at -O3.
      $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-nonnull>)
    target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
    target_link_options(${target} PRIVATE ${KELVO_LINK_FLAGS})
    if(KELVO_STAGE_DIR)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory "${KELVO_STAGE_DIR}/kelvo/${level}"
        COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${KELVO_STAGE_DIR}/kelvo/${level}/")
    else()
      install(TARGETS ${target} LIBRARY DESTINATION "kelvo/${level}")
    endif()
  endforeach()
endfunction()
