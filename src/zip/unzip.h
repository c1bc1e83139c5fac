// Extraction of a client archive (a ZIP file) into a folder.
//
// One central directory: the archive's end record and directory are read by
// our own parser and by libzip, and the archive is refused where the two
// could read it differently: no end record or more than one that ends the
// file with a directory leading up to it, an end record whose comment holds
// another end record's signature, a zip64 end record that disagrees with the
// 32-bit one where that holds a value, and any entry whose name, sizes, CRC,
// method, encryption or local-header offset libzip reads otherwise. Every
// check below runs on that one view. An archive stored inside the archive is
// no second end record.
//
// Every entry name is checked before anything is written: a name over 4,096
// bytes, an element over 255 bytes or more than 128 levels deep; a name that
// would land outside the target folder ("../", an absolute or
// drive-qualified path, a backslash on Windows, a name Windows would
// reinterpret such as "CON" or a trailing dot); on Windows two names one
// file would take (a short name NAME~N.EXT beside a long name it can stand
// for; names that differ in case are one name there, the later wins, as with
// any name given twice). Any of these fails the whole extraction with
// nothing written. Symbolic-link entries are written as plain files holding
// the link text, never as links. Encrypted entries and methods other than
// stored and deflate are refused.
//
// Limits, checked before anything is written: at most maxArchiveEntries
// entries; no entry declaring more data than its compressed bytes can hold
// (deflate reaches about 1032:1, stored data is as long as it is), nor all of
// them together more than the archive's size can; no two entries whose data
// overlap (a small archive whose entries all point at one stream). While
// written, an entry stops the moment it yields more than it declared.
//
// The files are then written in parallel: one libzip handle per worker on the
// same archive, the largest entries first, so a big entry is never left to
// the end while the other cores idle. Every entry's CRC is checked at the end
// of its data and a mismatch fails the extraction.
//
// On failure the files written so far stay in the target; the installation
// extracts into a staging folder and throws that away instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quastel {

inline constexpr uint64_t maxArchiveEntries = 100'000;

// Called once the archive is known to be sound and before its files are
// written: `needBytes` is what is still to be written (rounded up to whole
// 4 KiB blocks per file), `writtenBytes` what the streaming extraction has
// written already. An error stops the extraction with that error.
using BeforeWriting = std::function<Status(uint64_t needBytes, uint64_t writtenBytes)>;

// A file the extraction wrote, as the checked central directory records it:
// its path under the target ("/"-separated), size and CRC-32.
struct WrittenEntry {
  std::string path;
  uint64_t size = 0;
  uint32_t crc = 0;
};
using WrittenEntries = std::vector<WrittenEntry>;

// `written`, when given, receives every file written (on success).
Status unzipToDir(const std::filesystem::path& archive, const std::filesystem::path& target,
                  const BeforeWriting& beforeWriting = {}, WrittenEntries* written = nullptr);

// Extraction that overlaps the download of the archive. The download writes
// the archive file from its start; after each write it calls advance() with
// the number of bytes on disk, and a reader of its own follows the local
// headers through the file: each entry whose header and data are complete is
// handed to the worker pool, which writes it into the target folder while
// the rest arrives.
//
// finish() then inspects the complete file as unzipToDir does (one central
// directory, read by our parser and libzip alike, its names and limits) and
// checks it against what was written (names, sizes, CRCs, methods, header
// offsets): entries that agree stay, the others are written again from the
// complete file, and on any doubt (a file the central directory does not
// hold, a folder it does not have, ...) the whole target is emptied and
// extracted again. The result always follows the central directory. The
// reader stops following the file at the first entry it does not trust (a
// data descriptor, encryption, a method other than stored or deflate,
// anything but a local header where the next one should start, such as data
// prepended to the archive) and once it has made maxStreamedFolders folders;
// what is left is done by finish().
//
// The naming rules of unzipToDir hold for every name of a local header as
// well: finish() returns the error of the first name that breaks them.
// Names the reader is unsure of (not UTF-8, a NUL byte, a UTF-8 name field,
// a short name on Windows) are left to finish().
//
// Free space: with `beforeWriting`, the reader asks before it hands an entry
// on whether the target's file system holds what it has handed on and what
// the rest of the archive will need (counted at its size as long as the
// reply's length is known: entries are rarely smaller than their compressed
// data). It asks `freeSpace` (the target's file system by default) and only
// when that says the room is short does it call `beforeWriting`, whose error
// stops the reader and comes back from advance() (the download then stops)
// and from finish(). finish() calls `beforeWriting` once more with what is
// still to be written.
//
// The target folder must be the extraction's own (a staging folder).
inline constexpr uint64_t maxStreamedFolders = 4096;
using FreeSpace = std::function<Result<uint64_t>()>;

class StreamingUnzip {
 public:
  StreamingUnzip(std::filesystem::path archive, std::filesystem::path target, BeforeWriting beforeWriting = {},
                 FreeSpace freeSpace = {});
  ~StreamingUnzip();  // stops the workers; the target keeps what was written
  StreamingUnzip(const StreamingUnzip&) = delete;
  StreamingUnzip& operator=(const StreamingUnzip&) = delete;

  // The first `bytes` bytes of the archive can be read from its file, which
  // will hold `length` bytes when that is known. An error (the room is
  // short) means the extraction cannot succeed: the download may stop.
  Status advance(uint64_t bytes, std::optional<uint64_t> length = std::nullopt);
  // The archive file is complete: the extraction is made whole. `written`,
  // when given, receives every file of the result (on success).
  Status finish(WrittenEntries* written = nullptr);

  // What the reader did, for tests and the benchmark.
  struct Stats {
    uint64_t streamedEntries = 0;  // written while the archive arrived
    uint64_t keptEntries = 0;      // of those, found in order by finish()
    uint64_t redoneEntries = 0;    // written by finish()
    bool wholeAgain = false;       // finish() extracted everything again
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quastel
