/*
 * Writes, checks, publishes, lists and unpacks ZIP archives through libzip. stageArchive builds
 * the archive in a temporary directory beside its target, reads it back through the same
 * openArchive that outside callers use, and flushes it. publishArchive then renames it, or
 * discardArchive removes it; both work from the paths in StagedArchive and clear them afterwards.
 * Readers call openArchive first, extractEntry with an index from its listing, and closeArchive
 * last. Writing and comparing share the same permission mask, so an entry's mode must survive the
 * round trip exactly.
 */
#include "authoring/archive.h"

#include <zip.h>

#include <cstring>

#include "authoring/progress.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace {

constexpr size_t kCompareBufferSize = 128 * 1024;
constexpr char kStagedName[] = "upgrade.zip";
// Unix keeps a file's mode in the upper 16 bits of an entry's external
// attributes: the file type, then the permission bits.
constexpr int kUnixModeShift = 16;
constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixRegularFile = 0100000;
constexpr uint32_t kPermissionBits = 07777;
constexpr uint32_t kExtractedMode = 0600;
// libzip calls the progress callback only after a step of about one percent, not for each block.
constexpr double kProgressPrecision = 0.01;
// A length of 0 tells zip_source_file to read through to the file's end.
constexpr zip_int64_t kWholeFile = 0;
// Deflate's fastest level: patch data is mostly runs that any level packs
// well, and the slower levels cost several times the time on large files.
constexpr zip_uint32_t kCompressionLevel = 1;  // zip_source_file: from the start to the end
constexpr unsigned char kLocalHeaderMagic[] = {'P', 'K', 3, 4};
constexpr unsigned char kEmptyArchiveMagic[] = {'P', 'K', 5, 6};

// Gives "out" for "out/a.zip", "." for "a.zip" and "/" for "/a.zip", so the result can be used as
// a directory in each case.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// For a failed zip_open, which returns no handle to ask for its error. The text is copied before
// zip_error_fini releases the storage it may point into.
std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// 0 for a file that cannot be measured: it then fails where it is read.
int64_t fileSize(const std::string& path) {
  // One byte is enough, since only the size is asked for and no data is read.
  unsigned char buffer[1];
  ReadStream s;
  int64_t size = 0;
  if (openRead(&s, path.c_str(), buffer, sizeof buffer)) {
    if (!streamSize(&s, &size)) size = 0;
  }
  return size;
}

std::string zipErrorOf(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// The state behind both libzip callbacks. It is borrowed, not copied, so it and the Progress it
// points to must outlive zip_close.
struct WriteWatch {
  bool (*cancelled)();
  Progress* progress;
  int64_t total;
};

// A nonzero result makes zip_close fail, so a cancelled build takes the same error path in
// writeZip as a failed write. A null function means the write cannot be cancelled.
int cancelCallback(zip_t*, void* state) {
  auto* w = static_cast<WriteWatch*>(state);
  return w->cancelled != nullptr && w->cancelled() ? 1 : 0;
}

void progressCallback(zip_t*, double fraction, void* state) {
  auto* w = static_cast<WriteWatch*>(state);
  // The fraction covers the whole archive and becomes uncompressed bytes: 0.25 of a total of 1000
  // gives 250. If 200 are already counted, only 50 are added; a value that is not higher adds
  // nothing.
  int64_t done = static_cast<int64_t>(fraction * static_cast<double>(w->total));
  if (done > w->progress->done) progressAdvance(w->progress, done - w->progress->done);
}

bool writeZip(const std::string& path, const std::vector<ArchiveMember>& members,
              WriteWatch* watch, std::string* error) {
  int code = 0;
  // ZIP_EXCL makes the open fail if the path already exists, so an existing archive is not
  // modified.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (za == nullptr) {
    *error = zipErrorText(code);
    return false;
  }
  for (const ArchiveMember& m : members) {
    // This only records where the bytes come from. They are read during zip_close, so the member
    // files must stay in place and unchanged until then.
    zip_source_t* src = zip_source_file(za, m.path.c_str(), 0, kWholeFile);
    // With no overwrite flag, a name that is already in the archive makes the add fail.
    zip_int64_t index = src == nullptr ? -1 : zip_file_add(za, m.name.c_str(), src, 0);
    if (index < 0) {
      *error = m.name + ": " + zipErrorOf(za);
      // The archive takes over the source only when the add succeeds. After a failed add it must
      // be freed here; after a successful one, zip_discard frees it.
      if (src != nullptr) zip_source_free(src);
      zip_discard(za);
      return false;
    }
    // Mode 0644 becomes 0100644 with the regular-file type, which is 0x81A4, and is stored as
    // 0x81A40000.
    uint32_t attributes = (kUnixRegularFile | (m.mode & kPermissionBits)) << kUnixModeShift;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 kCompressionLevel) != 0 ||
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, attributes) != 0) {
      *error = m.name + ": " + zipErrorOf(za);
      zip_discard(za);
      return false;
    }
  }
  // Both callbacks must be registered before zip_close, because that is where the compressing and
  // writing happen.
  zip_register_cancel_callback_with_state(za, cancelCallback, nullptr, watch);
  zip_register_progress_callback_with_state(za, kProgressPrecision, progressCallback, nullptr,
                                            watch);
  // zip_close writes the whole archive; on failure it leaves the handle
  // open and the file unwritten.
  if (zip_close(za) != 0) {
    *error = zipErrorOf(za);
    zip_discard(za);
    return false;
  }
  return true;
}

// Reads an entry to its end, which also checks its CRC, handing each piece
// to piece(bytes, n), the last time with n == 0. False, with *error set,
// when the archive fails or piece does (piece sets *error itself).
template <typename Piece>
bool eachPiece(zip_file_t* entry, std::string* error, Piece piece) {
  std::vector<unsigned char> bytes(kCompareBufferSize);
  for (;;) {
    zip_int64_t n = zip_fread(entry, bytes.data(), bytes.size());
    if (n < 0) {
      *error = zip_error_strerror(zip_file_get_error(entry));
      return false;
    }
    // The empty last piece is passed on too, before the loop ends, so that sameBytes can check
    // that its file ends there as well.
    if (!piece(bytes.data(), static_cast<size_t>(n))) return false;
    if (n == 0) return true;
  }
}

// The entry's bytes equal the file's, to the end of both.
bool sameBytes(zip_file_t* entry, const std::string& path, std::string* error) {
  std::vector<unsigned char> fileBytes(kCompareBufferSize);
  ReadStream s;
  if (!openRead(&s, path.c_str(), StreamBuffer(kCompareBufferSize)) || !hasBuffer(&s)) {
    *error = path + ": " + lastSystemError();
    return false;
  }
  return eachPiece(entry, error, [&](const unsigned char* bytes, size_t n) {
    // At the entry's end one more byte is asked of the file, which must have none.
    size_t got = readBlock(&s, fileBytes.data(), n == 0 ? 1 : n);
    // Tested before the comparison, so that a failed read is not reported as a difference.
    if (readFailed(&s)) {
      *error = path + ": read error";
      return false;
    }
    // The count is compared first, since after a short read the rest of fileBytes is not from this
    // block. For an entry of 10 bytes and a file of 12, the first 10 match, then the extra read
    // gets 1 byte where 0 are expected.
    if (got != n || memcmp(fileBytes.data(), bytes, n) != 0) {
      *error = "differs from " + path;
      return false;
    }
    return true;
  });
}

// The archive holds exactly the members, in order, with their names,
// modes and bytes.
bool checkZip(const std::string& path, const std::vector<ArchiveMember>& members,
              std::string* error) {
  ArchiveReader reader;
  std::vector<ArchiveEntry> entries;
  // On failure openArchive has already closed the reader, so there is nothing to release here.
  if (!openArchive(path, &reader, &entries, error)) return false;
  // Checking the counts first keeps entries[i] in range in the loop below.
  bool ok = entries.size() == members.size();
  if (!ok) *error = "it holds " + std::to_string(entries.size()) + " files, not " +
                    std::to_string(members.size());
  for (size_t i = 0; ok && i < members.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    const ArchiveMember& m = members[i];
    if (e.name != m.name || !e.unixMode || e.mode != (m.mode & kPermissionBits) ||
        !e.regularFile) {
      *error = "its entry " + std::to_string(i + 1) + " is not " + m.name + " as written";
      ok = false;
      break;
    }
    // The listing holds one item for each libzip index, in order, so i is also the entry's index.
    zip_file_t* f = zip_fopen_index(static_cast<zip_t*>(reader.zip), i, 0);
    if (f == nullptr) {
      *error = m.name + ": " + zipErrorOf(static_cast<zip_t*>(reader.zip));
      ok = false;
      break;
    }
    std::string why;
    ok = sameBytes(f, m.path, &why);
    // The entry is closed whatever the comparison found, and before closeArchive discards the
    // archive it belongs to.
    zip_fclose(f);
    if (!ok) *error = m.name + " in the archive: " + why;
  }
  closeArchive(&reader);
  return ok;
}

}  // namespace

bool stageArchive(const std::string& zipPath, const std::vector<ArchiveMember>& members,
                  const char* tempPrefix, bool (*cancelled)(), bool quiet,
                  StagedArchive* staged, std::string* error) {
  *staged = StagedArchive();
  // Being beside the target keeps the staged file on the same file system, so publishing needs
  // only a rename and no copy.
  if (!makeTempDirectory(parentOf(zipPath), tempPrefix, &staged->tempDir, error)) {
    *error = "cannot make a temporary directory beside " + zipPath + ": " + *error;
    return false;
  }
  staged->stagedPath = staged->tempDir + "/" + kStagedName;
  staged->finalPath = zipPath;
  Progress progress;
  WriteWatch watch{cancelled, &progress, 0};
  // The total counts uncompressed bytes, the unit progressCallback reports in.
  for (const ArchiveMember& m : members) watch.total += fileSize(m.path);
  progressStart(&progress, watch.total, quiet);
  progressLabel(&progress, "archive " + zipPath);
  std::string why;
  bool ok = writeZip(staged->stagedPath, members, &watch, &why);
  progressEnd(&progress);
  if (!ok) {
    *error = "cannot write the archive " + zipPath + ": " + why;
  } else if (!checkZip(staged->stagedPath, members, &why)) {
    *error = "self-check failed: the archive " + zipPath + " does not read back as written (" +
             why + ")";
    ok = false;
  } else if (!syncFileSystemOf(staged->tempDir)) {
    *error = "cannot flush the archive " + zipPath + " to the disk";
    ok = false;
  }
  // Also clears the paths in staged, so a caller that discards again after a failure does no harm.
  if (!ok) discardArchive(staged);
  return ok;
}

bool publishArchive(StagedArchive* staged, std::string* error) {
  if (pathKind(staged->finalPath, false) != PathKind::Missing) {
    *error = staged->finalPath + " appeared while the upgrade was made";
    return false;
  }
  if (!renamePath(staged->stagedPath, staged->finalPath, error)) return false;
  // Must come before staged is cleared, which would lose the directory's path.
  removeTree(staged->tempDir);
  // Flushes the rename itself. The result is not checked, because the archive already stands under
  // its final name.
  syncFileSystemOf(parentOf(staged->finalPath));
  *staged = StagedArchive();
  return true;
}

void discardArchive(StagedArchive* staged) {
  // The path is empty when nothing was staged or the archive has been published, so cleanup code
  // can call this at any stage.
  if (!staged->tempDir.empty()) removeTree(staged->tempDir);
  *staged = StagedArchive();
}

bool looksLikeArchive(const std::string& path) {
  unsigned char buffer[sizeof kLocalHeaderMagic];
  unsigned char head[sizeof kLocalHeaderMagic] = {};
  ReadStream s;
  if (!openRead(&s, path.c_str(), buffer, sizeof buffer)) return false;
  size_t got = readBlock(&s, head, sizeof head);
  // A file shorter than four bytes fails the count test, whatever its bytes are.
  return got == sizeof head && (memcmp(head, kLocalHeaderMagic, sizeof head) == 0 ||
                                memcmp(head, kEmptyArchiveMagic, sizeof head) == 0);
}

bool openArchive(const std::string& zipPath, ArchiveReader* reader,
                 std::vector<ArchiveEntry>* entries, std::string* error) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    *error = zipErrorText(code);
    return false;
  }
  // Stored before the loop, so that closeArchive can release the handle if an entry cannot be
  // read.
  reader->zip = za;
  entries->clear();
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The raw flag returns the name's stored bytes, without guessing an encoding or converting to
    // UTF-8.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes) != 0) {
      *error = zipErrorOf(za);
      closeArchive(reader);
      return false;
    }
    ArchiveEntry e;
    e.name = (st.valid & ZIP_STAT_NAME) != 0 ? st.name : "";
    e.size = (st.valid & ZIP_STAT_SIZE) != 0 ? static_cast<int64_t>(st.size) : 0;
    // An entry marked as Unix whose upper 16 bits are all zero counts as having no mode.
    e.unixMode = opsys == ZIP_OPSYS_UNIX && (attributes >> kUnixModeShift) != 0;
    uint32_t unixMode = attributes >> kUnixModeShift;
    if (e.unixMode) {
      e.mode = unixMode & kPermissionBits;
      // A mode without type bits, such as plain 0644, counts as a regular file; 040755, a
      // directory, and 0120777, a link, do not.
      e.regularFile = (unixMode & kUnixFileTypeMask) == kUnixRegularFile ||
                      (unixMode & kUnixFileTypeMask) == 0;
    }
    // A trailing slash marks a directory by name, which also covers entries that carry no Unix
    // mode.
    if (!e.name.empty() && e.name.back() == '/') e.regularFile = false;
    entries->push_back(e);
  }
  return true;
}

bool extractEntry(ArchiveReader* reader, int64_t index, const std::string& toPath,
                  std::string* error) {
  zip_t* za = static_cast<zip_t*>(reader->zip);
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) {
    *error = zipErrorOf(za);
    return false;
  }
  WriteStream out;
  if (!createNewFile(&out, toPath, kExtractedMode, StreamBuffer(kCompareBufferSize), error)) {
    zip_fclose(f);
    return false;
  }
  bool ok = eachPiece(f, error, [&](const unsigned char* bytes, size_t n) {
    // The empty last piece has nothing to write and just lets eachPiece finish.
    if (n == 0 || writeBlock(&out, bytes, n)) return true;
    *error = lastSystemError();
    return false;
  });
  zip_fclose(f);
  // The close comes first in the condition so that it runs even after a failure, while testing ok
  // keeps the earlier error message from being replaced.
  if (!closeNewFile(&out) && ok) {
    *error = lastSystemError();
    ok = false;
  }
  // Removes a partly written file, or one whose CRC failed only at the end, once its stream is
  // closed.
  if (!ok) removeTree(toPath);
  return ok;
}

void closeArchive(ArchiveReader* reader) {
  // zip_discard frees the handle without writing anything, which suits an archive opened only for
  // reading. Clearing the pointer makes a second call do nothing.
  if (reader->zip != nullptr) zip_discard(static_cast<zip_t*>(reader->zip));
  reader->zip = nullptr;
}
