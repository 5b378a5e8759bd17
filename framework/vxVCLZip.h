// The backup archive: a company's table files zipped into one
// password-protected archive, verified after writing, and unzipped again.
//
// Entries are the table names + ".QR1", flat, deflated at level 9 and each
// encrypted (traditional ZIP encryption) with the archive password, a
// 16-character constant of the program, so one installation restores what
// another wrote; the comment is stored in code page 1252.  An archive is
// written beside its final name ("NAME.tmp"), verified and only then renamed
// over it, so a failed backup leaves an older archive as it was.  A restore
// writes only the listed names, flat, into its destination, each as
// "<name>.qr1" (the name the engine opens), whatever case the archive gives
// the entry.  A wrong password is told in one message.
//
// Every outcome is told through the process's dialogs (vx::Prompts()).
#pragma once

#include <string>
#include <vector>

namespace vx {

class TVCLZipper {
 public:
  TVCLZipper();
  // Tests only: another password than the program's.
  explicit TVCLZipper(std::string password) : password_(std::move(password)) {}

  // A folder chosen through the folder dialog; it then ends with "/".
  bool VCLZipCheckPath(const std::string& caption, std::string& folder);
  // Removes the staging folder and all it holds.
  void DeleteZipFolder(const std::string& folder);
  // True when every entry name is in the archive (ignoring ASCII case) and
  // reads back whole with its CRC.
  bool VerifyZip(const std::string& path, const std::vector<std::string>& entryNames);
  // Zips SOURCE/<name>.QR1 (found ignoring ASCII case) for every table name
  // into FOLDER/FILE and verifies it.  Prompt texts: the operation's name,
  // the text after "This diskette contains already\r", the progress caption,
  // the first line of the no-disk message.
  bool BackupTables(const std::string& folder, const std::string& fileName, const std::string& comment,
                    const std::string& sourceFolder, const std::vector<std::string>& names,
                    const std::vector<std::string>& prompts);
  // Unzips the tables' entries of FOLDER/FILE into DEST.  Prompt texts: the
  // operation's name, the texts before and after the archive's comment in the
  // question, the progress caption, the start of the no-archive message.
  bool RestoreTables(const std::string& folder, const std::string& fileName, const std::string& destFolder,
                     const std::vector<std::string>& names, const std::vector<std::string>& prompts);

  // What the last backup wrote and the last restore extracted.
  int FilesWritten() const { return written_; }
  int FilesExtracted() const { return extracted_; }

 private:
  enum class VerifyResult { Intact, Damaged, WrongPassword };
  VerifyResult Verify(const std::string& path, const std::vector<std::string>& entryNames);

  std::string password_;
  int written_ = 0;
  int extracted_ = 0;
};

}  // namespace vx
