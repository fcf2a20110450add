// The one main of every fuzzing target: see RunInputs.
#include "harness.h"

int main(int argc, char** argv) { return quillmark::fuzz::RunInputs(argc, argv, quillmark::fuzz::FuzzOne); }
