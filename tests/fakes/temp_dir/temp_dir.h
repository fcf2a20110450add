#pragma once

#include <sys/types.h>

#include <string>

namespace quillmark::fakes {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes. Each test gets its own, so tests run in parallel.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` with exactly `mode`; gives the file's path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) const;
  // Whole content of `name`, or empty when missing.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace quillmark::fakes
