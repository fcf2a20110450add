#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quillmark::fakes {

// A throw-away certificate authority and one server certificate signed by it,
// written as PEM files into a folder.
struct TestPki {
  std::string ca_file;    // the authority's certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server key
};

// Creates the files in `dir` (which must exist). `names` go into the subject
// alternative names: entries that parse as IPv4 addresses as IP, others as DNS.
core::Result<TestPki> MakeTestPki(const std::string& dir,
                                  const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

// A fresh folder under the system's temporary folder.
std::string MakeTempDir(const std::string& prefix);

}  // namespace quillmark::fakes
