# Helpers shared by every folder of the build.

# tabrix_library(<folder> [DEPS <targets or system libs>...])
# Builds every .cpp of the folder into the static library tabrix_<folder>.
function(tabrix_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(tabrix_${folder} STATIC ${sources})
    target_include_directories(tabrix_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(tabrix_${folder} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    # A folder with headers only so far.
    add_library(tabrix_${folder} INTERFACE)
    target_include_directories(tabrix_${folder} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tabrix_${folder} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# tabrix_tests(<folder> [DEPS ...])
# One GoogleTest executable per tests/<folder>/*Test.cpp file, so a test file
# only needs its own unit to build; each test case is registered with ctest.
function(tabrix_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*Test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    set(target test_${folder}_${name})
    add_executable(${target} ${test_source} ${support})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      TABRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TABRIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Tests that start a virtual display run one at a time: two Xvfb
    # picking a free display number at once may both pick the same one.
    set(serial)
    if(name MATCHES "Window")
      set(serial RESOURCE_LOCK virtual_display)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ENVIRONMENT "TABRIX_BIN=${PROJECT_BINARY_DIR}/bin" ${serial})
  endforeach()
endfunction()

# tabrix_benchmark(<name> <source> [DEPS ...])
function(tabrix_benchmark name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${source} ${PROJECT_SOURCE_DIR}/bench/BenchRatio.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(bench_${name} PRIVATE TABRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# tabrix_fuzzer(<name> <source> [DEPS ...])
function(tabrix_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tabrix_embed_resource(<target> <name> <file>)
# Compiles <file> into <target> as the embedded blob <name>, found at run
# time by FindResource (core/KavResources.h). Add it to an executable: an
# unreferenced object of a static library would be dropped by the linker.
function(tabrix_embed_resource target name file)
  get_filename_component(input ${file} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/resources/${target}_${name}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DINPUT=${input} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
    COMMENT "Embedding ${name}")
  target_sources(${target} PRIVATE ${output})
endfunction()

# tabrix_symbol_map(<target>)
# Appends the compact symbol map (units, functions, source lines) to the
# target's executable once it is linked, so that its log names code
# addresses. Line tables come with -g (RelWithDebInfo, Debug) or -g1 (Release).
function(tabrix_symbol_map target)
  add_dependencies(${target} kavmapgen)
  # A new generator writes the map again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:kavmapgen>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:kavmapgen> --root ${PROJECT_SOURCE_DIR} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
