// ZipStream: a ZIP archive of files on disk, produced in order while it is read, whose exact
// size is known before the first byte.
//
// Building it looks at every file once: its size, time and permission bits, and how its bytes
// go in. Every member is Deflate; content that Deflate cannot shrink goes in as stored Deflate
// blocks, whose size follows from the file's; other content is compressed once ahead to learn
// its size, and the result kept while a memory budget allows (else compressed again when read,
// and checked against the first pass). So memory stays flat whatever the tree's size, and a
// file that changes between the two passes fails the read instead of corrupting the archive.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/site_files.h"

namespace korimbel {

struct ZipLimits {
  // Content up to this size is compressed in one call, larger content a chunk at a time.
  std::uint64_t whole_file = std::uint64_t{8} << 20;
  // Compressed bytes kept from the first pass, all members together.
  std::uint64_t kept = std::uint64_t{64} << 20;
};

class ZipStream {
 public:
  using Limits = ZipLimits;

  // Throws std::runtime_error naming the file when one cannot be read or is not a regular file.
  explicit ZipStream(const std::vector<SiteFile>& files, Limits limits = {});
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  std::size_t member_count() const;
  // Members whose bytes have been read whole.
  std::size_t members_done() const;

  // Copies the next bytes into `out`; returns how many, 0 only at the end. Returns early, with
  // room left, once it has compressed a few MB of input, so that bytes keep flowing while
  // content that compresses well goes by. Throws when a file cannot be read or differs from what
  // it was when the stream was built.
  std::size_t read(std::span<std::uint8_t> out);
  // Starts over from the first byte.
  void restart();

  struct Member;
  struct Cursor;

 private:
  bool advance();
  void start_member();
  void member_data();
  bool open_member(const Member& m);
  void whole_file(const Member& m);
  void next_chunk(const Member& m);
  bool next_stored_block(const Member& m);
  void end_records(std::vector<std::uint8_t>& out) const;

  std::vector<Member> members_;
  std::uint64_t central_offset_ = 0;
  std::uint64_t central_size_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::unique_ptr<Cursor> cursor_;
};

// The files of the export package, in walk order: the working directory's files but the names
// always left out, "smal" folders and video files on request. Throws std::runtime_error
// ("Working directory not found: ...") when nothing exists at `work_dir`.
std::vector<SiteFile> package_files(const std::string& work_dir, bool exclude_smal = false,
                                    bool exclude_videos = false);

// Member names are stored with the UTF-8 flag only when they are valid UTF-8 and not plain ASCII:
// readers that trust the flag refuse names that break it.
bool needs_utf8_flag(const std::string& name);

}  // namespace korimbel
