/*
 * Makes each test's directory with mkdtemp and removes the whole tree on destruction.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

#include <boost/filesystem.hpp>

namespace qnbt::test {

TempDir::TempDir(const std::string& name) {
  std::string tmpl =
      (boost::filesystem::temp_directory_path() / ("qnbt-" + name + "-XXXXXX")).string();
  // mkdtemp fills in the trailing XXXXXX in place, so tmpl then holds the path made.
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(path_, ec);
}

}  // namespace qnbt::test
