// Table files from the shell: file-create, file-dump and file-passwd over the
// "QR!2" header; recover, file-commit-test and file-digest to try the
// journalled commit and its recovery, also across a real process crash
// (QR_CRASH_AT).  Recovery and the journalled commit hold the folder lock.
#include "foundation/little_endian.h"
#include "qrtool.h"
#include "storage/file_system.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/qrsrFileHandling.h"
#include "storage/table_folder.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// The header formats, encryption engines and journal classes, for one command.
struct StorageClasses : qr::EngineStartup {
  // Starts the storage subsystem for the lifetime of the object. A command declares it ahead of
  // its file, lock and journal objects, so that these are destroyed first.
  StorageClasses() : EngineStartup(qr::Subsystem::Storage) {}
};

std::string AbsolutePath(const std::string& path) {
  // The path is cleaned up as text only: in /data, "db/../t.qrt" becomes /data/t.qrt even if db
  // does not exist, and links are not resolved.
  return std::filesystem::absolute(path).lexically_normal().string();
}

// Options after the positional arguments: "--name value" pairs.
struct NamedOptions {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string* Find(const std::string& name) const {
    // The result points into pairs, so it holds only until another pair is added. The commands
    // call this after ParseOptions has finished. A null result means the option was not given.
    for (const auto& p : pairs)
      if (p.first == name) return &p.second;
    return nullptr;
  }
};

// Splits args into `positional` leading words and known options; answers
// false (after the usage message) on anything else.
bool ParseOptions(const char* command, const Args& a, size_t positional, const std::vector<std::string>& known,
                  NamedOptions& out, int& status) {
  // The size is tested first so that the subtraction cannot wrap. With one positional word, five
  // arguments leave two pairs, while four leave an odd three and get the usage message.
  if (a.size() < positional || (a.size() - positional) % 2 != 0) {
    status = Usage(command);
    return false;
  }
  for (size_t i = positional; i < a.size(); i += 2) {
    // Only the words in name position are compared with the known names, so a value may itself
    // look like an option: in "--password --size-code" the second word is the pass phrase.
    if (std::find(known.begin(), known.end(), a[i]) == known.end() || out.Find(a[i])) {
      status = BadArgument(command, "unknown or repeated option " + Quoted(a[i]));
      return false;
    }
    // a[i + 1] exists because the number of words after the positional ones is even.
    out.pairs.emplace_back(a[i], a[i + 1]);
  }
  return true;
}

// An existing table file, opened with its header factory and (with a pass
// phrase, or the default one) its encryption engine; header holds block 0.
qr::qrOwned<qr::TqrBaseFile> OpenTableFile(const std::string& path, bool forWrite, const std::string* password,
                                       std::vector<uint8_t>& header) {
  CheckTablePath(path, true);
  qr::qrOwned<qr::TqrBaseFile> file(qr::qrCreateFileObject(true, AbsolutePath(path), nullptr));
  file->Open(forWrite ? 2 : 0, forWrite ? 0 : 2, false, false);
  // The block size is not known until the header has been read. This first read therefore takes
  // 4096 bytes, the smallest block size, and the size code in byte 16 decides how much the second
  // read needs.
  header.assign(4096, 0);
  file->ReadAtExact(4096, header.data(), 0);
  // The code must be checked before qrBlockSize uses it. With a code out of range the factory call
  // is there for its exception, which ends the function.
  if (header[16] > qr::qrMaxBlockSizeCode) {
    file->HeaderFactory.reset(qr::CreateHeaderFactory(0, header.data(), file.get()));  // raises `qrErrCannotOpenFile` (9992)
  }
  // The header fills one whole block, so size code 1 makes this 8192 bytes. The block is then read
  // again from offset 0.
  header.resize(qr::qrBlockSize(header[16]));
  file->ReadAtExact(static_cast<uint32_t>(header.size()), header.data(), 0);
  file->HeaderFactory.reset(qr::CreateHeaderFactory(0, header.data(), file.get()));
  // Tested once the header factory exists, because creating the engine needs its
  // GetEncryptionSection. A file without an engine name gets no engine, even if a pass phrase was
  // given.
  if (!file->EncryptionEngineName.empty()) {
    qr::TqrPassPhrases keys;
    // Without a pass phrase the list stays empty, which stands for the default one.
    if (password) keys.push_back(*password);
    file->EncryptionEngine.reset(qr::CreateEncryptionEngine(file->EncryptionEngineName, &keys, 0, false,
                                                            file->HeaderFactory->GetEncryptionSection(header.data())));
  }
  return file;
}

// Reads a length byte and the characters after it. The cap of 31 keeps the name inside its 32-byte
// slot: for the slot at byte 40, a stored length of 200 reads bytes 41 to 71 and no further.
std::string ShortName(const uint8_t* at) { return std::string(reinterpret_cast<const char*>(at + 1), std::min<uint8_t>(at[0], 31)); }

int FileCreate(const Args& a) {
  NamedOptions o;
  int status = 0;
  // With no arguments ParseOptions is not called and status is still 0, so the usage message has
  // to be chosen separately.
  if (a.empty() || !ParseOptions("file-create", a, 1, {"--size-code", "--password"}, o, status)) return a.empty() ? Usage("file-create") : status;
  long long sizeCode = 0;
  if (const std::string* s = o.Find("--size-code"))
    if (!ParseIntIn(*s, 0, qr::qrMaxBlockSizeCode, sizeCode))
      return BadArgument("file-create", "size code " + Quoted(*s) + " is not 0..4");
  StorageClasses classes;
  CheckTablePath(a[0], false);
  const std::string path = AbsolutePath(a[0]);
  qr::FileStatus st;
  // Anything that exists under this path is refused, not only table files.
  if (qr::qrGetFileSystem()->Stat(path, &st) == 0) return Failure(Escape(a[0]), "exists already");
  qr::qrOwned<qr::TqrBaseFile> file(qr::qrCreateFileObject(true, path, nullptr));
  // Set before GetBlockSize is first called, since the header buffer and the block sizes below
  // follow from it.
  file->BlockSizeCode = static_cast<uint8_t>(sizeCode);
  const std::string* password = o.Find("--password");
  if (password) file->EncryptionEngineName = qr::TqrBlowfishRC4EncryptionEngine::kEngineName;
  qr::CheckHeaderFormat(qr::qrHeaderSignature2, true);
  std::vector<uint8_t> header(file->GetBlockSize());
  file->HeaderFactory.reset(qr::CreateHeaderFactory(qr::qrHeaderSignature2, header.data(), file.get()));
  if (password) {
    qr::TqrPassPhrases keys{*password};
    // The engine is created with true here, where OpenTableFile passes false, and it gets the
    // encryption section inside header. The header is therefore written to the file only
    // afterwards.
    file->EncryptionEngine.reset(qr::CreateEncryptionEngine(file->EncryptionEngineName, &keys, 0, true,
                                                            file->HeaderFactory->GetEncryptionSection(header.data())));
  }
  // Header and engine are complete in memory before the file is opened, so a failure in those
  // steps comes earlier than any write.
  file->Open(2, 0, true, false);
  file->WriteAtExact(static_cast<uint32_t>(header.size()), header.data(), 0);
  // Pending writes are carried out before Close, and the created= line is printed only after both.
  file->WritePending(true);
  file->Close();
  std::printf("created=%s block_size=%u usable=%u\n", Escape(a[0]).c_str(), file->GetBlockSize(), file->UsableBlockSize);
  return 0;
}

int FileDump(const Args& a) {
  NamedOptions o;
  int status = 0;
  if (a.empty() || !ParseOptions("file-dump", a, 1, {"--block", "--password"}, o, status)) return a.empty() ? Usage("file-dump") : status;
  // -1 means that no block was asked for. It cannot be entered, because the accepted range starts
  // at 0.
  long long block = -1;
  if (const std::string* s = o.Find("--block"))
    if (!ParseIntIn(*s, 0, 0xFFFFFFFELL, block)) return BadArgument("file-dump", "block " + Quoted(*s) + " is not a block number");
  StorageClasses classes;
  std::vector<uint8_t> h;
  qr::qrOwned<qr::TqrBaseFile> file = OpenTableFile(a[0], false, o.Find("--password"), h);
  const uint8_t* p = h.data();
  if (block >= 0) {
    // The count in the header includes the header block itself, so a count of 9 allows blocks 0 to
    // 8.
    if (block >= qr::qrGetLE32(p + 32)) return Failure(Escape(a[0]), "has no block " + std::to_string(block));
    std::vector<uint8_t> image(file->GetBlockSize());
    // ReadBlock gives the decrypted content, unlike ReadAtExact. The number is widened to 64 bits
    // before the shift so that high blocks do not overflow: block 3 of 4096-byte blocks starts at
    // 12288.
    file->ReadBlock(static_cast<uint32_t>(image.size()), image.data(), uint64_t(block) << file->GetBlockShift());
    // Rows hold 32 bytes. Block sizes are multiples of 32, so the inner loop stays inside the
    // image.
    for (size_t i = 0; i < image.size(); i += 32) {
      std::printf("%06zx:", i);
      for (size_t k = i; k < i + 32; ++k) std::printf(" %02x", image[k]);
      std::printf("\n");
    }
    return 0;
  }
  // The signature decides how the header is read: the words at 24 and 28 get different names, and
  // the encryption section size and the section list are printed only for the second signature.
  const bool v2 = qr::qrGetLE32(p) == qr::qrHeaderSignature2;
  std::printf("signature=%s\n", Escape(qr::qrSignatureText(qr::qrGetLE32(p))).c_str());
  std::printf("transaction=%llu\n", static_cast<unsigned long long>(qr::qrGetLE64(p + 8)));
  std::printf("block_size_code=%u\n", p[16]);
  if (v2) std::printf("encryption_section_size=%u\n", qr::qrGetLE16(p + 17));
  std::printf("usable_size=%u\n", qr::qrGetLE32(p + 20));
  // Shown as a signed number, so 0xFFFFFFFF prints as -1.
  std::printf("%s=%d\n", v2 ? "first_free_map" : "first_free", static_cast<int32_t>(qr::qrGetLE32(p + 24)));
  std::printf("%s=%u\n", v2 ? "cached_free" : "free_count", qr::qrGetLE32(p + 28));
  std::printf("block_count=%u\n", qr::qrGetLE32(p + 32));
  std::printf("engine_version=%u\n", qr::qrGetLE32(p + 36));
  std::printf("encryption_engine=%s\n", Escape(ShortName(p + 40)).c_str());
  std::printf("stream_engine=%s\n", Escape(ShortName(p + 72)).c_str());
  if (!v2) return 0;
  const uint32_t top = qr::qrGetLE16(p + 256);
  std::printf("section_top=%u\n", top);
  // Section entries start at byte 258: a length byte, the name, then a 16-bit offset. The sections
  // themselves are stacked downwards from the top, each ending where the one before it begins.
  // With top 4000 and offsets 3900 and 3850, the sizes are 100 and 50. The start value is capped
  // at the header size, so a larger stored top cannot lead outside the buffer.
  uint32_t boundary = std::min<uint32_t>(top, static_cast<uint32_t>(h.size())), pos = 258;
  // A zero length byte ends the list, and so does an entry that would not fit below the boundary:
  // a five-letter name takes 8 bytes, so at 258 it needs a boundary of at least 266. pos is tested
  // before p[pos] is read.
  while (pos < boundary && p[pos] != 0 && pos + p[pos] + 3 <= boundary) {
    const uint32_t len = p[pos];
    const uint32_t off = qr::qrGetLE16(p + pos + 1 + len);
    // An offset above the boundary would make the unsigned size wrap, so the listing stops there.
    // An equal offset is accepted as an empty section.
    if (off > boundary) break;
    std::printf("section=%s offset=%u size=%u\n",
                Escape(std::string(reinterpret_cast<const char*>(p + pos + 1), len)).c_str(), off, boundary - off);
    boundary = off;
    pos += len + 3;
  }
  return 0;
}

int FilePasswd(const Args& a) {
  NamedOptions o;
  int status = 0;
  // Five words are the path and two pairs. As ParseOptions refuses unknown and repeated names,
  // both options are then present, in either order.
  if (a.size() != 5) return Usage("file-passwd");
  if (!ParseOptions("file-passwd", a, 1, {"--old", "--new"}, o, status)) return status;
  if (!o.Find("--old") || !o.Find("--new")) return Usage("file-passwd");
  StorageClasses classes;
  std::vector<uint8_t> h;
  qr::qrOwned<qr::TqrBaseFile> file = OpenTableFile(a[0], true, o.Find("--old"), h);
  // OpenTableFile makes no engine for a file that is not encrypted and leaves the pass phrase
  // unused, so such a file is refused here before anything is written.
  if (!file->EncryptionEngine) return Failure(Escape(a[0]), "is not encrypted");
  // ChangeKey works on the encryption section inside h, and only this header block is written
  // back. The data blocks stay as they are on disk.
  file->EncryptionEngine->ChangeKey(file->HeaderFactory->GetEncryptionSection(h.data()), *o.Find("--new"));
  file->WriteAtExact(static_cast<uint32_t>(h.size()), h.data(), 0);
  file->WritePending(true);
  file->Close();
  std::printf("changed=%s\n", Escape(a[0]).c_str());
  return 0;
}

int Recover(const Args& a) {
  if (a.size() != 1) return Usage("recover");
  StorageClasses classes;
  const std::string folder = AbsolutePath(a[0]);
  std::vector<qr::TqrJournalRecovery> report;
  try {
    // Taken inside the try so that a folder locked elsewhere is reported as a failure of this
    // command. The lock is released at the end of the block, before the report is printed, which
    // is why report is declared outside.
    qr::TqrFolderLock lock(folder);
    report = qr::qrRecoverJournals(folder);
  } catch (const qr::EqrBaseException& e) {
    return Failure(Escape(a[0]), Escape(e.what()));
  }
  for (const auto& r : report)
    std::printf("%s: %s\n", Escape(std::filesystem::path(r.JournalName).filename().string()).c_str(),
                Escape(r.Action).c_str());
  std::printf("journals=%zu\n", report.size());
  return 0;
}

// --- a seeded commit across files --------------------------------------------------------

constexpr int32_t kTestOwner = 1;

// The image of data block n of file f at generation g.
std::vector<uint8_t> SeededBlock(const qr::TqrBaseFile& file, uint64_t seed, int f, uint32_t n, uint64_t g) {
  // Starts out as zeros, so bytes that no step below fills have a fixed value too.
  std::vector<uint8_t> b(file.GetBlockSize(), 0);
  // The same four values give the same block on any platform, since the standard fixes the
  // sequence of mt19937_64. The file number is placed from bit 40 up and the block number in bits
  // 8 to 39; the generation stays clear of both while it is below 256.
  std::mt19937_64 rng(seed * 1000003u ^ (uint64_t(f) << 40) ^ (uint64_t(n) << 8) ^ g);
  // The first 16 bytes are left for the tag, block number and generation set below. The condition
  // stops the filling before the end of the usable part.
  for (uint32_t i = 16; i + 8 <= file.UsableBlockSize; i += 8) qr::qrPutLE64(b.data() + i, rng());
  std::memcpy(b.data(), "DATA", 4);
  qr::qrPutLE32(b.data() + 4, n);
  qr::qrPutLE64(b.data() + 8, g);
  // The owner number goes directly behind the usable part, so the block must have at least 4 bytes
  // beyond UsableBlockSize.
  qr::qrPutLE32(b.data() + file.UsableBlockSize, kTestOwner);
  return b;
}

// Gives t0.qrt, t1.qrt and so on; FileDigest picks files by the same ending.
std::string TestFileName(const std::string& folder, int f) { return qr::qrJoinPath(folder, "t" + std::to_string(f) + ".qrt"); }

int FileCommitTest(const Args& a) {
  NamedOptions o;
  int status = 0;
  if (a.size() != 7) return Usage("file-commit-test");
  if (!ParseOptions("file-commit-test", a, 1, {"--blocks", "--files", "--seed"}, o, status)) return status;
  long long blocks = 0, files = 0, seed = 0;
  if (!o.Find("--blocks") || !ParseIntIn(*o.Find("--blocks"), 1, 10000, blocks))
    return BadArgument("file-commit-test", "--blocks needs a count 1..10000");
  if (!o.Find("--files") || !ParseIntIn(*o.Find("--files"), 1, 64, files))
    return BadArgument("file-commit-test", "--files needs a count 1..64");
  if (!o.Find("--seed") || !ParseIntIn(*o.Find("--seed"), 0, 0x7FFFFFFFFFFFFFFFLL, seed))
    return BadArgument("file-commit-test", "--seed needs a number");
  StorageClasses classes;
  const std::string folder = AbsolutePath(a[0]);
  qr::FileStatus st;
  if (qr::qrGetFileSystem()->Stat(folder, &st) != 0 || !st.isDirectory) return Failure(Escape(a[0]), "no such folder");
  // Held until the function returns, so making the missing files, reading the old blocks and the
  // commit all happen under one lock. It is declared before the file and journal objects and
  // therefore outlives them.
  qr::TqrFolderLock lock(folder);
  // Missing files are made first, durably, with `blocks` data blocks.
  std::vector<qr::qrOwned<qr::TqrBaseFile>> open;
  // headers[f] belongs to open[f]. It is added first because OpenTableFile fills it.
  std::vector<std::vector<uint8_t>> headers;
  uint64_t generation = 0;
  for (int f = 0; f < files; ++f) {
    const std::string name = TestFileName(folder, f);
    // A file that exists is kept as it is, so running the command again commits on top of the
    // previous result and --blocks does not resize it.
    if (qr::qrGetFileSystem()->Stat(name, &st) != 0) {
      qr::qrOwned<qr::TqrBaseFile> file(qr::qrCreateFileObject(true, name, nullptr));
      std::vector<uint8_t> h(file->GetBlockSize());
      file->HeaderFactory.reset(qr::CreateHeaderFactory(qr::qrHeaderSignature2, h.data(), file.get()));
      file->Open(2, 0, true, false);
      for (uint32_t n = 1; n <= blocks; ++n) {
        std::vector<uint8_t> b = SeededBlock(*file, uint64_t(seed), f, n, 0);
        file->WriteAtExact(static_cast<uint32_t>(b.size()), b.data(), uint64_t(n) << file->GetBlockShift());
      }
      // The count includes the header block: --blocks 8 stores 9. The header is written after the
      // data blocks it counts.
      qr::qrPutLE32(h.data() + 32, static_cast<uint32_t>(blocks + 1));
      file->WriteAtExact(static_cast<uint32_t>(h.size()), h.data(), 0);
      file->WritePending(true);
      file->Close();
    }
    headers.emplace_back();
    // New files were closed above and are opened again here, so they take the same path as
    // existing ones.
    open.push_back(OpenTableFile(name, true, nullptr, headers.back()));
    // The highest number in any header counts, so files at 4, 4 and 3 all go to 5 in this commit.
    // The new number also goes into the journal's name.
    generation = std::max<uint64_t>(generation, qr::qrGetLE64(headers.back().data() + 8));
  }
  ++generation;
  std::vector<std::vector<uint8_t>> images;
  // The entries hold raw pointers into the buffers of these vectors, so no image may be resized or
  // dropped before the commit is done. Growing past the reserve does no harm, because moving a
  // std::vector keeps its buffer.
  images.reserve(size_t(files) * (2 * size_t(blocks) + 8));
  std::vector<qr::TqrJournalEntry> entries;
  uint32_t changed = 0, appended = 0;
  for (int f = 0; f < files; ++f) {
    qr::TqrBaseFile& file = *open[f];
    std::vector<uint8_t>& h = headers[f];
    const uint32_t count = qr::qrGetLE32(h.data() + 32);
    // A quarter of --blocks, but at least one: 8 gives 2, and 3 gives 1.
    const uint32_t grow = std::max<uint32_t>(1, static_cast<uint32_t>(blocks / 4));
    // At most --blocks data blocks are changed, fewer if the file is shorter. With count 9 and
    // --blocks 8, blocks 1 to 8 change, 9 and 10 are appended, and the new count is 11.
    for (uint32_t n = 1; n < count && n <= blocks; ++n) {
      images.emplace_back(file.GetBlockSize());
      file.ReadAtExact(file.GetBlockSize(), images.back().data(), uint64_t(n) << file.GetBlockShift());
      // Must be taken now: after the next push_back, images.back() is the new image.
      const uint8_t* prior = images.back().data();
      images.push_back(SeededBlock(file, uint64_t(seed), f, n, generation));
      entries.push_back({&file, n, prior, images.back().data()});
      ++changed;
    }
    for (uint32_t n = count; n < count + grow; ++n) {
      images.push_back(SeededBlock(file, uint64_t(seed), f, n, generation));
      // An appended block has no earlier content, hence the null in place of the prior image.
      entries.push_back({&file, n, nullptr, images.back().data()});
      ++appended;
    }
    // The header is block 0 and changes as well. One copy stays as the prior image, while the
    // second gets the new generation and count.
    images.push_back(h);
    const uint8_t* prior = images.back().data();
    images.push_back(h);
    qr::qrPutLE64(images.back().data() + 8, generation);
    // The appended blocks belong to the file only through this count, which is what FileDigest and
    // file-dump go by.
    qr::qrPutLE32(images.back().data() + 32, count + grow);
    entries.push_back({&file, 0, prior, images.back().data()});
    ++changed;
  }
  qr::qrOwned<qr::TqrBaseJournalEngine> journal(qr::qrCreateJournalEngine());
  journal->Create(qr::qrJournalFileName(folder, static_cast<uint32_t>(generation)));
  // Up to here this generation exists only in memory. The entries of all files go into a single
  // call, so that one journal covers them together.
  qr::qrCommitJournalled(*journal, entries);
  std::printf("generation=%llu changed=%u appended=%u\n", static_cast<unsigned long long>(generation), changed, appended);
  return 0;
}

int FileDigest(const Args& a) {
  if (a.size() != 1) return Usage("file-digest");
  StorageClasses classes;
  const std::string folder = AbsolutePath(a[0]);
  std::vector<std::string> names;
  // The result is an error number, 0 for success, and is turned into text directly.
  if (int e = qr::qrGetFileSystem()->ListDirectory(folder, &names)) return Failure(Escape(a[0]), std::strerror(e));
  for (const std::string& n : names) {
    // The length is tested first, since size() - 4 would wrap for a shorter name.
    if (n.size() < 4 || n.substr(n.size() - 4) != ".qrt") continue;
    std::vector<uint8_t> h;
    // No pass phrase is given, so an encrypted file is opened with the default one.
    qr::qrOwned<qr::TqrBaseFile> file = OpenTableFile(qr::qrJoinPath(folder, n), false, nullptr, h);
    const uint32_t count = qr::qrGetLE32(h.data() + 32);
    uint64_t digest = 1469598103934665603ull;  // FNV-1a over the blocks the header counts
    std::vector<uint8_t> b(file->GetBlockSize());
    // Block 0 is included, so two files with the same data but different generations in their
    // headers are digested from different bytes. ReadAtExact supplies the blocks as stored.
    for (uint32_t k = 0; k < count; ++k) {
      file->ReadAtExact(static_cast<uint32_t>(b.size()), b.data(), uint64_t(k) << file->GetBlockShift());
      // The value is carried on from block to block and wraps at 64 bits, so one digest covers the
      // whole file and depends on the order of the bytes.
      for (uint8_t c : b) digest = (digest ^ c) * 1099511628211ull;
    }
    std::printf("%s blocks=%u digest=%016llx\n", Escape(n).c_str(), count, static_cast<unsigned long long>(digest));
  }
  return 0;
}

}  // namespace

const std::vector<Command>& FileCommands() {
  // Built on the first call and then shared. The handlers are local to this unit, so the rest of
  // the program reaches them only through these entries.
  static const std::vector<Command> commands = {
      {"file-create", "a new table file with an empty header",
       "rm -f t.qrt && qrtool file-create t.qrt --size-code 1", "PATH [--size-code N] [--password P]",
       "PATH            the file to make; an existing file is refused\n"
       "--size-code N   block size code 0..4 (4096 << N bytes), default 0\n"
       "--password P    encrypt the file's blocks under the pass phrase P\n",
       FileCreate},
      {"file-dump", "the header fields of a table file, or one block in hex",
       "rm -f d.qrt && qrtool file-create d.qrt >/dev/null && qrtool file-dump d.qrt",
       "PATH [--block N] [--password P]",
       "PATH            a table file\n"
       "--block N       print block N in hex (decrypted) instead of the header fields\n"
       "--password P    the pass phrase of an encrypted file\n"
       "Prints name=value lines: signature, transaction, block_size_code,\n"
       "encryption_section_size, usable_size, first_free_map, cached_free,\n"
       "block_count, engine_version, encryption_engine, stream_engine,\n"
       "section_top, then one section= line per header section.\n",
       FileDump},
      {"file-passwd", "changes the pass phrase of an encrypted table file",
       "rm -f p.qrt && qrtool file-create p.qrt --password old >/dev/null && qrtool file-passwd p.qrt --old old --new new",
       "PATH --old P --new Q",
       "PATH            an encrypted table file\n"
       "--old P         the pass phrase that opens it now\n"
       "--new Q         the pass phrase that alone opens it afterwards\n",
       FilePasswd},
      {"recover", "replays or deletes the journals a folder holds", "mkdir -p db && qrtool recover db", "FOLDER",
       "FOLDER          a database folder\n"
       "Prints one line per journal, \"NAME: what was done\", then journals=N.\n"
       "A complete journal that cannot be replayed is kept and fails (exit 1),\n"
       "as does a folder another engine serves (its lock file is held).\n",
       Recover},
      {"file-commit-test", "one journalled commit changing and appending blocks across files",
       "mkdir -p db && qrtool file-commit-test db --blocks 8 --files 3 --seed 1",
       "FOLDER --blocks N --files F --seed S",
       "FOLDER          a folder; files t0.qrt .. are made there when missing\n"
       "--blocks N      data blocks each file starts with and the commit changes\n"
       "--files F       how many files the commit spans\n"
       "--seed S        seed of the block contents\n"
       "The environment variable QR_CRASH_AT=POINT ends the process (exit 3) at\n"
       "journal-written, journal-complete, tables-written, tables-synced or\n"
       "journal-removed.\n",
       FileCommitTest},
      {"file-digest", "one digest line per table file of a folder",
       "mkdir -p db && qrtool file-commit-test db --blocks 2 --files 2 --seed 1 >/dev/null && qrtool file-digest db",
       "FOLDER",
       "FOLDER          a folder; every *.qrt file in it is digested\n"
       "Prints \"NAME blocks=N digest=HEX\" over the blocks the header counts.\n",
       FileDigest},
  };
  return commands;
}

}  // namespace qrtool
