/*
 * Feeds inputs to a harness function, either one from standard input or a list of files gathered
 * from the arguments. The list is complete before the first file runs, so a missing path returns 2
 * with nothing run.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string ReadStream(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

namespace quillmark::fuzz {

int RunInputs(int argc, char** argv, void (*fuzz_one)(std::string_view)) {
  Quiet();
  if (argc < 2) {
    std::ios::sync_with_stdio(false);
    std::string input = ReadStream(std::cin);
    fuzz_one(input);
    return 0;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::exists(arg)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  // Directory iteration has no specified order; sorting makes replays repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // Printed before the run, so after a crash the last name shown is the input that caused it.
    std::fprintf(stderr, "running %s\n", file.c_str());
    std::ifstream in(file, std::ios::binary);
    fuzz_one(ReadStream(in));
  }
  std::fprintf(stderr, "ran %zu inputs\n", files.size());
  return 0;
}

}  // namespace quillmark::fuzz
