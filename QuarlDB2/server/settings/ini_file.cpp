// The in-memory INI file and its atomic write.
#include "server/settings/ini_file.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "storage/file_system.h"
#include "storage/path_names.h"
#include <memory>

namespace qr {
namespace {

// Parses INI text into an ordered list of sections and lines, answers and changes entries there,
// and turns the list back into text for saving. SetText fills sections_ and index_, and GetText
// walks sections_ in order. Lookups by section name go through Find, which folds the name and uses
// index_ to get a position, so code that adds or removes a section must keep those positions in
// step. Changes stay in memory until SaveToFile writes them out, while LoadFromFile drops what was
// held before it reads.
std::string_view TrimIniBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool IniHoldsLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

[[noreturn]] void RefuseIniName(std::string_view what, std::string_view name) {
  throw EqrServerException(qrErrInvalidParameter,
                           std::string("An INI ") + std::string(what) + " cannot hold \"" + std::string(name) + "\"");
}

// Refuses names that would read back differently: SetText trims the text between the brackets, so
// "Name " would return as "Name". An empty name passes.
void CheckIniSectionName(std::string_view name) {
  if (name.find(']') != std::string_view::npos || IniHoldsLineBreak(name) || TrimIniBlanks(name) != name)
    RefuseIniName("section name", name);
}

// The empty test comes first because key[0] is read later in the same condition. A key "a=b" with
// value "c" would read back as key "a" with value "b=c", and a leading "[" or ";" would turn the
// entry into a line that no lookup finds.
void CheckIniKey(std::string_view key) {
  if (key.empty() || key.find('=') != std::string_view::npos || IniHoldsLineBreak(key) || key[0] == '[' ||
      key[0] == ';' || TrimIniBlanks(key) != key)
    RefuseIniName("key", key);
}

[[noreturn]] void RaiseIniFileError(std::string_view step, const std::string& fileName, int error) {
  qrRaiseOSError(std::string(step) + " " + fileName, 0, error);
}

}  // namespace

// Only the bytes a to z change, whatever the locale, so other bytes must match exactly and the
// length stays the same. FindKey relies on that equal length.
std::string qrFoldAsciiName(std::string_view name) {
  std::string k(name);
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return k;
}

void TqrIniFile::Clear() {
  sections_.clear();
  index_.clear();
}

void TqrIniFile::SetText(std::string_view text) {
  Clear();
  // A byte-order mark an editor put in front would hide the first section.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    // Carriage returns at a line's end are line-end noise (CRLF, or CR CR LF
    // from a converted file); keeping one would not survive a rewrite.
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = TrimIniBlanks(raw);
    if (line.empty()) continue;
    // Both brackets must be on the trimmed line. "[A" or "[A] x" fails this test and is kept below
    // as plain text in the current section.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name(TrimIniBlanks(line.substr(1, line.size() - 2)));
      // emplace leaves an existing entry alone, so a repeated name yields the first section's
      // position and its spelling is the one kept. current is taken again after push_back, which
      // may have moved the sections.
      auto [it, added] = index_.emplace(qrFoldAsciiName(name), sections_.size());
      if (added) sections_.push_back(Section{name, true, {}});
      current = &sections_[it->second];
      continue;
    }
    if (!current) {
      // Lines before the first section: kept, never looked up.
      sections_.insert(sections_.begin(), Section{"", false, {}});
      for (auto& [key, index] : index_) ++index;
      current = &sections_.front();
    }
    const size_t eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? std::string_view() : TrimIniBlanks(line.substr(0, eq));
    // A line without "=", with nothing before it, or starting with ";" or "[" is stored with an
    // empty key. That empty key is the mark FindKey, ReadSection and GetText use to tell kept text
    // from entries.
    if (eq == std::string_view::npos || key.empty() || line[0] == ';' || line[0] == '[') {
      current->lines.push_back(Line{"", std::string(raw)});
    } else {
      // The value keeps its bytes: only the key's surrounding blanks go.
      const size_t rawEq = raw.find('=');
      current->lines.push_back(Line{std::string(key), std::string(raw.substr(rawEq + 1))});
    }
  }
}

std::string TqrIniFile::GetText() const {
  std::string out;
  for (const Section& s : sections_) {
    if (s.headed) out += "[" + s.name + "]\n";
    for (const Line& l : s.lines) {
      if (l.key.empty())
        out += l.value;
      else
        out += l.key + "=" + l.value;
      out += '\n';
    }
    // SetText skips blank lines, so this separator does not pile up over repeated loads and saves.
    out += '\n';
  }
  return out;
}

const TqrIniFile::Section* TqrIniFile::Find(std::string_view section) const {
  auto it = index_.find(qrFoldAsciiName(section));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

TqrIniFile::Section* TqrIniFile::Find(std::string_view section) {
  // The const overload does the lookup. Casting the result back is valid because this overload
  // runs on a non-const object. The pointer is good only until sections_ next grows or shrinks.
  return const_cast<Section*>(static_cast<const TqrIniFile*>(this)->Find(section));
}

const TqrIniFile::Line* TqrIniFile::FindKey(const Section& s, std::string_view key) {
  // Folding keeps the length, so comparing sizes first spares the two folded copies for keys that
  // cannot match. The scan runs in file order, which makes the first of several equal keys win.
  for (const Line& l : s.lines)
    if (!l.key.empty() && l.key.size() == key.size() && qrFoldAsciiName(l.key) == qrFoldAsciiName(key)) return &l;
  return nullptr;
}

bool TqrIniFile::SectionExists(std::string_view section) const { return Find(section) != nullptr; }

bool TqrIniFile::ValueExists(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  return s && FindKey(*s, key);
}

std::string TqrIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const Section* s = Find(section);
  const Line* l = s ? FindKey(*s, key) : nullptr;
  return l ? l->value : std::string(def);
}

void TqrIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // All checks run before the lookup, so a refused call does not leave a new empty section behind.
  CheckIniSectionName(section);
  CheckIniKey(key);
  if (IniHoldsLineBreak(value))
    throw EqrServerException(qrErrInvalidParameter,
                             "The value of the INI key \"" + std::string(key) + "\" cannot hold a line break");
  Section* s = Find(section);
  if (!s) {
    // The position is taken before push_back, when size() is exactly the index the new section
    // will get.
    index_.emplace(qrFoldAsciiName(section), sections_.size());
    sections_.push_back(Section{std::string(section), true, {}});
    s = &sections_.back();
  }
  if (Line* l = const_cast<Line*>(FindKey(*s, key))) {
    l->value = value;
    return;
  }
  s->lines.push_back(Line{std::string(key), std::string(value)});
}

void TqrIniFile::EraseSection(std::string_view section) {
  auto it = index_.find(qrFoldAsciiName(section));
  if (it == index_.end()) return;
  // The position is copied out before the index entry is erased, since the loop below still needs
  // it. Removing position 1 of 0, 1, 2 turns the entry for 2 into 1 and leaves 0 as it is.
  const size_t gone = it->second;
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(gone));
  index_.erase(it);
  for (auto& [key, index] : index_)
    if (index > gone) --index;
}

std::vector<std::string> TqrIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  const Section* s = Find(section);
  if (!s) return keys;
  for (const Line& l : s->lines)
    if (!l.key.empty() && FindKey(*s, l.key) == &l) keys.push_back(l.key);
  return keys;
}

std::vector<std::string> TqrIniFile::Sections() const {
  std::vector<std::string> names;
  for (const Section& s : sections_)
    if (s.headed) names.push_back(s.name);
  return names;
}

bool TqrIniFile::LoadFromFile(const std::string& fileName) {
  // Clearing first means that a failed load leaves the object empty, not holding the earlier
  // content.
  Clear();
  const std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 3;
  std::unique_ptr<FileHandle> h;
  if (int e = fs->Open(fileName, mode, &h)) {
    if (e == ENOENT) return false;
    RaiseIniFileError("open", fileName, e);
  }
  uint64_t size = 0;
  if (int e = h->GetSize(&size)) RaiseIniFileError("size", fileName, e);
  // Checked before the buffer is allocated, so the size the file reports cannot ask for more than
  // the limit.
  if (size > kMaxFileSize)
    throw EqrServerException(qrErrInvalidParameter,
                             "The settings file " + fileName + " is larger than " + std::to_string(kMaxFileSize) +
                                 " bytes");
  std::string text(static_cast<size_t>(size), '\0');
  const FileIoResult r = h->ReadAt(text.data(), text.size(), 0);
  if (r.error) RaiseIniFileError("read", fileName, r.error);
  // The buffer was zero-filled to the reported size; cutting it to the bytes read keeps that
  // filler out of the parser.
  text.resize(r.bytes);
  (void)h->Close();
  SetText(text);
  return true;
}

void TqrIniFile::SaveToFile(const std::string& fileName) const {
  const std::string text = GetText();
  const std::string temporary = fileName + ".tmp";
  const std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  // The handle lives inside the try block, so it is destroyed before the handler removes the
  // temporary file.
  try {
    FileOpenMode mode;
    mode.access = 1;
    mode.share = 0;
    mode.create = true;
    std::unique_ptr<FileHandle> h;
    if (int e = fs->Open(temporary, mode, &h)) RaiseIniFileError("create", temporary, e);
    const FileIoResult w = h->WriteAt(text.data(), text.size(), 0);
    // A short write that reports no error is raised as EIO; otherwise a truncated file could be
    // renamed over the good one.
    if (w.error || w.bytes != text.size()) RaiseIniFileError("write", temporary, w.error ? w.error : EIO);
    // The data is synced before the rename. In the other order a crash could leave the real name
    // on content that never reached the disk.
    if (int e = h->Sync()) RaiseIniFileError("sync", temporary, e);
    if (int e = h->Close()) RaiseIniFileError("close", temporary, e);
    // Replace syncs the folder, which makes the new name durable.  When only
    // that sync fails the name already is the new file; the caller still
    // hears of the failure.
    if (int e = fs->Replace(temporary, fileName)) RaiseIniFileError("replace", fileName, e);
  } catch (...) {
    // The temporary name is this writer's own (made with create): whatever
    // of it is left goes, also after a create that failed only in its
    // folder sync.
    (void)fs->Remove(temporary);
    // The result of Remove is ignored so that the caller gets the first failure, not one from the
    // tidying up.
    throw;
  }
}

}  // namespace qr
