// Songs and instruments inside archives: tar, gzip-compressed tar, zip, LHA
// and MIME mail.  A name "archive#member" (the member after the last '#')
// opens one member as a stream; play-list names that denote an archive or a
// directory expand into their members.  Archives are parsed once and their
// entry lists kept until archive_release_all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "streams/url_stream.h"

enum ArchiveType : int {
  ARCHIVE_TAR = 0,
  ARCHIVE_TGZ = 1,
  ARCHIVE_ZIP = 2,
  ARCHIVE_LZH = 3,
  ARCHIVE_DIR = 4,
  ARCHIVE_MIME = 5,
};

// Member methods.  Stored: 0 (zip), 16 ("-lh0-") and 24 ("-lz4-").  The LHA
// methods are METHOD_LHA plus their place in the LHA method list.
enum ArchiveMethod : int32_t {
  METHOD_STORED = 0,
  METHOD_GZIP = 3,       // gzip data (a mail attachment named .gz), trailer checked
  METHOD_DEFLATE = 4,
  METHOD_SHRUNK = 5,     // zip 1
  METHOD_REDUCED = 6,    // zip 2..5 are 6..9
  METHOD_IMPLODE = 11,   // 11..14, variant = method - 11
  METHOD_LHA = 16,       // "-lh0-" 16, "-lh1-" 17 ... "-lh7-" 27
  METHOD_LHA_DIR = 25,   // "-lhd-"
  METHOD_TOKENIZED = 255,  // zip 7
  // Listed, but no decoder here; `unsupported` names what it is.
  METHOD_UNSUPPORTED = -1,
};

enum ArchiveCheck : int { CHECK_NONE = 0, CHECK_CRC32 = 1, CHECK_CRC16 = 2 };

struct ArchiveDataDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

struct ArchiveEntry {
  std::string name;               // as stored in the archive
  int32_t method = METHOD_STORED;
  int64_t compressed_size = 0;
  int64_t uncompressed_size = 0;  // -1 when unknown
  // Where the member's data starts: in the archive file, or within `data`.
  int64_t data_offset = 0;
  // The data in memory (archives read from streams that cannot seek), or
  // none when it is read from the archive file.
  std::unique_ptr<uint8_t, ArchiveDataDeleter> data;
  size_t data_size = 0;
  // The check value of the decoded bytes, when the archive records one.
  int check = CHECK_NONE;
  uint32_t check_value = 0;
  // For METHOD_UNSUPPORTED (and the other methods without a decoder): what
  // the member is stored with, as "zip method 1 (shrink)".
  std::string unsupported;
  // A MacLHA member: its data may start with a MacBinary header, which is
  // not part of the file.
  bool macbinary = false;
};

// A member name without its leading "./" (or ".\\"), as archivers write
// names of the current directory.
const char* archive_member_base(const char* name);

// ARCHIVE_* for a name: "mail:" or "mime:" in front is MIME; otherwise the
// part before the last '#' (or the whole name) by its ending, ignoring case
// (".tar", ".tar.gz", ".tgz", ".zip", ".lzh", ".lha", ".mime", a path
// separator); otherwise a name the directory stream accepts is a directory.
// -1 for anything else.
int archive_type_of(const char* name);

// Opens "archive#member" (the member compared without regard to case, '\\'
// and '/' alike, a leading "./" optional).
// Null when the name has no '#', its archive cannot be read or holds no such
// member, or the member's method has no decoder (reported as
// "archive#member: zip method 1 (shrink) is not supported").  A member's stream reads
// -1 when its data turns out corrupt or cut short, never a clean end.
UrlStream* archive_member_open(const char* name);

// The entries of an archive (parsed on first use and cached), or null when
// it cannot be opened.
const std::vector<ArchiveEntry>* archive_entries(const char* archive_name);

// One play-list name and whether it came from data (play-list lines,
// directory listings, archive members) rather than from the user.
struct ExpandedName {
  std::string name;
  bool derived = false;
};
// Replaces archive names by their members ("archive#member"), directories by
// their entries (each expanded in turn, subdirectories included), and
// "archive#pattern" by the members that match the pattern (an archive or a
// pattern that gives none is reported).  Other names stay.
// Every name this produces is derived.  *unmatched (when given) counts the
// names that gave nothing to play (an archive that cannot be read, a
// pattern that matches no member, an empty directory).
std::vector<ExpandedName> archive_expand_names(const std::vector<ExpandedName>& names,
                                               int* unmatched = nullptr);

// Shell-style matching without regard to letter case: '*', '?', "[a-z]"
// sets with '!' for the complement, '\' taking the next character literally
// and "\xHH" a character code.
bool archive_name_match(const char* pattern, const char* text);

// Frees every cached archive, its entries and their data.
void archive_release_all();

// Problems opening an archive ("%s: Can't open") go through this callback,
// which the driver installs; none installed: they are dropped.
extern void (*archive_report)(const char* text);
