# cv_fuzzer(NAME <fuzzer> TARGET <target> TEST <test> WHAT <text>
#           SOURCES <sources...> HEADERS <globs...> [LIBS <flags...>] [ARGS <fuzzer args...>])
#
# A short libFuzzer run as a test (labels unit and fuzz). libFuzzer comes with clang, so the
# fuzzer <fuzzer> is built from <fuzzer>.cpp in the current folder and SOURCES by clang beside the
# main build (custom target <target>), and only when clang++ is installed. SOURCES and the
# HEADERS globs (what the build depends on) are paths from the repository root; LIBS are link
# flags besides -lfmt. The test <test> runs the fuzzer with ARGS on the committed seeds in the
# corpus folder beside <fuzzer>.cpp; WHAT names what is fuzzed in the messages ("the STUN
# decoder").
function(cv_fuzzer)
  cmake_parse_arguments(F "" "NAME;TARGET;TEST;WHAT" "SOURCES;HEADERS;LIBS;ARGS" ${ARGN})
  find_program(CV_CLANGXX NAMES clang++ clang++-14)
  if(NOT CV_CLANGXX)
    message(STATUS "clang++ not found: ${F_WHAT} fuzz test is not built")
    return()
  endif()

  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME})
  list(TRANSFORM F_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  set(sources ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.cpp ${F_SOURCES})
  list(TRANSFORM F_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
  file(GLOB headers CONFIGURE_DEPENDS ${F_HEADERS})

  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${CV_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} ${sources} -lfmt ${F_LIBS} -o ${fuzzer}
    DEPENDS ${sources} ${headers}
    COMMENT "Building ${F_WHAT} fuzzer with clang"
    VERBATIM)
  add_custom_target(${F_TARGET} ALL DEPENDS ${fuzzer})

  # New inputs go to a fresh scratch corpus (libFuzzer adds them to the first folder it is
  # given), never into the committed seeds.
  string(CONCAT run [[scratch=$1 seeds=$2 out=$3 && shift 3 && rm -rf "$scratch" && ]]
         [[mkdir -p "$scratch" && exec "$0" "$@" -artifact_prefix="$out/" "$scratch" "$seeds"]])
  add_test(NAME ${F_TEST}
           COMMAND sh -c "${run}" ${fuzzer} ${CMAKE_CURRENT_BINARY_DIR}/corpus
                   ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${CMAKE_CURRENT_BINARY_DIR} ${F_ARGS})
  set_tests_properties(${F_TEST} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
endfunction()
