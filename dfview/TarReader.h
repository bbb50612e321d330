// tar::tar_reader: indexes a ustar archive once (header blocks only) and hands out each member
// as an io_tools::isubstream over the archive's own file. The reader owns the file and the member
// streams; a member stream is valid until the table is cleared or the file re-opened. The file is
// read at positions of the reader's own (pread), never through a file position that a forked
// process shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <map>
#include <string>
#include <utility>

#include "dfview/PositionalFile.h"
#include "dfview/SubStream.h"

namespace tar {

namespace impl {
namespace tar {

constexpr std::size_t kBlockSize = 512;

// Offset and width of the ustar header fields, by field index (0 name ... 6 checksum ... 15 prefix).
constexpr std::size_t kFieldOffset[] = {0, 100, 108, 116, 124, 136, 148, 156,
                                        157, 257, 263, 265, 297, 329, 337, 345};
constexpr std::size_t kFieldWidth[] = {100, 8, 8, 8, 12, 12, 8, 1, 100, 6, 2, 32, 32, 8, 8, 155};

// What the checksum field holds while the checksum is computed.
constexpr std::array<char, 8> empty_checksum = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Copies `field` into header field `Index` of a 512-byte block.
template <std::size_t Index, typename Field>
void write(char* block, const Field& field) {
  static_assert(Index < sizeof(kFieldWidth) / sizeof(kFieldWidth[0]), "no such header field");
  static_assert(sizeof(Field) == kFieldWidth[Index], "field width does not match the header");
  std::memcpy(block + kFieldOffset[Index], &field, sizeof(Field));
}

// Type flags of the headers that describe the entry after them rather than a member: pax
// extended (per entry and global) and GNU long name and long link name.
constexpr char kPaxHeader = 'x';
constexpr char kPaxGlobalHeader = 'g';
constexpr char kGnuLongName = 'L';
constexpr char kGnuLongLinkName = 'K';
inline bool describesNextEntry(char type) {
  return type == kPaxHeader || type == kPaxGlobalHeader || type == kGnuLongName || type == kGnuLongLinkName;
}
// The most of an extended header's data that is read for the name it may carry.
constexpr std::size_t kMaxExtendedHeader = 1 << 20;

char typeFlag(const char* block);
// The name prefix field of a POSIX ustar header ("" for other magics).
std::string ustarPrefix(const char* block);
// The value of the "path" record of pax extended header data ("" when it has none).
std::string paxPath(const std::string& records);

// Checks one header block (magic, checksum, size field) and returns (size, name).
// Throws std::runtime_error on a bad magic or checksum, std::invalid_argument /
// std::out_of_range ("stol") on an unreadable size field.
std::pair<std::int64_t, std::string> read_posix_header(const char* block);

}  // namespace tar
}  // namespace impl

class tar_reader {
 public:
  using member_table = std::map<std::string, io_tools::isubstream>;

  tar_reader();
  ~tar_reader();
  tar_reader(const tar_reader&) = delete;
  tar_reader& operator=(const tar_reader&) = delete;

  // Closes the archive file if open, names the reader after `path`, clears the member table and
  // opens `path` for binary input. True when the file stream is good afterwards.
  bool open(const std::string& path);

  // Reads the header blocks of the open archive from its current position and fills the member
  // table, keyed by each member's full name (a pax or GNU long name, or the ustar prefix and
  // name); pax and GNU extended headers are not members. Throws on any fault; the members read
  // before it stay in the table, and so does a member cut by the end of the file, with the bytes
  // it has.
  void init();

  bool contains(const std::string& name) const;
  // The stream of a member; throws "Filename-entry not fount in tar-file: " + name when absent.
  io_tools::isubstream& get(const std::string& name);
  const member_table& members() const { return members_; }
  // The member cut by the end of the file that init() met ("" when none): its stream holds the
  // bytes that are there.
  const std::string& cutMember() const { return cutMember_; }

  const std::string& name() const { return name_; }
  io_tools::ipositional_fstream& file() { return file_; }

 private:
  std::string name_;
  io_tools::ipositional_fstream file_;
  std::istream* in_;
  member_table members_;
  std::string cutMember_;
};

}  // namespace tar
