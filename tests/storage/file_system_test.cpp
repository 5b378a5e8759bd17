#include "storage/posix_file_system.h"
#include "storage/simulated_file_system.h"
#include "tests/storage/storage_test_util.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using Sim = SimulatedFileSystem;

std::unique_ptr<FileHandle> MustOpen(FileSystem& fs, const std::string& path, FileOpenMode mode) {
  std::unique_ptr<FileHandle> h;
  int e = fs.Open(path, mode, &h);
  EXPECT_EQ(e, 0) << path;
  return h;
}

FileOpenMode Mode(uint8_t access, uint8_t share, bool create = false) {
  FileOpenMode m;
  m.access = access;
  m.share = share;
  m.create = create;
  return m;
}

void Write(FileHandle& h, uint64_t offset, const std::string& bytes) {
  FileIoResult r = h.WriteAt(bytes.data(), bytes.size(), offset);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.bytes, bytes.size());
}

// Runs the same checks on the simulation and on a real folder.
struct EachFileSystem : ::testing::TestWithParam<bool> {
  void SetUp() override {
    if (GetParam()) {
      fs = std::make_shared<Sim>();
      dir = "/sim";
    } else {
      fs = std::make_shared<PosixFileSystem>();
      dir = temp.path;
    }
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  TempFolder temp;
  std::shared_ptr<FileSystem> fs;
  std::string dir;
};

}  // namespace

TEST(FileSystemPaths, DirectoryOf) {
  struct {
    const char* path;
    const char* dir;
  } cases[] = {{"/a/b/c.dat", "/a/b"}, {"/c.dat", "/"},  {"c.dat", "."},     {"a/b", "a"},
               {"/a//b", "/a"},        {"/a/b/", "/a"}, {"/", "/"},          {"", "."}};
  for (auto& c : cases) EXPECT_EQ(qrDirectoryOf(c.path), c.dir) << c.path;
}

TEST_P(EachFileSystem, ReadsBackWritesAndStopsAtTheEnd) {
  auto h = MustOpen(*fs, Path("t.dat"), Mode(2, 0, true));
  Write(*h, 0, "hello world");
  char buf[32] = {};
  FileIoResult r = h->ReadAt(buf, sizeof buf, 6);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(std::string(buf, r.bytes), "world");
  uint64_t size = 0;
  EXPECT_EQ(h->GetSize(&size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(h->SetSize(8192), 0);
  EXPECT_EQ(h->GetSize(&size), 0);
  EXPECT_EQ(size, 8192u);
  r = h->ReadAt(buf, 4, 8000);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  EXPECT_EQ(h->SetSize(5), 0);
  EXPECT_EQ(h->GetSize(&size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(h->Sync(), 0);
  EXPECT_EQ(h->Close(), 0);
  EXPECT_EQ(h->Close(), EBADF);
}

// Megabytes in writes that straddle, cover and skip whole stretches: the
// holes read as zeros, and a shrink then a growth brings zeros back, not the
// bytes cut off (the simulation keeps a file in pieces of its own).
TEST_P(EachFileSystem, LargeFilesReadBackWholeWithZerosInTheirHoles) {
  auto h = MustOpen(*fs, Path("big.dat"), Mode(2, 0, true));
  std::string model;
  auto put = [&](uint64_t offset, const std::string& bytes) {
    Write(*h, offset, bytes);
    if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
    model.replace(offset, bytes.size(), bytes);
  };
  auto check = [&](const char* when) {
    uint64_t size = 0;
    ASSERT_EQ(h->GetSize(&size), 0);
    ASSERT_EQ(size, model.size()) << when;
    std::string back(model.size() + 100, '?');
    ASSERT_EQ(h->ReadAt(back.data(), back.size(), 0).bytes, model.size()) << when;
    back.resize(model.size());
    EXPECT_TRUE(back == model) << when;
  };
  std::string run;
  for (int i = 0; i < 100000; ++i) run += char('a' + i % 23);
  put(3, run);                                // across several pieces, from inside the first
  put(1 << 20, std::string(65536, 'w'));      // past a hole of most of a megabyte
  put((1 << 20) + 100, "in the middle");
  check("written");
  ASSERT_EQ(h->SetSize(50001), 0);  // cut inside a piece
  model.resize(50001);
  ASSERT_EQ(h->SetSize(200000), 0);
  model.resize(200000, '\0');
  put(70000, "after the cut");
  check("cut and grown");
}

// Slices land one after another, large counts included (more pieces than
// one system call takes).
TEST_P(EachFileSystem, GatheredWriteLandsLikeOneWrite) {
  auto h = MustOpen(*fs, Path("g.dat"), Mode(2, 0, true));
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 2000; ++i) {
    parts.push_back(std::string(i % 7, char('a' + i % 26)) + std::to_string(i));
    whole += parts.back();
  }
  std::vector<FileSlice> slices;
  for (const std::string& p : parts) slices.push_back({p.data(), p.size()});
  FileIoResult r = h->WriteGatheredAt(slices.data(), slices.size(), 10);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, whole.size());
  std::string back(whole.size(), '\0');
  ASSERT_EQ(h->ReadAt(back.data(), back.size(), 10).bytes, whole.size());
  EXPECT_EQ(back, whole);
}

TEST_P(EachFileSystem, OpenRemoveRenameAndStat) {
  std::unique_ptr<FileHandle> h;
  EXPECT_EQ(fs->Open(Path("missing"), Mode(0, 1), &h), ENOENT);
  EXPECT_FALSE(h);
  FileStatus st;
  EXPECT_EQ(fs->Stat(Path("a"), &st), ENOENT);
  EXPECT_FALSE(st.exists);
  MustOpen(*fs, Path("a"), Mode(2, 1, true));
  MustOpen(*fs, Path("b"), Mode(2, 1, true));
  EXPECT_EQ(fs->Stat(Path("a"), &st), 0);
  EXPECT_TRUE(st.exists);
  EXPECT_TRUE(st.writable);
  EXPECT_FALSE(st.isDirectory);
  EXPECT_EQ(fs->Stat(dir, &st), 0);
  EXPECT_TRUE(st.isDirectory);
  // A rename never replaces an existing file.
  EXPECT_EQ(fs->Rename(Path("a"), Path("b")), EEXIST);
  EXPECT_EQ(fs->Rename(Path("a"), Path("c")), 0);
  EXPECT_EQ(fs->Stat(Path("a"), &st), ENOENT);
  EXPECT_EQ(fs->Stat(Path("c"), &st), 0);
  EXPECT_EQ(fs->Remove(Path("c")), 0);
  EXPECT_EQ(fs->Remove(Path("c")), ENOENT);
  EXPECT_EQ(fs->Rename(Path("c"), Path("d")), ENOENT);
}

// Whether a second open is admitted next to a first one, for access codes
// (0 read, 1 write, 2 both) and share codes (0 none, 2 read, 1 read and write).
TEST_P(EachFileSystem, ShareCodesDecideWhoMayOpen) {
  struct Case {
    uint8_t access1, share1, access2, share2;
    bool admitted;
  } cases[] = {
      {2, 0, 0, 1, false},  // exclusive keeps everyone out
      {0, 0, 0, 1, false},
      {2, 1, 2, 0, false},  // an exclusive open needs the file to itself
      {0, 2, 0, 2, true},   // readers that deny writes share
      {0, 2, 2, 1, false},  // ... but keep a writer out
      {2, 2, 0, 1, true},   // a writer that lets others read admits readers
      {2, 2, 0, 2, false},  // ... that do not deny its writing
      {2, 1, 2, 1, true},
      {1, 1, 0, 1, true},
      {1, 1, 0, 2, false},
  };
  for (const Case& c : cases) {
    std::string p = Path("share.dat");
    auto first = MustOpen(*fs, p, Mode(c.access1, c.share1, true));
    std::unique_ptr<FileHandle> second;
    int e = fs->Open(p, Mode(c.access2, c.share2), &second);
    EXPECT_EQ(e, c.admitted ? 0 : EBUSY) << int(c.access1) << "/" << int(c.share1) << " then " << int(c.access2)
                                         << "/" << int(c.share2);
    second.reset();
    first.reset();
  }
}

TEST_P(EachFileSystem, CreateDoesNotEmptyAFileInUse) {
  std::string p = Path("busy.dat");
  auto h = MustOpen(*fs, p, Mode(2, 0, true));
  Write(*h, 0, "keep me");
  std::unique_ptr<FileHandle> second;
  EXPECT_EQ(fs->Open(p, Mode(2, 0, true), &second), EBUSY);
  char buf[8] = {};
  EXPECT_EQ(h->ReadAt(buf, 7, 0).bytes, 7u);
  EXPECT_EQ(std::string(buf, 7), "keep me");
  h.reset();
  auto again = MustOpen(*fs, p, Mode(2, 0, true));
  uint64_t size = 1;
  EXPECT_EQ(again->GetSize(&size), 0);
  EXPECT_EQ(size, 0u);
}

// Creating means the file is empty afterwards, whatever access the new
// handle has; a read-only handle still refuses every change.
TEST_P(EachFileSystem, CreateWithReadAccessEmptiesTheFileAndKeepsTheHandleReadOnly) {
  for (bool existed : {true, false}) {
    std::string p = Path(existed ? "old.dat" : "new.dat");
    if (existed) Write(*MustOpen(*fs, p, Mode(2, 0, true)), 0, "old contents");
    auto h = MustOpen(*fs, p, Mode(0, 0, true));
    ASSERT_TRUE(h) << p;
    uint64_t size = 1;
    EXPECT_EQ(h->GetSize(&size), 0);
    EXPECT_EQ(size, 0u) << p;
    EXPECT_EQ(h->WriteAt("x", 1, 0).error, EBADF) << p;
    EXPECT_EQ(h->SetSize(4096), EBADF) << p;
    EXPECT_EQ(h->Sync(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, EachFileSystem, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Simulated" : "Posix"; });

TEST(PosixFileSystem, ClosingOneDescriptorKeepsTheOthersLock) {
  TempFolder temp;
  PosixFileSystem fs;
  std::string p = temp.path + "/t.dat";
  auto writer = MustOpen(fs, p, Mode(2, 2, true));    // denies writes to others
  auto reader = MustOpen(fs, p, Mode(0, 1));          // another description, same process
  reader.reset();                                      // would drop every fcntl lock of the process
  pid_t child = fork();
  if (child == 0) {
    PosixFileSystem childFs;
    std::unique_ptr<FileHandle> h;
    int e = childFs.Open(p, Mode(2, 1), &h);
    _exit(e == EBUSY ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got write access";
}

// A name from data is opened inside its folder only: no link on the way is
// followed (not even one that stays inside), and a FIFO opens at once and is
// reported as not regular instead of blocking the open.
TEST(PosixFileSystem, OpenInsideFollowsNoLinkAndNeverWaits) {
  TempFolder temp;
  PosixFileSystem fs;
  const std::string db = temp.path + "/db";
  std::filesystem::create_directories(db + "/sub");
  std::filesystem::create_directories(temp.path + "/outside");
  for (const std::string& f : {db + "/in.txt", db + "/sub/x.txt", temp.path + "/outside/s.txt"})
    MustOpen(fs, f, Mode(2, 0, true));
  std::filesystem::create_directory_symlink("../outside", db + "/linkdir");
  std::filesystem::create_symlink("../outside/s.txt", db + "/link.txt");
  std::filesystem::create_symlink("in.txt", db + "/same.txt");
  std::filesystem::create_directory_symlink("sub", db + "/sublink");
  ASSERT_EQ(mkfifo((db + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int error;
    bool regular;
  } cases[] = {
      {"in.txt", 0, true},
      {"sub/x.txt", 0, true},
      {"./sub//x.txt", 0, true},
      {"linkdir/s.txt", ELOOP, false},
      {"link.txt", ELOOP, false},
      {"same.txt", ELOOP, false},
      {"sublink/x.txt", ELOOP, false},
      {"fifo", 0, false},
      {"sub", 0, false},
      {"missing", ENOENT, false},
      {"../outside/s.txt", EXDEV, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileHandle> h;
    bool regular = true;
    EXPECT_EQ(fs.OpenInside(db, c.name, &h, &regular), c.error);
    EXPECT_EQ(regular, c.regular);
    EXPECT_EQ(h != nullptr, c.regular);
  }
}

TEST(PosixFileSystem, MaximumFileSizeByVolume) {
  struct {
    int64_t type;
    long bits;
    uint64_t max;
  } cases[] = {
      {0x4d44, 32, 4294967294ull},              // FAT
      {0x9660, 64, 0},                          // CD-ROM
      {0xEF53, 64, 9223372036854775807ull},     // ext4
      {0x01021994, -1, 9223372036854775807ull}, // tmpfs without a limit
      {0x1234, 32, 2147483647ull},
      {0x1234, 44, 8796093022207ull},
      {0x1234, 1, 0},
  };
  for (auto& c : cases) EXPECT_EQ(qrMaxFileSizeFor(c.type, c.bits), c.max) << std::hex << c.type << " " << c.bits;
  TempFolder temp;
  PosixFileSystem fs;
  EXPECT_GT(fs.GetMaxFileSize(temp.path + "/not-yet-there.dat"), 4294967294ull);
  EXPECT_EQ(fs.GetMaxFileSize("/no/such/folder/x.dat"), 0u);
}

// --- the simulation's power loss and faults --------------------------------------

TEST(SimulatedFileSystem, CrashDropsExactlyTheUnsyncedWrites) {
  Sim fs;
  auto h = MustOpen(fs, "/d/t.dat", Mode(2, 0, true));
  Write(*h, 0, std::string(1024, 'a'));
  ASSERT_EQ(h->Sync(), 0);
  Write(*h, 512, std::string(1024, 'b'));
  Write(*h, 4096, "tail");
  EXPECT_EQ(fs.VolatileWriteCount(), 2u);
  EXPECT_EQ(fs.Contents("/d/t.dat")->size(), 4100u);
  // A slice of either side, cut short at the end and empty past it.
  EXPECT_EQ(fs.Contents("/d/t.dat", 1000, 100), std::string(100, 'b'));
  EXPECT_EQ(fs.DurableContents("/d/t.dat", 1000, 100), std::string(24, 'a'));
  EXPECT_EQ(fs.Contents("/d/t.dat", 4094, 100), std::string("\0\0tail", 6));
  EXPECT_EQ(fs.DurableContents("/d/t.dat", 2000, 5), std::string());
  EXPECT_FALSE(fs.Contents("/d/none", 0, 1).has_value());
  fs.Crash();
  EXPECT_EQ(*fs.Contents("/d/t.dat"), std::string(1024, 'a'));
  EXPECT_EQ(fs.VolatileWriteCount(), 0u);
  // The handle belonged to the process that died.
  char c;
  EXPECT_EQ(h->ReadAt(&c, 1, 0).error, EIO);
  EXPECT_EQ(h->Sync(), EIO);
}

TEST(SimulatedFileSystem, AnUnsyncedRemovalComesBackAfterACrashUntilTheFolderIsSynced) {
  for (bool synced : {false, true}) {
    Sim fs;
    MustOpen(fs, "/d/j", Mode(2, 1, true));
    ASSERT_EQ(fs.RemoveUnsynced("/d/j"), 0);
    EXPECT_FALSE(fs.Contents("/d/j").has_value());
    if (synced) MustOpen(fs, "/d/other", Mode(2, 1, true));  // a create syncs the folder
    fs.Crash();
    EXPECT_EQ(fs.Contents("/d/j").has_value(), !synced);
  }
}

// The power going during an operation leaves part of its work on the disk:
// a sync some of the writes it flushed (whole or torn at sectors), a
// write-through write some of its sectors; every later call fails.
TEST(SimulatedFileSystem, APowerCutDuringAnOperationLeavesPartOfIt) {
  const std::string a(4096, 'a'), b(4096, 'b');
  std::set<std::string> syncOutcomes, writeOutcomes;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    {
      Sim fs;
      auto h = MustOpen(fs, "/d/t", Mode(2, 0, true));
      Write(*h, 0, a);
      Write(*h, 4096, b);
      fs.CutPower(1, seed);
      EXPECT_EQ(h->Sync(), EIO);
      EXPECT_TRUE(fs.PowerCut());
      EXPECT_EQ(h->ReadAt(nullptr, 0, 0).error, EIO);
      fs.Crash();
      EXPECT_FALSE(fs.PowerCut());
      const std::string d = fs.Contents("/d/t").value();
      for (size_t i = 0; i < d.size(); i += 512) {
        const std::string sector = d.substr(i, 512);
        EXPECT_TRUE(sector == std::string(512, '\0') || sector == std::string(512, i < 4096 ? 'a' : 'b')) << i;
      }
      syncOutcomes.insert(d);
    }
    {
      Sim fs;
      FileOpenMode m = Mode(2, 0, true);
      m.writeThrough = true;
      auto h = MustOpen(fs, "/d/w", m);
      fs.CutPower(1, seed);
      EXPECT_EQ(h->WriteAt(a.data(), a.size(), 0).error, EIO);
      fs.Crash();
      writeOutcomes.insert(fs.Contents("/d/w").value());
    }
  }
  // Nothing, everything and torn mixes all occur.
  EXPECT_TRUE(syncOutcomes.count(""));
  EXPECT_TRUE(syncOutcomes.count(a + b));
  EXPECT_GT(syncOutcomes.size(), 4u);
  EXPECT_GT(writeOutcomes.size(), 3u);
}

TEST(SimulatedFileSystem, WriteThroughIsDurableAtOnce) {
  Sim fs;
  FileOpenMode m = Mode(2, 0, true);
  m.writeThrough = true;
  auto h = MustOpen(fs, "/d/j", m);
  Write(*h, 0, "journal");
  fs.Crash();
  EXPECT_EQ(*fs.Contents("/d/j"), "journal");
}

TEST(SimulatedFileSystem, NameChangesAreVolatileUntilTheirDirectoryIsSynced) {
  Sim fs;
  MustOpen(fs, "/d/a", Mode(2, 1, true));
  // The directory sync that would make the rename durable fails.
  fs.InjectFault(1, EIO, Sim::OpMask(Sim::kSyncDirectory));
  EXPECT_EQ(fs.Rename("/d/a", "/d/b"), EIO);
  FileStatus st;
  EXPECT_EQ(fs.Stat("/d/b", &st), 0);
  fs.Crash();
  EXPECT_EQ(fs.Stat("/d/b", &st), ENOENT);
  EXPECT_EQ(fs.Stat("/d/a", &st), 0);

  fs.InjectFault(1, EIO, Sim::OpMask(Sim::kSyncDirectory));
  std::unique_ptr<FileHandle> h;
  EXPECT_EQ(fs.Open("/d/new", Mode(2, 0, true), &h), EIO);
  EXPECT_EQ(fs.Remove("/d/a"), 0);  // its sync carries the earlier create along
  fs.Crash();
  EXPECT_EQ(fs.Stat("/d/a", &st), ENOENT);
  EXPECT_EQ(fs.Stat("/d/new", &st), 0);

  fs.InjectFault(1, EIO, Sim::OpMask(Sim::kSyncDirectory));
  EXPECT_EQ(fs.Remove("/d/new"), EIO);
  EXPECT_EQ(fs.SyncDirectory("/other"), 0);  // unrelated folder: nothing to carry
  fs.Crash();
  EXPECT_EQ(fs.Stat("/d/new", &st), 0);
}

// A copy holds what the original held, unsynced writes and name changes
// included; from then on each goes its own way, and no handle of the
// original is open on the copy.
TEST(SimulatedFileSystem, ACopyStartsEqualAndGoesItsOwnWay) {
  Sim fs;
  auto h = MustOpen(fs, "/d/t", Mode(2, 0, true));
  Write(*h, 0, std::string(40000, 'a'));
  ASSERT_EQ(h->Sync(), 0);
  Write(*h, 20000, "unsynced");
  EXPECT_EQ(fs.Rename("/d/t", "/d/u"), 0);
  fs.InjectFault(1, EIO, Sim::OpMask(Sim::kSyncDirectory));
  std::unique_ptr<FileHandle> unsynced;
  EXPECT_EQ(fs.Open("/d/v", Mode(2, 0, true), &unsynced), EIO) << "its name is left unsynced";
  const std::shared_ptr<Sim> copy = fs.Copy();
  EXPECT_EQ(copy->Log().size(), fs.Log().size());
  FileStatus st;
  EXPECT_EQ(copy->Stat("/d/v", &st), 0);
  EXPECT_EQ(copy->Contents("/d/u"), fs.Contents("/d/u"));
  EXPECT_EQ(copy->DurableContents("/d/u"), fs.DurableContents("/d/u"));
  EXPECT_EQ(copy->VolatileWriteCount(), 1u);
  // The original's handle, open without sharing, does not bar the copy.
  auto other = MustOpen(*copy, "/d/u", Mode(2, 0));
  Write(*other, 39990, "copy");
  Write(*h, 39990, "orig");
  EXPECT_EQ(fs.Contents("/d/u", 39990, 4), "orig");
  EXPECT_EQ(copy->Contents("/d/u", 39990, 4), "copy");
  // A crash of the copy keeps what the original had made durable.
  copy->Crash();
  EXPECT_EQ(copy->Contents("/d/u"), std::string(40000, 'a'));
  EXPECT_EQ(copy->Stat("/d/v", &st), ENOENT) << "its create was never synced";
  EXPECT_EQ(fs.Contents("/d/u", 20000, 8), "unsynced");
}

TEST(SimulatedFileSystem, RandomCrashKeepsWholeSectorsOnly) {
  std::set<std::string> shapes;
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    Sim fs;
    auto h = MustOpen(fs, "/d/t", Mode(2, 0, true));
    Write(*h, 0, std::string(2048, '.'));
    ASSERT_EQ(h->Sync(), 0);
    Write(*h, 256, std::string(1536, 'x'));  // touches sectors 0 to 3, two of them in part
    fs.CrashRandomly(seed);
    std::string d = *fs.Contents("/d/t");
    ASSERT_EQ(d.size(), 2048u);
    std::string shape;
    for (size_t s = 0; s < 4; ++s) {
      size_t from = s == 0 ? 256 : s * 512, to = s == 3 ? 1792 : (s + 1) * 512;
      std::string piece = d.substr(from, to - from);
      bool old = piece == std::string(piece.size(), '.'), now = piece == std::string(piece.size(), 'x');
      ASSERT_TRUE(old || now) << "seed " << seed << " tore sector " << s << " inside";
      shape += now ? 'x' : '.';
    }
    EXPECT_EQ(d.substr(0, 256), std::string(256, '.'));
    EXPECT_EQ(d.substr(1792), std::string(256, '.'));
    shapes.insert(shape);
  }
  EXPECT_TRUE(shapes.count("...."));
  EXPECT_TRUE(shapes.count("xxxx"));
  EXPECT_GE(shapes.size(), 4u) << "no torn write in 64 crashes";
}

TEST(SimulatedFileSystem, InjectedFaultsHitTheNthMatchingOperation) {
  Sim fs;
  auto h = MustOpen(fs, "/d/t", Mode(2, 0, true));
  fs.InjectFault(3, ENOSPC, Sim::OpMask(Sim::kWrite));
  Write(*h, 0, "1");
  char c = 0;
  EXPECT_EQ(h->ReadAt(&c, 1, 0).bytes, 1u);  // does not count
  Write(*h, 1, "2");
  FileIoResult r = h->WriteAt("3", 1, 2);
  EXPECT_EQ(r.error, ENOSPC);
  EXPECT_EQ(r.bytes, 0u);
  Write(*h, 2, "4");  // one-shot: gone again
  EXPECT_EQ(*fs.Contents("/d/t"), "124");

  fs.InjectFault(2, EIO, Sim::kAllOps, true);
  uint64_t size;
  EXPECT_EQ(h->GetSize(&size), 0);
  EXPECT_EQ(h->SetSize(100), EIO);
  EXPECT_EQ(h->Sync(), EIO);
  EXPECT_EQ(*fs.Contents("/d/t"), "124");
  fs.ClearFaults();
  EXPECT_EQ(h->SetSize(100), 0);

  auto log = fs.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].ToString(), "setsize /d/t 100 !EIO");
  EXPECT_EQ(log[log.size() - 2].ToString(), "sync /d/t !EIO");
  EXPECT_EQ(log.back().ToString(), "setsize /d/t 100");
}

TEST(SimulatedFileSystem, FailedSyncLosesTheDirtyDataSilently) {
  Sim fs;
  auto h = MustOpen(fs, "/d/t", Mode(2, 0, true));
  Write(*h, 0, "committed");
  fs.InjectFault(1, EIO, Sim::OpMask(Sim::kSync));
  EXPECT_EQ(h->Sync(), EIO);
  EXPECT_EQ(h->Sync(), 0);  // the second sync has nothing left to report
  EXPECT_EQ(*fs.Contents("/d/t"), "committed");
  fs.Crash();
  EXPECT_EQ(*fs.Contents("/d/t"), "");
}

TEST(SimulatedFileSystem, ReadOnlyFilesAndSizeLimit) {
  Sim fs;
  MustOpen(fs, "/d/ro", Mode(2, 1, true));
  EXPECT_EQ(fs.SetReadOnly("/d/ro", true), 0);
  EXPECT_EQ(fs.SetReadOnly("/d/none", true), ENOENT);
  FileStatus st;
  EXPECT_EQ(fs.Stat("/d/ro", &st), 0);
  EXPECT_FALSE(st.writable);
  std::unique_ptr<FileHandle> h;
  EXPECT_EQ(fs.Open("/d/ro", Mode(2, 1), &h), EACCES);
  EXPECT_EQ(fs.Open("/d/ro", Mode(0, 1, true), &h), EACCES);  // creating would empty it
  h = MustOpen(fs, "/d/ro", Mode(0, 1));
  EXPECT_EQ(h->WriteAt("x", 1, 0).error, EBADF);

  fs.SetMaxFileSize(4096);
  EXPECT_EQ(fs.GetMaxFileSize("/d/x"), 4096u);
  auto w = MustOpen(fs, "/d/big", Mode(2, 0, true));
  FileIoResult r = w->WriteAt(std::string(100, 'z').data(), 100, 4000);
  EXPECT_EQ(r.error, EFBIG);
  EXPECT_EQ(r.bytes, 96u);
  EXPECT_EQ(w->SetSize(8192), EFBIG);
}
