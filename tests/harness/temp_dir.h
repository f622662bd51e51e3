// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace korvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

}  // namespace korvane::testing
