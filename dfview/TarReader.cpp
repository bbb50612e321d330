#include "dfview/TarReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "dfview/MaskNonPrint.h"

namespace tar {
namespace impl {
namespace tar {

namespace {

// Field `index` as text: its bytes up to the first zero byte, never past the field's end.
std::string fieldText(const char* block, std::size_t index) {
  const char* p = block + kFieldOffset[index];
  const std::size_t width = kFieldWidth[index];
  const void* nul = std::memchr(p, 0, width);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : width);
}

bool checksumMatches(const char* block) {
  char copy[kBlockSize];
  std::memcpy(copy, block, kBlockSize);
  write<6>(copy, empty_checksum);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) sum += static_cast<signed char>(copy[i]);
  // Sized for any 32-bit value: a negative sum prints eleven digits, and such a text can never
  // equal the six-digit field, so it is simply a mismatch.
  char digits[24];
  const int n = std::snprintf(digits, sizeof(digits), "%06o", static_cast<std::uint32_t>(sum));
  if (n != 6) return false;
  char expected[8];
  std::memcpy(expected, digits, 6);
  expected[6] = '\0';
  expected[7] = ' ';
  return std::memcmp(expected, block + kFieldOffset[6], sizeof(expected)) == 0;
}

}  // namespace

char typeFlag(const char* block) { return block[kFieldOffset[7]]; }

std::string ustarPrefix(const char* block) {
  // Only the POSIX magic ("ustar" and a zero byte) has a prefix field; GNU tar keeps other data
  // there.
  if (std::memcmp(block + kFieldOffset[9], "ustar", 6) != 0) return std::string();
  return fieldText(block, 15);
}

std::string paxPath(const std::string& records) {
  // Records of "<length> <key>=<value>\n", the length counting the whole record.
  std::string path;
  std::size_t at = 0;
  while (at < records.size()) {
    const std::size_t blank = records.find(' ', at);
    if (blank == std::string::npos) break;
    std::size_t length = 0;
    for (std::size_t i = at; i < blank; ++i) {
      if (records[i] < '0' || records[i] > '9' || length > records.size()) return path;
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
    }
    if (length <= blank - at + 1 || length > records.size() - at || records[at + length - 1] != '\n') break;
    const std::string record = records.substr(blank + 1, at + length - 1 - (blank + 1));
    if (record.compare(0, 5, "path=") == 0) path = record.substr(5);
    at += length;
  }
  return path;
}

std::pair<std::int64_t, std::string> read_posix_header(const char* block) {
  // The magic is shown as read, up to its first zero byte but never past the block.
  const char* magic = block + kFieldOffset[9];
  const std::size_t room = kBlockSize - kFieldOffset[9];
  const void* nul = std::memchr(magic, 0, room);
  const std::string magicText(magic, nul ? static_cast<const char*>(nul) - magic : room);
  if (magicText.compare(0, 5, "ustar") != 0) {
    throw std::runtime_error("Tar: loaded file without magic 'ustar', magic is: '" +
                             io_tools::mask_non_print(magicText) + "'");
  }
  if (!checksumMatches(block)) throw std::runtime_error("Tar: loaded file with wrong checksum");
  // A full twelve-digit size field has no terminator: parse a bounded copy.
  char sizeField[kFieldWidth[4] + 1];
  std::memcpy(sizeField, block + kFieldOffset[4], kFieldWidth[4]);
  sizeField[kFieldWidth[4]] = '\0';
  const std::int64_t size = std::stol(sizeField, nullptr, 8);
  return {size, fieldText(block, 0)};
}

}  // namespace tar
}  // namespace impl

namespace {

// A member's data length rounded up to whole blocks.
std::int64_t padded(std::int64_t size) {
  const std::int64_t block = std::int64_t(impl::tar::kBlockSize);
  return (size + block - 1) / block * block;
}

}  // namespace

tar_reader::tar_reader() : in_(&file_) {}

tar_reader::~tar_reader() {
  members_.clear();  // the member streams point into the file's buffer
}

bool tar_reader::open(const std::string& path) {
  if (file_.is_open()) file_.close();
  name_ = path;
  members_.clear();
  cutMember_.clear();
  file_.clear();
  file_.open(path);
  return file_.good();
}

void tar_reader::init() {
  static const char empty_buffer[impl::tar::kBlockSize] = {};
  std::istream& in = *in_;
  if (in.eof()) return;

  // The archive's length bounds every member: a size field claiming more is damage.
  std::streamoff archiveEnd = -1;
  const std::streampos here = in.tellg();
  if (here != std::streampos(-1) && in.seekg(0, std::ios_base::end)) {
    archiveEnd = std::streamoff(in.tellg());
    in.seekg(here);
  }
  in.clear(in.rdstate() & ~std::ios_base::failbit);

  // The name a pax or GNU long-name header gives the entry that follows it.
  std::string nextName;
  char block[impl::tar::kBlockSize];
  for (;;) {
    errno = 0;
    in.read(block, sizeof(block));
    if (in.gcount() < std::streamsize(sizeof(block))) {
      throw std::runtime_error("read tar file error." + name_ + ", err:" + std::strerror(errno));
    }
    if (std::memcmp(block, empty_buffer, sizeof(block)) == 0) {
      // A short read leaves the zeros in place: the end of the file counts as the second block.
      in.read(block, sizeof(block));
      if (std::memcmp(block, empty_buffer, sizeof(block)) == 0) return;
      throw std::runtime_error("Corrupt tar-file." + name_);
    }
    const auto header = impl::tar::read_posix_header(block);
    const std::int64_t size = header.first;
    const std::streampos dataStart = in.tellg();
    if (size < 0) throw std::runtime_error("Tar filename-entry with illegal size: " + header.second);
    const char type = impl::tar::typeFlag(block);
    if (impl::tar::describesNextEntry(type)) {
      // A pax or GNU header of the entry that follows (its long name, its times): no member of
      // its own, and written under the same name before every entry that needs one.
      if (archiveEnd >= 0 && std::streamoff(dataStart) + size > archiveEnd) {
        throw std::runtime_error("Tar extended header cut short: " + header.second + " in " + name_);
      }
      if (type == impl::tar::kPaxHeader || type == impl::tar::kGnuLongName) {
        if (size > std::int64_t(impl::tar::kMaxExtendedHeader)) {
          throw std::runtime_error("Tar extended header of " + std::to_string(size) + " bytes, more than " +
                                   std::to_string(impl::tar::kMaxExtendedHeader) + ": " + header.second +
                                   " in " + name_);
        }
        std::string data(static_cast<std::size_t>(size), '\0');
        in.read(&data[0], std::streamsize(size));
        if (in.gcount() != std::streamsize(size)) {
          throw std::runtime_error("read tar file error." + name_ + ", err:" + std::strerror(errno));
        }
        if (type == impl::tar::kGnuLongName) {
          nextName = data.substr(0, data.find('\0'));
        } else {
          const std::string path = impl::tar::paxPath(data);
          if (!path.empty()) nextName = path;
        }
      }
      in.seekg(dataStart + std::streamoff(padded(size)));
      if (in.eof()) throw std::runtime_error("Tar filename-entry with illegal size: " + header.second);
      continue;
    }
    std::string name = header.second;
    if (!nextName.empty()) {
      name.swap(nextName);
      nextName.clear();
    } else {
      const std::string prefix = impl::tar::ustarPrefix(block);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // A member that runs past the end of the file was cut (an archive copied or written only in
    // part): its bytes that are there are indexed, so that its complete records can be read, and
    // the damage is reported like any other.
    const bool cut = archiveEnd >= 0 && std::streamoff(dataStart) + size > archiveEnd;
    const std::int64_t present = cut ? std::max<std::int64_t>(0, archiveEnd - std::streamoff(dataStart)) : size;
    const auto inserted = members_.try_emplace(name, in.rdbuf(), dataStart, std::streamsize(present));
    if (!inserted.second) {
      throw std::runtime_error("Duplicate filename-entry while reading tar-file: " + name + " in " +
                               name_);
    }
    if (cut) {
      cutMember_ = name;
      throw std::runtime_error("Tar filename-entry cut short: " + name + ", " + std::to_string(present) + " of " +
                               std::to_string(size) + " bytes in " + name_);
    }
    in.seekg(dataStart + std::streamoff(padded(size)));
    if (in.eof()) throw std::runtime_error("Tar filename-entry with illegal size: " + name);
  }
}

bool tar_reader::contains(const std::string& name) const { return members_.count(name) != 0; }

io_tools::isubstream& tar_reader::get(const std::string& name) {
  const auto it = members_.find(name);
  if (it == members_.end()) {
    throw std::runtime_error("Filename-entry not fount in tar-file: " + name);
  }
  return it->second;
}

}  // namespace tar
