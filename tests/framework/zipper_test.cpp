/*
 * Drives the ZIP backup of table files from staging to restore, on real archives in a temporary
 * folder. Stage writes the table files, BackupTables packs them into one encrypted archive, and
 * RestoreTables or VerifyZip read it back; libzip is also used directly, to inspect an archive and
 * to build a hostile-looking one by hand. RecordingPrompts stands in for the user: it supplies the
 * queued answers and records the dialogs, whose exact order and text the tests compare. The
 * failure cases also check the disk, since a refused operation must leave the old archive and the
 * destination as they were.
 */
#include "framework/vxVCLZip.h"
#include "tests/framework/framework_test_support.h"
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <zip.h>
#include <gtest/gtest.h>

namespace {

using framework_test::RecordingPrompts;
using framework_test::TempFolder;

const std::vector<std::string> kBackupPrompts = {"Backup", "une copie de cette base de données!",
                                                 "En copiant la base de données.", "Aucun backup a été pris!"};
// Position decides the use: the second text stands before the archive comment in the question, the
// third after it, and the fifth opens the error for a missing archive.
const std::vector<std::string> kRestorePrompts = {"Backup", "Ce backup trouvé:",
                                                  "Voulez-vous remplacer les donnés courant avec ce backup?",
                                                  "En restaurant la base de données",
                                                  "Aucun backup valid trouvé sur la disquette!"};
// Names without extension: the staged and restored files add .qr1, the archive entries .QR1.
const std::vector<std::string> kTables = {"KXQS024W", "KXQS024P", "KXQS024R", "KXQS024B"};
// The é matters: it is stored as one code page 1252 byte and must come back in the restore
// question as UTF-8.
const std::string kComment = "Copié par l'utilisateur ADMIN le 02/04/2024 10:00:00";

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which still differs from the staged
  // contents of 5000 bytes or more.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // bytes are there for the next reader.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Four table files, as the backup controller stages them (lower-case extension).
void Stage(const TempFolder& folder) {
  std::filesystem::create_directories(folder / "stage");
  // Length and letter differ per table, from 5000 times 'a' to 5300 times 'd', so contents
  // restored under the wrong name would not compare equal.
  for (size_t i = 0; i < kTables.size(); ++i)
    WriteAll(folder / ("stage/" + kTables[i] + ".qr1"), std::string(5000 + 100 * i, static_cast<char>('a' + i)));
}

TEST(Zipper, BackupVerifyRestoreRoundTrip) {
  TempFolder dir("zipper-roundtrip");
  Stage(dir);
  RecordingPrompts prompts;
  vx::TVCLZipper zipper;
  ASSERT_TRUE(zipper.BackupTables(dir.Path(), "KXQS024!.ZIP", kComment, dir / "stage", kTables, kBackupPrompts));
  EXPECT_EQ(4, zipper.FilesWritten());
  EXPECT_EQ(std::vector<std::string>{"info: Backup operation successfully completed!"}, prompts.shown);
  EXPECT_EQ(std::vector<std::string>{"1000Hz/100ms"}, prompts.tones);  // the tone before the dialog
  EXPECT_FALSE(std::filesystem::exists(dir / "KXQS024!.ZIP.tmp"));

  // Every entry is encrypted: without the password nothing reads.
  int error = 0;
  // libzip opens the archive directly and gets no password, so these checks do not depend on the
  // zipper's own reading code.
  zip_t* raw = zip_open((dir / "KXQS024!.ZIP").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(nullptr, raw);
  EXPECT_EQ(4, zip_get_num_entries(raw, 0));
  zip_stat_t stat;
  ASSERT_EQ(0, zip_stat_index(raw, 0, 0, &stat));
  // The entry name is in upper case although the staged file ends in .qr1; index 0 is the first
  // name of kTables.
  EXPECT_EQ("KXQS024W.QR1", std::string(stat.name));
  EXPECT_EQ(ZIP_EM_TRAD_PKWARE, stat.encryption_method);
  EXPECT_EQ(ZIP_CM_DEFLATE, stat.comp_method);
  EXPECT_EQ(nullptr, zip_fopen_index(raw, 0, 0));
  int length = 0;
  // The raw flag returns the stored bytes; without it libzip would convert the comment to UTF-8
  // and hide the encoding under test.
  const char* comment = zip_get_archive_comment(raw, &length, ZIP_FL_ENC_RAW);
  ASSERT_NE(nullptr, comment);
  EXPECT_EQ("Copi\xE9 par l'utilisateur ADMIN le 02/04/2024 10:00:00", std::string(comment, length));  // code page 1252
  // Closes the archive without writing anything back to it.
  zip_discard(raw);

  prompts.shown.clear();
  // One answer is enough: the restore asks a single question, and its closing message takes none.
  prompts.answers = {true};
  std::filesystem::create_directories(dir / "out");
  ASSERT_TRUE(zipper.RestoreTables(dir.Path(), "KXQS024!.ZIP", dir / "out", kTables, kRestorePrompts));
  EXPECT_EQ(4, zipper.FilesExtracted());
  EXPECT_EQ((std::vector<std::string>{"confirm: Ce backup trouvé:\r\r" + kComment +
                                          "\r\rVoulez-vous remplacer les donnés courant avec ce backup?",
                                      "info: Backup operation successfully completed!"}),
            prompts.shown);
  // Each table comes back under the name the engine opens, not the entry's.
  for (const std::string& t : kTables) EXPECT_EQ(ReadAll(dir / ("stage/" + t + ".qr1")), ReadAll(dir / ("out/" + t + ".qr1")));
  EXPECT_FALSE(std::filesystem::exists(dir / ("out/" + kTables[0] + ".QR1")));
}

TEST(Zipper, OverwriteRefusedOrFailedKeepsTheOldArchive) {
  TempFolder dir("zipper-overwrite");
  Stage(dir);
  RecordingPrompts prompts;
  vx::TVCLZipper zipper;
  ASSERT_TRUE(zipper.BackupTables(dir.Path(), "A.ZIP", kComment, dir / "stage", kTables, kBackupPrompts));
  const std::string before = ReadAll(dir / "A.ZIP");
  prompts.shown.clear();
  // No answer is queued, and the overwrite question then counts as refused.
  EXPECT_FALSE(zipper.BackupTables(dir.Path(), "A.ZIP", kComment, dir / "stage", kTables, kBackupPrompts));
  EXPECT_EQ((std::vector<std::string>{"confirm: This diskette contains already\rune copie de cette base de "
                                      "données!\r\r" + kComment + "\r\rDo you want to overwrite this file?",
                                      "warning: User abort, no data copied.",
                                      "info: Backup operation failed on verification!"}),
            prompts.shown);
  EXPECT_EQ(before, ReadAll(dir / "A.ZIP"));

  // Yes, but a table file is missing: the old archive stays, no temporary file.
  std::filesystem::remove(dir / "stage/KXQS024R.qr1");
  prompts.shown.clear();
  prompts.answers = {true};
  EXPECT_FALSE(zipper.BackupTables(dir.Path(), "A.ZIP", kComment, dir / "stage", kTables, kBackupPrompts));
  // The overwrite question is entry 0, so the copy error is entry 1.
  EXPECT_EQ("error: Errors in copying files.\r\rPlease reformat the diskette\ror select another.", prompts.shown.at(1));
  EXPECT_EQ(before, ReadAll(dir / "A.ZIP"));
  EXPECT_FALSE(std::filesystem::exists(dir / "A.ZIP.tmp"));

  // No folder to write to: the no-disk message.
  prompts.shown.clear();
  // KXQS024W is still staged, which leaves the missing folder as the cause of the failure. No
  // archive exists there, so no overwrite question comes first.
  EXPECT_FALSE(zipper.BackupTables(dir / "missing", "A.ZIP", kComment, dir / "stage", {"KXQS024W"}, kBackupPrompts));
  EXPECT_EQ("error: Aucun backup a été pris!\r\rPlease check that there is a formatted and empty diskette\rin the "
            "drive, and retry the operation.",
            prompts.shown.at(0));
}

TEST(Zipper, VerificationFailures) {
  TempFolder dir("zipper-verify");
  Stage(dir);
  RecordingPrompts prompts;
  vx::TVCLZipper zipper;
  ASSERT_TRUE(zipper.BackupTables(dir.Path(), "A.ZIP", kComment, dir / "stage", kTables, kBackupPrompts));
  prompts.shown.clear();
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> names;
    // Null selects the zipper's default password, the one the archive was written with.
    const char* password;
    std::vector<std::string> shown;
  } cases[] = {
      {"missing entry", dir / "A.ZIP", {"KXQS024W.QR1", "KXQS024X.QR1"}, nullptr,
       {"message: KXQS024X.QR1 not found in ZIP archive"}},
      {"wrong password", dir / "A.ZIP", {"KXQS024W.QR1", "KXQS024P.QR1", "KXQS024R.QR1", "KXQS024B.QR1"},
       "wrong password!", {"error: The password of the archive A.ZIP is wrong."}},
      {"no archive", dir / "none.ZIP", {"KXQS024W.QR1"}, nullptr, {"warning: ZIP file not found!"}},
      {"no names", dir / "A.ZIP", {}, nullptr, {"message: No files to verify!!"}},
  };
  for (Case& c : cases) {
    prompts.shown.clear();
    vx::TVCLZipper verifier = c.password ? vx::TVCLZipper(c.password) : vx::TVCLZipper();
    EXPECT_FALSE(verifier.VerifyZip(c.path, c.names)) << c.what;
    EXPECT_EQ(c.shown, prompts.shown) << c.what;
  }
  // The archive's case of an entry name never decides.
  prompts.shown.clear();
  EXPECT_TRUE(zipper.VerifyZip(dir / "A.ZIP", {"kxqs024w.qr1"}));
  EXPECT_EQ(std::vector<std::string>{}, prompts.shown);
  // A restore with a wrong password says so once, and writes nothing.
  std::filesystem::create_directories(dir / "wrong");
  prompts.shown.clear();
  prompts.answers = {true};
  // The queued yes is not used: the password error is the sole dialog, so the password is checked
  // before the question is put.
  EXPECT_FALSE(vx::TVCLZipper("wrong password!").RestoreTables(dir.Path(), "A.ZIP", dir / "wrong", kTables, kRestorePrompts));
  EXPECT_EQ(std::vector<std::string>{"error: The password of the archive A.ZIP is wrong."}, prompts.shown);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "wrong"));
  // A flipped byte in the compressed data of every entry: each read fails.
  std::string bytes = ReadAll(dir / "A.ZIP");
  // Guarantees that the loop below changes something: its first step needs 60 + 120 = 180 bytes or
  // more.
  ASSERT_GT(bytes.size(), 200u);
  // XOR with a nonzero value changes each byte it touches. The last 120 bytes stay intact; they
  // hold the end record, 22 bytes plus the 52-byte comment, by which a ZIP reader finds the
  // directory.
  for (size_t at = 60; at + 120 < bytes.size(); at += 41) bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  WriteAll(dir / "B.ZIP", bytes);
  prompts.shown.clear();
  EXPECT_FALSE(zipper.VerifyZip(dir / "B.ZIP", {"KXQS024W.QR1"}));
  EXPECT_EQ("message: KXQS024W.QR1 not found in ZIP archive", prompts.shown.back());
  // A restore from it is refused before anything is written.
  prompts.shown.clear();
  std::filesystem::create_directories(dir / "out");
  EXPECT_FALSE(zipper.RestoreTables(dir.Path(), "B.ZIP", dir / "out", {"KXQS024W"}, kRestorePrompts));
  // One more dialog closes the failed restore, so the corruption error is the last but one.
  EXPECT_EQ("error: The Backup on the diskette is corrupted.\rPlease use another Backup", prompts.shown.at(prompts.shown.size() - 2));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

// An archive made elsewhere with entries that climb out of the destination.
TEST(Zipper, RestoreWritesOnlyTheListedNamesFlat) {
  TempFolder dir("zipper-names");
  // Must match the password of a default-constructed zipper, which opens these entries below.
  const std::string password = "Qr1-Wren#Pay2k9!";
  int error = 0;
  zip_t* archive = zip_open((dir / "E.ZIP").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(nullptr, archive);
  for (const char* name : {"../evil.QR1", "sub/T.QR1", "T.QR1"}) {
    // Static because libzip does not copy the buffer: it reads it at zip_close, after the loop
    // body has ended. The 0 passed to zip_source_buffer tells it not to free the data, and the - 1
    // leaves out the terminating zero.
    static const char kData[] = "table bytes";
    zip_source_t* source = zip_source_buffer(archive, kData, sizeof kData - 1, 0);
    const zip_int64_t index = zip_file_add(archive, name, source, 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(0, zip_file_set_encryption(archive, index, ZIP_EM_TRAD_PKWARE, password.c_str()));
  }
  // The file is written here, not by the calls above, so this must come before the restore.
  ASSERT_EQ(0, zip_close(archive));
  std::filesystem::create_directories(dir / "out");
  RecordingPrompts prompts;
  prompts.answers = {true};
  vx::TVCLZipper zipper;
  EXPECT_TRUE(zipper.RestoreTables(dir.Path(), "E.ZIP", dir / "out", {"T"}, kRestorePrompts));
  EXPECT_EQ("table bytes", ReadAll(dir / "out/T.qr1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.QR1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out/sub"));
  prompts.answers = {true};
  prompts.shown.clear();
  // This name does match an entry of the archive, so the refusal comes from its path and not from
  // a missing entry.
  EXPECT_FALSE(zipper.RestoreTables(dir.Path(), "E.ZIP", dir / "out", {"../evil"}, kRestorePrompts));
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.QR1"));
}

TEST(Zipper, PromptCountsMissingArchiveAndFolders) {
  TempFolder dir("zipper-misc");
  Stage(dir);
  RecordingPrompts prompts;
  vx::TVCLZipper zipper;
  // A wrong number of prompts is reported but does not stop the backup: one text instead of four
  // still returns true.
  EXPECT_TRUE(zipper.BackupTables(dir.Path(), "A.ZIP", "c", dir / "stage", {"KXQS024W"}, {"Backup"}));
  EXPECT_EQ("message: Incorrect prompts data!!", prompts.shown.at(0));
  prompts.shown.clear();
  EXPECT_FALSE(zipper.RestoreTables(dir.Path(), "none.ZIP", dir / "out", {"KXQS024W"}, kRestorePrompts));
  EXPECT_EQ("error: Aucun backup valid trouvé sur la disquette!" + dir.Path() + "/\r\rNo restore operation performed!",
            prompts.shown.at(0));
  EXPECT_EQ("info: Backup operation from ZIP to local disk failed.\rPlease try another diskette set!", prompts.shown.at(1));

  std::string folder = "/x";
  // With no folder answer set the call returns false and leaves the variable untouched; an
  // accepted folder comes back with a slash appended.
  EXPECT_FALSE(zipper.VCLZipCheckPath("Lecteur", folder));
  EXPECT_EQ("/x", folder);
  prompts.folderAnswer = dir.Path();
  EXPECT_TRUE(zipper.VCLZipCheckPath("Lecteur", folder));
  EXPECT_EQ(dir.Path() + "/", folder);

  // The nested folder makes the removal recursive; deleting an empty folder alone would not do.
  std::filesystem::create_directories(dir / "staging/a");
  zipper.DeleteZipFolder(dir / "staging");
  EXPECT_FALSE(std::filesystem::exists(dir / "staging"));
}

}  // namespace
