// Viewers after fork(): whatever a child does with its copies (destroys them, reads the same
// files with viewers of its own, reads the archive through its copy of the reader), the parent
// reads every record intact, the one it held across the fork included.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dfview/DataFileViewer.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "record_fixtures.h"

namespace dw = qn::datawriter;
using namespace dfview_test;

namespace {

// Several megabytes of records that do not compress much: many reads of the file.
std::string manyRecords() {
  dw::RecordStream raw;
  std::uint32_t x = 99;
  for (std::uint32_t i = 0; i < 6000; ++i) {
    std::string b(600, '\0');
    for (std::size_t k = 0; k < b.size(); k += 4) {
      x = x * 1664525u + 1013904223u;
      b[k] = char(x >> 24);
      b[k + 1] = char('a' + i % 26);
    }
    raw.add(header(i), b);
  }
  return raw.bytes();
}

std::vector<std::string> split(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += out.back().size()) out.push_back(recordBytes(bytes.data() + at));
  return out;
}

// Runs `child` in a forked process; its exit status (0: it saw what it expected).
template <typename F>
int inChild(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(ViewerFork, GzipChildCannotChangeWhatTheParentReads) {
  TempDir dir("dfview");
  const std::string raw = manyRecords();
  const std::vector<std::string> expected = split(raw);
  const std::string path = dir.file("day.gz");
  dw::writeFile(path, dw::gzipBytes(raw, 1));

  auto v = std::make_unique<qn::DataFileViewer>(true);
  v->open(path);
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) got.push_back(recordBytes(v->next()));
  const char* held = v->next();
  const std::string heldBytes = recordBytes(held);
  EXPECT_EQ(inChild([&] {
              v.reset();
              qn::DataFileViewer own(true);
              own.open(path);
              return drain(own) == expected;
            }),
            0);
  EXPECT_EQ(recordBytes(held), heldBytes);
  got.push_back(heldBytes);
  for (const std::string& r : drain(*v)) got.push_back(r);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

TEST(ViewerFork, ZstdChildCannotChangeWhatTheParentReads) {
  TempDir dir("dfview");
  const std::string raw = manyRecords();
  const std::vector<std::string> expected = split(raw);
  const std::string other = raw.substr(0, 200000);
  const std::string tar = dir.file("month.tar");
  dw::writeFile(tar, dw::tarBytes({{"02/day.zst", dw::zstdBytes(raw, 1)}, {"03/day.zst", dw::zstdBytes(other, 1)}}));

  auto reader = std::make_unique<tar::tar_reader>();
  ASSERT_TRUE(reader->open(tar));
  reader->init();
  auto v = std::make_unique<qn::ZstdDataStreamViewer>();
  io_tools::isubstream& member = reader->get("02/day.zst");
  member.seekg(0);
  ASSERT_TRUE(v->open(member));
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) got.push_back(recordBytes(v->next()));
  const char* held = v->next();
  const std::string heldBytes = recordBytes(held);
  // The child reads the other member through its copy of the archive reader, then drops its
  // copies and reads the file with a reader and viewer of its own.
  EXPECT_EQ(inChild([&] {
              io_tools::isubstream& m = reader->get("03/day.zst");
              m.seekg(0);
              std::string bytes(1 << 20, '\0');
              m.read(&bytes[0], bytes.size());
              v.reset();
              reader.reset();
              tar::tar_reader r;
              if (!r.open(tar)) return false;
              r.init();
              io_tools::isubstream& mine = r.get("02/day.zst");
              mine.seekg(0);
              qn::ZstdDataStreamViewer own;
              return own.open(mine) && drain(own) == expected;
            }),
            0);
  EXPECT_EQ(recordBytes(held), heldBytes);
  got.push_back(heldBytes);
  for (const std::string& r : drain(*v)) got.push_back(r);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

}  // namespace
