/*
 * Packs a list of table files into one encrypted ZIP archive through libzip, proves the archive by
 * reading it back, and unpacks it again, telling the outcome through dialogs. A backup runs from
 * zip_open to zip_close, then patches in the comment, verifies and renames; the patch needs a
 * finished file and the rename must come last. A restore verifies, asks the user, reopens the
 * archive and extracts entry by entry through ReadEntry, which Verify also uses with a sink that
 * drops the data. The calls share the password and two counters, each reset when its operation
 * starts.
 */
#include "framework/vxVCLZip.h"

#include "framework/vxPrompts.h"
#include "foundation/class_info.h"
#include "foundation/qrllWideString.h"
#include <zip.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vx {

namespace {

namespace fs = std::filesystem;

// The archive password is joined at run time so that it never stands whole
// in the program file; it must never change, or older archives stop
// restoring.
std::string ProgramPassword() { return std::string("Qr1-") + "Wren#Pay" + "2k9!"; }

// Drops the archive without writing pending changes, so leaving a scope early never produces a
// file. Only a successful zip_close commits, and it frees the handle itself.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// An open entry has to be closed before its archive goes, so these handles are declared after, or
// in a scope inside, that of the ZipHandle they read from.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// An empty folder stays empty: with a slash added, a relative file name would turn into one under
// the root.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The extension of the table files the engine opens.
constexpr const char* kTableExtension = ".qr1";

// Keeps order and count, so entries[i] belongs to names[i]; RestoreTables relies on that. "PAY"
// becomes "PAY.QR1".
std::vector<std::string> EntryNames(const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  for (const std::string& name : names) entries.push_back(name + ".QR1");
  return entries;
}

// An entry name that is one plain file name: never a path out of a folder.
bool IsPlainName(const std::string& name) {
  // The length 3 is needed because the set holds a NUL byte; without it the string would end after
  // the backslash.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The regular file of the folder named `name`, exactly or else ignoring case.
std::string FindSourceFile(const std::string& folder, const std::string& name) {
  std::error_code error;
  // The exact name wins, so where two files differ only in case the listed spelling is taken. The
  // scan runs only when there is no such file, and a folder that cannot be opened yields "".
  const fs::path exact = fs::path(folder) / name;
  if (fs::is_regular_file(exact, error)) return exact.string();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string candidate = entry.path().filename().string();
    if (qr::qrSameText(candidate, name) && entry.is_regular_file(error)) return entry.path().string();
  }
  return "";
}

// Gives a null handle when the file cannot be opened as an archive. LocateEntry turns null into
// -1, so callers see such an archive as one holding none of the entries.
ZipHandle OpenForReading(const std::string& path, const std::string& password) {
  int error = 0;
  ZipHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (archive) zip_set_default_password(archive.get(), password.c_str());
  return archive;
}

// The entry of that name; the archive's case of it never decides, so an
// archive written under either case of the table names restores.
zip_int64_t LocateEntry(zip_t* archive, const std::string& name) {
  return archive ? zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW | ZIP_FL_NOCASE) : -1;
}

// Reads entry `index` to its end, handing each piece to `sink`; false when
// it cannot be read whole (wrong password, damaged data, CRC).
template <typename Sink>
bool ReadEntry(zip_t* archive, zip_int64_t index, const std::string& password, Sink&& sink) {
  zip_stat_t stat;
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(
      zip_fopen_index_encrypted(archive, static_cast<zip_uint64_t>(index), 0, password.c_str()));
  if (!file) return false;
  std::vector<char> buffer(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    // libzip reports a CRC mismatch as a negative count only once the data has been read to its
    // end, so even a caller with no use for the bytes must drain the entry.
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (!sink(buffer.data(), static_cast<size_t>(n))) return false;
  }
  // The total is compared only when the archive states a size; a stream that ends early without a
  // read error is caught here.
  return !(stat.valid & ZIP_STAT_SIZE) || total == stat.size;
}

std::string ToAnsi(const std::string& utf8) { return qr::qrWideStringToString(qr::qrUtf8ToWide(utf8), 1252); }
std::string FromAnsi(const std::string& ansi) { return qr::qrWideToUtf8(qr::qrStringToWideString(ansi, 1252)); }

// libzip stores only comments it can tell to be UTF-8, but the archive's
// comment is code page 1252: it goes into the end record after the archive
// is written (the record is the file's last 22 bytes while it has none).
bool SetRawComment(const std::string& path, const std::string& comment) {
  if (comment.empty()) return true;
  // The end record holds the comment's length in two bytes, hence the limit of 65535.
  if (comment.size() > 65535) return false;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file.seekg(-22, std::ios::end)) return false;
  unsigned char record[22];
  if (!file.read(reinterpret_cast<char*>(record), sizeof record)) return false;
  // Checks the end record's signature and that its last two bytes, the comment length, are zero.
  // If a comment were already there, the last 22 bytes would not be the record and writing would
  // damage the file.
  if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6 || record[20] != 0 || record[21] != 0)
    return false;
  // Low byte first: a comment of 300 bytes (0x012C) is stored as 0x2C, 0x01.
  const unsigned char length[2] = {static_cast<unsigned char>(comment.size()),
                                   static_cast<unsigned char>(comment.size() >> 8)};
  // The length overwrites the last two bytes, which leaves the position at the end of the file, so
  // the comment is appended right after it. The seek is also required between reading and writing
  // on one stream.
  file.seekp(-2, std::ios::end);
  file.write(reinterpret_cast<const char*>(length), 2);
  file.write(comment.data(), static_cast<std::streamsize>(comment.size()));
  file.flush();
  return static_cast<bool>(file);
}

std::string ArchiveComment(const std::string& path, const std::string& password) {
  ZipHandle archive = OpenForReading(path, password);
  if (!archive) return "";
  int length = 0;
  // The raw flag returns the stored bytes without libzip guessing their encoding, so FromAnsi can
  // decode them as code page 1252.
  const char* comment = zip_get_archive_comment(archive.get(), &length, ZIP_FL_ENC_RAW);
  return comment ? FromAnsi(std::string(comment, static_cast<size_t>(length))) : "";
}

}  // namespace

TVCLZipper::TVCLZipper() : password_(ProgramPassword()) {}

// The caller's folder changes only when the dialog is confirmed; a cancel leaves it as it was.
bool TVCLZipper::VCLZipCheckPath(const std::string& caption, std::string& folder) {
  std::string chosen = WithSlash(folder);
  if (!Prompts().ChooseFolder(caption, chosen)) return false;
  folder = WithSlash(chosen);
  return true;
}

void TVCLZipper::DeleteZipFolder(const std::string& folder) {
  std::error_code error;
  // A folder that does not exist is no error for remove_all, so the warning appears only when
  // something could not be deleted.
  fs::remove_all(folder, error);
  if (error) Prompts().ShowWarningDlg("Could not delete temporary folder " + folder);
}

bool TVCLZipper::VerifyZip(const std::string& path, const std::vector<std::string>& entryNames) {
  return Verify(path, entryNames) == VerifyResult::Intact;
}

// Runs two passes, passwords and then contents, so that a wrong password is told once and not as
// damage. An empty list counts as Damaged, which makes a backup or restore of no tables fail.
TVCLZipper::VerifyResult TVCLZipper::Verify(const std::string& path, const std::vector<std::string>& entryNames) {
  if (entryNames.empty()) {
    Prompts().ShowMessage("No files to verify!!");
    return VerifyResult::Damaged;
  }
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    Prompts().ShowWarningDlg("ZIP file not found!");
    return VerifyResult::Damaged;
  }
  ZipHandle archive = OpenForReading(path, password_);
  // Every entry's password check first: one of them passes a wrong password
  // by chance (1 in 256), all of them hardly ever.
  for (const std::string& name : entryNames) {
    const zip_int64_t index = LocateEntry(archive.get(), name);
    if (index < 0) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index_encrypted(archive.get(), static_cast<zip_uint64_t>(index), 0, password_.c_str()));
    // Only the wrong-password code ends this pass. Missing entries and other open failures are
    // left to the second pass, which reports them.
    if (!file && zip_error_code_zip(zip_get_error(archive.get())) == ZIP_ER_WRONGPASSWD) {
      Prompts().ShowErrorDlg("The password of the archive " + fs::path(path).filename().string() + " is wrong.");
      return VerifyResult::WrongPassword;
    }
  }
  for (const std::string& name : entryNames) {
    const zip_int64_t index = LocateEntry(archive.get(), name);
    bool intact = index >= 0;
    if (intact && !ReadEntry(archive.get(), index, password_, [](const char*, size_t) { return true; })) {
      Prompts().ShowMessage("Bad CRC for file " + name);
      intact = false;
    }
    if (!intact) {
      Prompts().ShowMessage(name + " not found in ZIP archive");
      return VerifyResult::Damaged;
    }
  }
  return VerifyResult::Intact;
}

bool TVCLZipper::BackupTables(const std::string& folder, const std::string& fileName, const std::string& comment,
                              const std::string& sourceFolder, const std::vector<std::string>& names,
                              const std::vector<std::string>& promptTexts) {
  written_ = 0;
  if (promptTexts.size() != 4) Prompts().ShowMessage("Incorrect prompts data!!");
  std::vector<std::string> texts = promptTexts;
  // Makes texts[0] to texts[3] valid whatever the caller passed; after the message the operation
  // goes on with blanks for the missing texts.
  texts.resize(4);
  const std::vector<std::string> entries = EntryNames(names);
  const std::string path = WithSlash(folder) + fileName;
  const std::string temporary = path + ".tmp";
  bool written = false;
  // Each early return leaves only this lambda, so the clean-up and the closing dialog below still
  // run, also after the user's refusal.
  [&] {
    std::error_code error;
    if (fs::exists(path, error)) {
      const std::string question = "This diskette contains already\r" + texts[1] + "\r" + "\r" + comment + "\r" +
                                   "\r" + "Do you want to overwrite this file?";
      if (Prompts().ConfirmDlg(question) != kDialogYes) {
        Prompts().ShowWarningDlg("User abort, no data copied.");
        return;
      }
    }
    int openError = 0;
    ZipHandle archive(fs::is_directory(WithSlash(folder), error)
                          ? zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError)
                          : nullptr);
    if (!archive) {
      Prompts().ShowErrorDlg(texts[3] + "\r" + "\r" + "Please check that there is a formatted and empty diskette" +
                             "\r" + "in the drive, and retry the operation.");
      return;
    }
    int added = 0;
    for (const std::string& entry : entries) {
      const std::string source = IsPlainName(entry) ? FindSourceFile(sourceFolder, entry) : "";
      if (source.empty()) continue;
      // Only names the source here; the table files are read during zip_close and must stay in
      // place until then.
      zip_source_t* data = zip_source_file(archive.get(), source.c_str(), 0, -1);
      if (!data) continue;
      const zip_int64_t index = zip_file_add(archive.get(), entry.c_str(), data, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // zip_file_add takes ownership of the source only when it succeeds, so after a failure it
        // is freed here.
        zip_source_free(data);
        continue;
      }
      if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0 ||
          zip_file_set_encryption(archive.get(), static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                                  password_.c_str()) != 0)
        continue;
      ++added;
    }
    // One skipped table stops the whole backup: with 5 names and 4 added, zip_close is not called
    // and the pending archive is discarded.
    const bool closed = added == static_cast<int>(entries.size()) && zip_close(archive.get()) == 0;
    if (closed) archive.release();  // zip_close freed it
    if (!closed || !SetRawComment(temporary, ToAnsi(comment))) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      Prompts().ShowErrorDlg("Errors in copying files.\r\rPlease reformat the diskette\ror select another.");
      return;
    }
    // Set before verification, so FilesWritten can be above zero although the backup returns
    // false.
    written_ = added;
    written = true;
  }();
  bool verified = written && VerifyZip(temporary, entries);
  std::error_code error;
  if (verified) {
    // The temporary file lies in the target's own folder, so the rename stays on one file system
    // and replaces the older archive in a single step.
    fs::rename(temporary, path, error);
    verified = !error;
  }
  if (!verified) fs::remove(temporary, error);
  Prompts().ShowInfoDlg(texts[0] + (verified ? " operation successfully completed!" : " operation failed on verification!"));
  return verified;
}

bool TVCLZipper::RestoreTables(const std::string& folder, const std::string& fileName, const std::string& destFolder,
                               const std::vector<std::string>& names, const std::vector<std::string>& promptTexts) {
  extracted_ = 0;
  if (promptTexts.size() != 5) Prompts().ShowMessage("Incorrect prompts data!!");
  std::vector<std::string> texts = promptTexts;
  texts.resize(5);
  const std::vector<std::string> entries = EntryNames(names);
  const std::string path = WithSlash(folder) + fileName;
  bool restored = false;
  bool told = false;  // the one message of a wrong password says it all
  [&] {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
      Prompts().ShowErrorDlg(texts[4] + WithSlash(folder) + "\r\r" + "No restore operation performed!");
      return;
    }
    // Checks all the listed entries before the first table is touched, so a damaged archive
    // changes nothing in the destination.
    const VerifyResult verified = Verify(path, entries);
    if (verified == VerifyResult::WrongPassword) {
      told = true;
      return;
    }
    if (verified != VerifyResult::Intact) {
      Prompts().ShowErrorDlg("The " + texts[0] + " on the diskette is corrupted." + "\r" + "Please use another " +
                             texts[0]);
      return;
    }
    const std::string question = texts[1] + "\r" + "\r" + ArchiveComment(path, password_) + "\r" + "\r" + texts[2];
    if (Prompts().ConfirmDlg(question) != kDialogYes) {
      Prompts().ShowWarningDlg("User abort, no data restored.");
      return;
    }
    ZipHandle archive = OpenForReading(path, password_);
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry = entries[i];
      if (!archive || !IsPlainName(entry)) continue;
      const zip_int64_t index = LocateEntry(archive.get(), entry);
      if (index < 0) continue;
      // Written under the name the engine opens the table by (its name and
      // the table extension), beside it first and then renamed, so a failed
      // entry never leaves a half table file behind.
      const fs::path target = fs::path(destFolder) / (names[i] + kTableExtension);
      const std::string part = target.string() + ".part";
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      // The sink returns the stream's state, so a full disk stops the reading at once.
      const bool read = out && ReadEntry(archive.get(), index, password_, [&](const char* data, size_t size) {
                          out.write(data, static_cast<std::streamsize>(size));
                          return static_cast<bool>(out);
                        });
      // Closing flushes the last bytes and may itself fail, so the stream is tested again after it
      // and before the rename.
      out.close();
      if (read && out && (fs::rename(part, target, error), !error)) {
        ++extracted_;
      } else {
        fs::remove(part, error);
      }
    }
    // Entries are replaced one at a time: if 2 of 3 succeed the result is false, yet those two
    // tables stay restored.
    restored = extracted_ == static_cast<int>(entries.size());
  }();
  if (told) return false;
  Prompts().ShowInfoDlg(texts[0] + (restored ? " operation successfully completed!"
                                             : " operation from ZIP to local disk failed.\r"
                                               "Please try another diskette set!"));
  return restored;
}

}  // namespace vx
