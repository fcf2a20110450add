# Warnings for our own code; third-party headers come in as SYSTEM and stay quiet.
set(QUILLMARK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)

# Debug information without GCC's variable tracking: frames, lines and types stay, the
# locations of locals in optimised code get coarser. The tracking took a fifth to a quarter
# of every optimised compile; the generated code is the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-var-tracking>)
endif()

# The test programs' own code is compiled without optimisation: what they test comes from the
# libraries, built as shipped, and a test's code only has to build fast (and debug well).
# This halves the compile time of a test file.
set(QUILLMARK_TEST_OPTIONS -O0)

# quillmark_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem folder (or component inside it).
function(quillmark_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUILLMARK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quillmark_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary registered with ctest; the label says which tier it belongs to
# (unit, broker, e2e).
function(quillmark_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLMARK_WARNINGS} ${QUILLMARK_TEST_OPTIONS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUILLMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# quillmark_broker_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary that starts one real broker for all its cases (a
# BrokerEnvironment), so the whole program is one ctest test in the broker tier.
function(quillmark_broker_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLMARK_WARNINGS} ${QUILLMARK_TEST_OPTIONS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS broker TIMEOUT 300)
endfunction()
