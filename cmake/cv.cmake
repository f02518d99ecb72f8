# cv_package(NAME <name> [DEPS <libs...>] [TEST_DEPS <libs...>] [TEST_LABELS <labels...>])
#
# Declares the package in the current folder: library cv_<name> from every .cpp that is not a
# test and not for another platform, test executable cv_<name>_test from every *_test.cpp (label
# unit unless TEST_LABELS say otherwise) and lab test executable cv_<name>_labtest from every
# *_labtest.cpp (label lab: needs root and network namespaces). Both link TEST_DEPS.
# Tests run in the build folder, the compiler's working folder, so that a __FILE__ made relative
# by ccache's base_dir still finds the test data beside the source.
# Headers are included by their path from the repository root ("pkg/fsm/fsm.h").
function(cv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(cv_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB labtests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_labtest.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_labtest|_windows)\\.cpp$")

  set(lib cv_${P_NAME})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
    cv_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()

  if(tests)
    set(test ${lib}_test)
    add_executable(${test} ${tests})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    cv_warnings(${test})
    set(labels unit)
    if(P_TEST_LABELS)
      set(labels ${P_TEST_LABELS})
    endif()
    gtest_discover_tests(${test} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()

  if(labtests)
    set(labtest ${lib}_labtest)
    add_executable(${labtest} ${labtests})
    target_link_libraries(${labtest} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    cv_warnings(${labtest})
    gtest_discover_tests(${labtest} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES LABELS lab TIMEOUT 300)
  endif()
endfunction()
