// The test-data writer: builds the market-data files the engine replays (gzip day files found by a
// path template, monthly ustar archives with one zstd member per trading day) from records the
// caller gives, and damaged variants of them on purpose. Everything returned belongs to the caller;
// failures (I/O, compression) throw std::runtime_error.
//
// Typical use:
//   RecordStream day;
//   day.add(qn::message_hdr_t(0, sym, qn::MSG_SHFE_QD, t, 0, seq), &body, sizeof(body));
//   day.garbage(17);                         // damage between two records
//   writeGzDayFile(dir + "/{year}/{month}{day}/{symbol}.gz", 2024, 3, 5, sym, "FUT_SHFE_CU", day.bytes());
//   writeMonthArchive(dir, "snapshot", 2024, 3, sym, {{5, day.bytes()}});
// Damaged files: bad headers (change a header field before add()), records whose size lies
// (addRaw), garbage, cut records (truncate), cut frames (resize what gzipBytes/zstdBytes return),
// bad tar checksums (TarMember::badChecksum), duplicate members (the same name twice), missing
// end blocks (TarEnd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNMessage.h"

namespace qn {
namespace datawriter {

// The decompressed content of a data file: records laid end to end.
class RecordStream {
 public:
  // Appends `hdr` with its size set to n, then the n body bytes. Other header fields are written
  // as given, so a header damaged by the caller (reserved, magic, symbol 3..99, time 0) stays so.
  RecordStream& add(const message_hdr_t& hdr, const void* body, std::size_t n);
  RecordStream& add(const message_hdr_t& hdr, const std::string& body);
  // Appends bytes as they are (a header whose size lies, half a record, anything).
  RecordStream& addRaw(const void* bytes, std::size_t n);
  RecordStream& addRaw(const std::string& bytes);
  // Appends n bytes that can never form a record header (no byte 0x04), pseudo-random by seed.
  RecordStream& garbage(std::size_t n, std::uint32_t seed = 1);
  // Drops the last n bytes (all of them when n is larger), e.g. to cut the last record.
  RecordStream& truncate(std::size_t n);

  const std::string& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// One gzip member / one zstd frame holding `raw`.
std::string gzipBytes(const std::string& raw, int level = 6);
std::string zstdBytes(const std::string& raw, int level = 3);

// A ustar member. Names longer than 100 bytes are refused.
struct TarMember {
  std::string name;
  std::string data;
  bool badChecksum = false;  // stores a checksum one off the right one
  char type = '0';           // the header's type flag: '0' a file, 'x' a pax extended header, ...
};

// How an archive ends: the two zero blocks of the standard, one, or none (a damaged archive).
enum class TarEnd { TwoZeroBlocks, OneZeroBlock, None };

std::string tarBytes(const std::vector<TarMember>& members, TarEnd end = TarEnd::TwoZeroBlocks);

// The layouts the engine reads.
// A gzip day file: the template with every "{year}", "{month}" (two digits), "{day}" (two digits),
// "{symid}" and "{symbol}" replaced.
std::string dayFilePath(const std::string& pathTemplate, int year, int month, int day,
                        std::uint32_t symid, const std::string& symbol);
// "<dataPath>/<year>/<MM>/<symid>/datafile.<table>.tar" and its member "<DD>/datafile.<table>.zst".
std::string monthArchivePath(const std::string& dataPath, int year, int month, std::uint32_t symid,
                             const std::string& tableName);
std::string dayMemberName(int day, const std::string& tableName);

// Writes bytes to path, creating missing parent directories. The bytes go to a temporary file
// beside path, renamed over it once whole: a failed write leaves path as it was. With sync, the
// file is on the disk before the rename.
void writeFile(const std::string& path, const std::string& bytes);
void writeWhole(const std::string& path, const std::string& bytes, bool sync);
// Gzips `raw` into the day file of the template; returns the path written.
std::string writeGzDayFile(const std::string& pathTemplate, int year, int month, int day,
                           std::uint32_t symid, const std::string& symbol, const std::string& raw);
// Writes the month archive with one zstd member per entry (day of month -> raw record stream);
// returns the path written.
std::string writeMonthArchive(const std::string& dataPath, const std::string& tableName, int year,
                              int month, std::uint32_t symid,
                              const std::map<int, std::string>& rawByDay);

// Streams a large gzip or zstd file without holding it in memory (benchmarks).
enum class Codec { Gzip, Zstd };

class CompressedFileWriter {
 public:
  CompressedFileWriter(const std::string& path, Codec codec, int level);
  ~CompressedFileWriter();  // finishes the file when close() was not called; errors are dropped
  CompressedFileWriter(const CompressedFileWriter&) = delete;
  CompressedFileWriter& operator=(const CompressedFileWriter&) = delete;

  void write(const void* bytes, std::size_t n);
  void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
  // Ends the gzip member / zstd frame and closes the file.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a ustar archive member by member, copying large member files without loading them.
class TarFileWriter {
 public:
  explicit TarFileWriter(const std::string& path);
  ~TarFileWriter();  // closes with two zero blocks when close() was not called
  TarFileWriter(const TarFileWriter&) = delete;
  TarFileWriter& operator=(const TarFileWriter&) = delete;

  void add(const TarMember& member);
  void addFile(const std::string& name, const std::string& filePath);
  void close(TarEnd end = TarEnd::TwoZeroBlocks);

 private:
  std::FILE* file_;
  std::string path_;
};

}  // namespace datawriter
}  // namespace qn
