// An INI text file held in memory: what the settings file is read into and
// written back from.
//
// The file is bytes: no transcoding.  It is read whole, lines ending with LF
// or CRLF; a line "[NAME]" (blanks around it ignored) opens a section, a line
// KEY=VALUE belongs to the section above it (blanks around the key ignored,
// the value kept byte for byte).  Sections and keys are matched with ASCII
// case folding; a second section of a name already seen continues the first.
// Every other line (comments, text before the first section, lines without
// "=") is kept in place and written back unchanged, so a rewrite loses
// nothing it cannot read.  Written text ends every line with LF and puts an
// empty line after each section.
//
// Invariants:
//   1. No stored section name, key or value can break the line structure:
//      a value holding CR or LF, a key holding "=", CR or LF or starting
//      with "[" or ";", an empty key, or a section name holding "]", CR or LF
//      is refused with `qrErrInvalidParam` (9986) before anything changes.
//   2. Reading answers the first key of a name in its section.
//   3. SaveToFile never leaves a mix: the file keeps its old content whole or
//      holds the new content complete (written beside it as "<file>.tmp",
//      synced, renamed over it, the folder synced), whatever fails or
//      crashes on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrIniFile {
 public:
  // The largest file read: a settings file is small, and a larger one is
  // refused rather than held in memory.
  static constexpr uint64_t kMaxFileSize = 64ull << 20;

  TqrIniFile() = default;
  // Parses text (see the file comment); never fails.
  void SetText(std::string_view text);
  // The whole content as it would be written.
  std::string GetText() const;
  void Clear();

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The value of the first matching key, else def.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Replaces the first matching key's value, else appends the key to the
  // section (made at the end of the file when missing).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Removes the section with every line in it; nothing when absent.
  void EraseSection(std::string_view section);
  // The keys of a section in file order (each name once).
  std::vector<std::string> ReadSection(std::string_view section) const;
  // The sections in file order.
  std::vector<std::string> Sections() const;

  // Reads the file through the process's file system: true and the content
  // parsed, false when no file has that name (the content is then empty).
  // Any other failure raises the OS error with the file's name; a file over
  // kMaxFileSize raises `qrErrInvalidParam` (9986).
  bool LoadFromFile(const std::string& fileName);
  // Writes the content to the file as invariant 3 says; a failure raises
  // the OS error naming the step and the file, and "<file>.tmp" is removed.
  void SaveToFile(const std::string& fileName) const;

 private:
  struct Line {
    std::string key;    // empty for a line kept as it was
    std::string value;  // the value, or the whole line when key is empty
  };
  struct Section {
    std::string name;
    bool headed = true;  // false for the lines before the first section
    std::vector<Line> lines;
  };

  const Section* Find(std::string_view section) const;
  Section* Find(std::string_view section);
  static const Line* FindKey(const Section& s, std::string_view key);

  std::vector<Section> sections_;
  // Folded section name -> index into sections_.
  std::map<std::string, size_t> index_;
};

// The folded form of an ASCII name (letters in upper case).
std::string qrFoldAsciiName(std::string_view name);

}  // namespace qr
