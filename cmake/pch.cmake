# Precompiled headers: the standard library and the heavy third-party headers that most
# translation units include (directly or through src/core and src/http), parsed once per
# build instead of once per file. Our own headers stay out, so editing one never rebuilds
# a precompiled header. The libraries share one, the tests another (with GoogleTest);
# every target reuses them, as all are compiled with the same flags.
option(QUILLMARK_PCH "Precompile the standard and heavy third-party headers" ON)

set(QUILLMARK_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <expected>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept>
    <stop_token> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

function(quillmark_pch_target name)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
  target_compile_options(${name} PRIVATE ${QUILLMARK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE ${QUILLMARK_PCH_HEADERS})
endfunction()

if(QUILLMARK_PCH)
  quillmark_pch_target(quillmark_pch)
  if(QUILLMARK_BUILD_TESTS)
    quillmark_pch_target(quillmark_test_pch GTest::gtest GTest::gmock)
    target_precompile_headers(quillmark_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# quillmark_use_pch(<target> [TEST]): compile <target> with the shared precompiled header.
function(quillmark_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QUILLMARK_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM quillmark_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM quillmark_pch)
  endif()
endfunction()
