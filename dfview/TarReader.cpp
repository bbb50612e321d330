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
    const std::string& name = header.second;
    const std::streampos dataStart = in.tellg();
    if (size < 0) throw std::runtime_error("Tar filename-entry with illegal size: " + name);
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
    const std::int64_t padded =
        (size + std::int64_t(impl::tar::kBlockSize) - 1) / std::int64_t(impl::tar::kBlockSize) *
        std::int64_t(impl::tar::kBlockSize);
    in.seekg(dataStart + std::streamoff(padded));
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
