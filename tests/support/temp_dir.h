// A fresh directory under the system's temporary directory for one test's files; the object
// owns it and removes it with everything in it when destroyed.
#pragma once

#include <string>

namespace qnbt::test {

class TempDir {
 public:
  // Named "qnbt-<name>-XXXXXX"; throws std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qnbt::test
