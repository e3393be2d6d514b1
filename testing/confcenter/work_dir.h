#pragma once

// A temporary working directory for one test: backup files and settings files
// are read from and written to the working directory.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tillwork::testing {

class TempWorkDir {
 public:
  TempWorkDir() : old_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "confcenter-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  const std::string& Path() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::string dir_;
};

}  // namespace tillwork::testing
