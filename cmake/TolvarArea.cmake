# One static library per engine area, built from every non-test source in
# engine/<area>/, and one GoogleTest executable from its *_test.cpp files.
# Sources are globbed so that a new file needs no build edit.
set(TOLVAR_AREAS "" CACHE INTERNAL "")

function(tolvar_area name)
  cmake_parse_arguments(A "" "LABEL" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/engine/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|testhelper)\\.cpp$")
  set(target engine_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  set(TOLVAR_AREAS ${TOLVAR_AREAS} ${name} CACHE INTERNAL "")
  set(TOLVAR_LABEL_${name} ${A_LABEL} CACHE INTERNAL "")
endfunction()

# Test executable for one folder: every *_test.cpp in it, linked to the given
# libraries, test-support and GoogleTest; every test gets the label.
#
# Every *_testhelper.cpp in the folder becomes a helper executable of the same
# name (for tests that need a second process: crashes, locks, children), built
# into ${CMAKE_BINARY_DIR}/testhelpers; tests find that folder through the
# TOLVAR_TESTHELPER_DIR definition.
function(tolvar_tests target dir label)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${ARGN} tolvar_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE TOLVAR_TESTHELPER_DIR="${CMAKE_BINARY_DIR}/testhelpers")
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_testhelper.cpp)
  foreach(h ${helpers})
    get_filename_component(hname ${h} NAME_WE)
    add_executable(${hname} ${h})
    target_link_libraries(${hname} PRIVATE ${ARGN} tolvar_test_support)
    set_target_properties(${hname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testhelpers)
    add_dependencies(${target} ${hname})
  endforeach()
  gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

# Every engine area library, for benchmarks and fuzz targets.
function(tolvar_all_engine_libs out)
  set(libs "")
  foreach(name ${TOLVAR_AREAS})
    list(APPEND libs engine_${name})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

function(tolvar_area_tests_all)
  foreach(name ${TOLVAR_AREAS})
    tolvar_tests(engine_${name}_tests ${PROJECT_SOURCE_DIR}/engine/${name} ${TOLVAR_LABEL_${name}} engine_${name})
  endforeach()
endfunction()
