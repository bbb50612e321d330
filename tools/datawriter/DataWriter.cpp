/*
 * Builds record streams, gzip and zstd payloads and ustar archives in memory, and writes them to
 * disk either whole or streamed. RecordStream appends bytes to one string, which the compressors
 * then take. tarBytes wraps compressed payloads as members behind headers made by tarHeader.
 * writeGzDayFile and writeMonthArchive chain path building, compression and writeFile, which goes
 * through writeWhole's temporary-file-and-rename route. TarFileWriter and CompressedFileWriter
 * instead keep a FILE open across calls: add or write any number of times, then close, which each
 * destructor does itself when it was not called.
 */
#include "tools/datawriter/DataWriter.h"

#include <zlib.h>
#include <zstd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem.hpp>

namespace qn {
namespace datawriter {

namespace {

// The tar block size: each header is one block, member data is padded to a multiple of it, and the
// archive ends in zero blocks of this size.
constexpr std::size_t kBlock = 512;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("datawriter: " + what); }

// The search resumes after the inserted value, so a value containing its own key is not expanded
// again; key "{day}" with value "05" turns "{day}/{day}" into "05/05" in two passes.
void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  for (std::size_t pos = text.find(key); pos != std::string::npos;
       pos = text.find(key, pos + value.size())) {
    text.replace(pos, key.size(), value);
  }
}

// Zero-padded to at least two digits: 3 gives "03", 12 gives "12", and 123 stays "123".
std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d", v);
  return buf;
}

// Creates the missing parent directories of path; returns those it created, the deepest last.
std::vector<boost::filesystem::path> makeParentDirs(const std::string& path) {
  std::vector<boost::filesystem::path> created;
  const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
  if (parent.empty()) return created;
  boost::system::error_code ec;
  // Walks up from the parent until an ancestor exists, inserting each missing one at the front so
  // the list ends with the deepest; an error from exists counts as missing.
  for (boost::filesystem::path p = parent; !p.empty() && !boost::filesystem::exists(p, ec); p = p.parent_path()) {
    created.insert(created.begin(), p);
  }
  // The list is taken before this one call creates them all; writeWhole uses it to remove them
  // again when a later step fails.
  boost::filesystem::create_directories(parent, ec);
  if (ec) fail("cannot create " + parent.string() + ": " + ec.message());
  return created;
}

void writeAll(std::FILE* f, const void* p, std::size_t n, const std::string& path) {
  // fwrite is skipped for n 0, so an empty member or body never fails here.
  if (n != 0 && std::fwrite(p, 1, n, f) != n) fail("write failed: " + path);
}

// A ustar header written the way POSIX tar does: octal fields, unsigned byte checksum stored as
// six digits, a zero byte and a blank.
void tarHeader(char* block, const std::string& name, std::uint64_t size, bool badChecksum, char type = '0') {
  // Only the 100-byte name field is used, with no ustar prefix, so a name of exactly 100 bytes
  // fills it with no terminating zero.
  if (name.empty() || name.size() > 100) fail("tar member name must have 1 to 100 bytes: " + name);
  // Zeroing first leaves every field not set below empty, including the user and group names.
  std::memset(block, 0, kBlock);
  std::memcpy(block, name.data(), name.size());
  // Mode 0644, uid 0 and gid 0, each as seven octal digits with snprintf's zero in the eighth
  // byte.
  std::snprintf(block + 100, 8, "%07o", 0644u);
  std::snprintf(block + 108, 8, "%07o", 0u);
  std::snprintf(block + 116, 8, "%07o", 0u);
  char sizeText[16];
  std::snprintf(sizeText, sizeof(sizeText), "%011llo", static_cast<unsigned long long>(size));
  // Eleven octal digits hold sizes below 8^11 bytes (8 GiB); a larger size prints twelve or more
  // digits and is refused.
  if (std::strlen(sizeText) != 11) fail("tar member too large: " + name);
  // Copies the eleven digits and their terminating zero into the 12-byte size field.
  std::memcpy(block + 124, sizeText, 12);
  // A fixed modification time, so the same members always give the same bytes.
  std::snprintf(block + 136, 12, "%011o", 1700000000u);
  block[156] = type;
  // The ustar magic with its terminating zero, then the version "00" without one.
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  // The checksum is summed with its own eight bytes set to blanks, as the format defines it.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  // The damaged variant stores one more than the true sum, so a reader that checks the checksum
  // refuses this header.
  if (badChecksum) sum += 1;
  char sumText[16];
  // Six octal digits, then a zero byte and a blank; 512 bytes of at most 255 sum to 130560, well
  // below 8^6.
  std::snprintf(sumText, sizeof(sumText), "%06o", sum);
  std::memcpy(block + 148, sumText, 6);
  block[154] = '\0';
  block[155] = ' ';
}

// The zero bytes up to the next block boundary: a 700-byte member gets 324, and members of 0 or
// 512 bytes get none.
std::size_t padding(std::uint64_t size) { return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock); }

std::size_t endBlocks(TarEnd end) {
  switch (end) {
    case TarEnd::TwoZeroBlocks: return 2;
    case TarEnd::OneZeroBlock: return 1;
    case TarEnd::None: return 0;
  }
  // Reached only by a value outside the enum, which then ends like the standard.
  return 2;
}

}  // namespace

// ---- RecordStream

RecordStream& RecordStream::add(const message_hdr_t& hdr, const void* body, std::size_t n) {
  // The header's size field is 32 bits, so a longer body could not be described.
  if (n > 0xFFFFFFFFu) fail("record body too large");
  // Works on a copy, so the caller's hdr keeps its own size field.
  message_hdr_t h = hdr;
  h.size = static_cast<std::uint32_t>(n);
  // The header goes in as its in-memory bytes, with the host's byte order and the struct's layout.
  bytes_.append(reinterpret_cast<const char*>(&h), sizeof(h));
  if (n) bytes_.append(static_cast<const char*>(body), n);
  return *this;
}

RecordStream& RecordStream::add(const message_hdr_t& hdr, const std::string& body) {
  return add(hdr, body.data(), body.size());
}

RecordStream& RecordStream::addRaw(const void* bytes, std::size_t n) {
  bytes_.append(static_cast<const char*>(bytes), n);
  return *this;
}

RecordStream& RecordStream::addRaw(const std::string& bytes) { return addRaw(bytes.data(), bytes.size()); }

RecordStream& RecordStream::garbage(std::size_t n, std::uint32_t seed) {
  // Seed 0 is taken as 1; equal seeds give equal bytes.
  std::uint32_t x = seed ? seed : 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // The byte kept is the top eight bits of the new state.
    char c = static_cast<char>(x >> 24);
    if (c == 0x04) c = 0x05;  // the marker starts with 04: without it no header can form
    bytes_.push_back(c);
  }
  return *this;
}

RecordStream& RecordStream::truncate(std::size_t n) {
  // Clamped, so cutting more than the stream holds empties it instead of wrapping: 10 bytes cut by
  // 25 leave 0.
  bytes_.resize(bytes_.size() - std::min(n, bytes_.size()));
  return *this;
}

// ---- Compression

std::string gzipBytes(const std::string& raw, int level) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // windowBits 31 (15 plus 16) asks zlib for a gzip header and trailer instead of a zlib wrapper,
  // so the result is a complete gzip member.
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  // Sized above deflateBound so that one Z_FINISH call can finish the member; any result other
  // than Z_STREAM_END means it did not.
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) fail("deflate failed");
  // total_out stays readable after deflateEnd, which frees only the internal state.
  out.resize(zs.total_out);
  return out;
}

std::string zstdBytes(const std::string& raw, int level) {
  // ZSTD_compressBound is the worst case, so the one-shot call has room; the string is then cut to
  // the frame's real length.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(&out[0], out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) fail(std::string("ZSTD_compress: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// ---- Tar

std::string tarBytes(const std::vector<TarMember>& members, TarEnd end) {
  // The whole archive is built in memory: each member's header, data and zero padding, then the
  // end blocks.
  std::string out;
  char block[kBlock];
  for (const TarMember& m : members) {
    tarHeader(block, m.name, m.data.size(), m.badChecksum, m.type);
    out.append(block, kBlock);
    out += m.data;
    out.append(padding(m.data.size()), '\0');
  }
  out.append(endBlocks(end) * kBlock, '\0');
  return out;
}

TarFileWriter::TarFileWriter(const std::string& path) : path_(path) {
  // Missing parent directories are made first; "wb" empties any existing archive at path.
  makeParentDirs(path);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) fail("cannot create " + path + ": " + std::strerror(errno));
}

TarFileWriter::~TarFileWriter() {
  if (!file_) return;
  // With no close() call the archive gets the standard two zero blocks; an error here is swallowed
  // because a destructor must not throw.
  try {
    close();
  } catch (const std::exception&) {
  }
}

void TarFileWriter::add(const TarMember& member) {
  // close() sets file_ to null, so adding after it is refused.
  if (!file_) fail("archive already closed: " + path_);
  char block[kBlock];
  tarHeader(block, member.name, member.data.size(), member.badChecksum, member.type);
  writeAll(file_, block, kBlock, path_);
  writeAll(file_, member.data.data(), member.data.size(), path_);
  // Padding is always under one block, so a single static block of zeros covers every case.
  static const char zeros[kBlock] = {};
  writeAll(file_, zeros, padding(member.data.size()), path_);
}

void TarFileWriter::addFile(const std::string& name, const std::string& filePath) {
  if (!file_) fail("archive already closed: " + path_);
  std::FILE* in = std::fopen(filePath.c_str(), "rb");
  if (!in) fail("cannot open " + filePath + ": " + std::strerror(errno));
  // The size is measured before the copy, because the header that carries it must be written
  // first.
  std::fseek(in, 0, SEEK_END);
  const long size = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  char block[kBlock];
  tarHeader(block, name, static_cast<std::uint64_t>(size), false);
  writeAll(file_, block, kBlock, path_);
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  // Copied in 1 MiB reads, so a large member file is never held in memory whole.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0; total += n) {
    writeAll(file_, buf.data(), n, path_);
  }
  std::fclose(in);
  // A file whose length changed since ftell throws here, once the copy has been written.
  if (total != static_cast<std::size_t>(size)) fail("short read: " + filePath);
  static const char zeros[kBlock] = {};
  writeAll(file_, zeros, padding(total), path_);
}

void TarFileWriter::close(TarEnd end) {
  if (!file_) return;
  static const char zeros[kBlock] = {};
  std::FILE* f = file_;
  // file_ is cleared before anything can fail, so a second close, or the destructor after a failed
  // close, does nothing.
  file_ = nullptr;
  bool ok = true;
  // After a failed write the remaining blocks are skipped, but fclose still runs so the handle is
  // released.
  for (std::size_t i = 0; i < endBlocks(end); ++i) ok = ok && std::fwrite(zeros, 1, kBlock, f) == kBlock;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) fail("write failed: " + path_);
}

// ---- Layouts and files

std::string dayFilePath(const std::string& pathTemplate, int year, int month, int day,
                        std::uint32_t symid, const std::string& symbol) {
  // {symbol} is replaced last, so its text is never scanned for other keys;
  // "d/{year}/{month}{day}/{symbol}.gz" for 2024-03-05 and "FUT_X" gives "d/2024/0305/FUT_X.gz".
  std::string path = pathTemplate;
  replaceAll(path, "{year}", std::to_string(year));
  replaceAll(path, "{month}", twoDigits(month));
  replaceAll(path, "{day}", twoDigits(day));
  replaceAll(path, "{symid}", std::to_string(symid));
  replaceAll(path, "{symbol}", symbol);
  return path;
}

std::string monthArchivePath(const std::string& dataPath, int year, int month, std::uint32_t symid,
                             const std::string& tableName) {
  // dataPath "d", 2024, month 3, symid 7 and table "snapshot" give
  // "d/2024/03/7/datafile.snapshot.tar".
  return dataPath + "/" + std::to_string(year) + "/" + twoDigits(month) + "/" +
         std::to_string(symid) + "/datafile." + tableName + ".tar";
}

std::string dayMemberName(int day, const std::string& tableName) {
  // Day 5 of table "snapshot" gives "05/datafile.snapshot.zst".
  return twoDigits(day) + "/datafile." + tableName + ".zst";
}

// No sync: the rename follows a flush, not an fsync.
void writeFile(const std::string& path, const std::string& bytes) { writeWhole(path, bytes, false); }

namespace {
// Writes bytes to the opened file, flushes them (and syncs them when asked) and closes it; 0, or
// the errno of the first step that failed.
int putAll(std::FILE* f, const std::string& bytes, bool sync) {
  // A failed step that left errno unset still fails.
  const auto failed = [] { return errno != 0 ? errno : EIO; };
  // Cleared so that a value left over from earlier calls is not reported as this write's error.
  errno = 0;
  int error = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) error = failed();
  if (error == 0 && std::fflush(f) != 0) error = failed();
  if (error == 0 && sync && ::fsync(::fileno(f)) != 0) error = failed();
  // fclose runs whatever failed before it, and its error counts only when no earlier step failed.
  if (std::fclose(f) != 0 && error == 0) error = failed();
  return error;
}
}  // namespace

void writeWhole(const std::string& path, const std::string& bytes, bool sync) {
  boost::system::error_code ec;
  // A failed status, such as for a path that does not exist, reads as not existing and takes the
  // temporary-file route.
  const boost::filesystem::file_status status = boost::filesystem::status(path, ec);
  if (boost::filesystem::exists(status) && !boost::filesystem::is_regular_file(status)) {
    // A device or a pipe (/dev/stdout, /dev/full) is written in place: no file to replace.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write " + path + ": " + std::strerror(errno));
    if (const int error = putAll(f, bytes, false)) fail("cannot write " + path + ": " + std::strerror(error));
    return;
  }
  const std::vector<boost::filesystem::path> created = makeParentDirs(path);
  const boost::filesystem::path target(path);
  // Beside the destination, so that the rename stays on one file system; a hidden name the
  // engine's layouts never match.
  const std::string temp =
      (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".part"))
          .string();
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) fail("cannot create " + temp + ": " + std::strerror(errno));
  int error = putAll(f, bytes, sync);
  // On POSIX, rename replaces an existing path in one step, so readers see either the old file or
  // the whole new one.
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // The temporary is removed on any failure; putAll has already closed it.
    std::remove(temp.c_str());
    // Nor the directories made for it.
    for (auto dir = created.rbegin(); dir != created.rend(); ++dir) boost::filesystem::remove(*dir, ec);
    fail("cannot write " + path + ": " + std::strerror(error));
  }
}

std::string writeGzDayFile(const std::string& pathTemplate, int year, int month, int day,
                           std::uint32_t symid, const std::string& symbol, const std::string& raw) {
  const std::string path = dayFilePath(pathTemplate, year, month, day, symid, symbol);
  // gzipBytes at its default level 6.
  writeFile(path, gzipBytes(raw));
  return path;
}

std::string writeMonthArchive(const std::string& dataPath, const std::string& tableName, int year,
                              int month, std::uint32_t symid,
                              const std::map<int, std::string>& rawByDay) {
  std::vector<TarMember> members;
  // std::map iterates by ascending day, so members appear in day order; each day becomes one zstd
  // frame at level 3.
  for (const auto& day : rawByDay) {
    members.push_back({dayMemberName(day.first, tableName), zstdBytes(day.second), false});
  }
  const std::string path = monthArchivePath(dataPath, year, month, symid, tableName);
  // Built whole in memory and written through writeFile, so a failure leaves no partial archive at
  // path.
  writeFile(path, tarBytes(members));
  return path;
}

// ---- Streaming compression

struct CompressedFileWriter::Impl {
  std::string path;
  Codec codec;
  std::FILE* file = nullptr;
  // zs is used only for Gzip and cs only for Zstd; codec says which one is live.
  z_stream zs;
  ZSTD_CStream* cs = nullptr;
  // A 1 MiB output buffer shared by every compression call of this writer.
  std::vector<char> out = std::vector<char>(1 << 20);

  // Each deflate call's output is written at once. A completely filled buffer means deflate may
  // hold more, and with Z_FINISH the loop also runs until the trailer is out.
  void drainGzip(int flush) {
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) fail("deflate failed: " + path);
      writeAll(file, out.data(), out.size() - zs.avail_out, path);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
};

CompressedFileWriter::CompressedFileWriter(const std::string& path, Codec codec, int level)
    : impl_(new Impl) {
  impl_->path = path;
  impl_->codec = codec;
  makeParentDirs(path);
  impl_->file = std::fopen(path.c_str(), "wb");
  if (!impl_->file) fail("cannot create " + path + ": " + std::strerror(errno));
  if (codec == Codec::Gzip) {
    std::memset(&impl_->zs, 0, sizeof(impl_->zs));
    // The same deflate setup as gzipBytes: windowBits 31 for a gzip wrapper.
    if (deflateInit2(&impl_->zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fail("deflateInit2");
    }
  } else {
    impl_->cs = ZSTD_createCStream();
    // A null stream and an init error both fail.
    if (!impl_->cs || ZSTD_isError(ZSTD_initCStream(impl_->cs, level))) fail("ZSTD_initCStream");
  }
}

CompressedFileWriter::~CompressedFileWriter() {
  try {
    close();
  } catch (const std::exception&) {
  }
  // close() still needs the zstd stream, so it is freed only afterward; close already frees the
  // gzip state.
  if (impl_->cs) ZSTD_freeCStream(impl_->cs);
}

void CompressedFileWriter::write(const void* bytes, std::size_t n) {
  Impl& d = *impl_;
  // A write after close is refused.
  if (!d.file) fail("file already closed: " + d.path);
  if (d.codec == Codec::Gzip) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
      // avail_in is a 32-bit uInt, so input is fed in 1 GiB pieces: 3 GiB takes three passes.
      const std::size_t chunk = std::min<std::size_t>(n, 1u << 30);
      d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
      d.zs.avail_in = static_cast<uInt>(chunk);
      d.drainGzip(Z_NO_FLUSH);
      p += chunk;
      n -= chunk;
    }
    return;
  }
  ZSTD_inBuffer in{bytes, n, 0};
  // Each pass writes whatever ZSTD_compressStream produced, and the loop runs until the whole
  // input has been consumed.
  while (in.pos < in.size) {
    ZSTD_outBuffer out{d.out.data(), d.out.size(), 0};
    const std::size_t rc = ZSTD_compressStream(d.cs, &out, &in);
    if (ZSTD_isError(rc)) fail(std::string("ZSTD_compressStream: ") + ZSTD_getErrorName(rc));
    writeAll(d.file, d.out.data(), out.pos, d.path);
  }
}

void CompressedFileWriter::close() {
  Impl& d = *impl_;
  if (!d.file) return;
  bool ok = true;
  std::string error;
  try {
    if (d.codec == Codec::Gzip) {
      // With no input left, Z_FINISH only flushes what deflate still holds and adds the gzip
      // trailer.
      d.zs.avail_in = 0;
      d.drainGzip(Z_FINISH);
    } else {
      std::size_t left;
      do {
        ZSTD_outBuffer out{d.out.data(), d.out.size(), 0};
        // ZSTD_endStream returns the bytes still to flush, so it is called again until that count
        // reaches 0.
        left = ZSTD_endStream(d.cs, &out);
        if (ZSTD_isError(left)) fail(std::string("ZSTD_endStream: ") + ZSTD_getErrorName(left));
        writeAll(d.file, d.out.data(), out.pos, d.path);
      } while (left != 0);
    }
  } catch (const std::exception& e) {
    // The error is kept rather than rethrown at once so that deflateEnd and fclose below still
    // run.
    ok = false;
    error = e.what();
  }
  if (d.codec == Codec::Gzip) deflateEnd(&d.zs);
  // A failed fclose is reported only when the finish succeeded, so the first error is the one
  // thrown.
  if (std::fclose(d.file) != 0 && ok) {
    ok = false;
    error = "write failed: " + d.path;
  }
  // Cleared whatever happened, so a second close or the destructor does nothing.
  d.file = nullptr;
  if (!ok) throw std::runtime_error(error);
}

}  // namespace datawriter
}  // namespace qn
