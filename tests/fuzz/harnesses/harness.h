#pragma once

// What every harness provides and the pieces they share.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::fuzz {

// Runs one input through the harness's entry point. Anything the input does
// must end as a value; a crash, a sanitizer report or a hang is a finding.
void FuzzOne(std::string_view data);

// The main of a harness. Without arguments it reads one input from standard
// input (how the fuzzer runs it); otherwise it runs every file named, and every
// file inside every folder named, one after the other (how the tests replay the
// seeds and the inputs that once crashed).
int RunInputs(int argc, char** argv, void (*fuzz_one)(std::string_view));

// Log lines are formatted at every level (the formatting of peer text is part
// of what runs) and then dropped, unless FUZZ_LOG is set.
void Quiet();

// Splits an input that stands for several peer answers at each "\n--\n"
// (the dictionaries hold the separator).
std::vector<std::string_view> SplitAnswers(std::string_view data);

// The first byte picks one of `count` kinds; the rest is the document.
struct Selected {
  std::size_t kind = 0;
  std::string_view rest;
};
Selected Select(std::string_view data, std::size_t count);

// Writes `data` to a fresh file in a private temporary folder (removed at exit)
// and gives its path, for the parsers that read files.
std::string WriteTempFile(std::string_view name, std::string_view data);

}  // namespace quillmark::fuzz
