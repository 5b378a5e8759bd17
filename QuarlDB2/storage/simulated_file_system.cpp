// An in-memory file system that can lose power (see the header).
#include "storage/simulated_file_system.h"
#include "foundation/format.h"
#include "storage/path_names.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace qr {

namespace {

// Keeps two versions of each file, the bytes readers see and the bytes the disk holds, and two
// maps of names in the same way. Changes show at once and wait in ordered lists until a sync
// carries them to the disk side; a crash makes the visible side equal to the disk side again, with
// a random part of the waiting changes if asked. Handles share the file system's lock, and
// TakeFault, Record and the functions ending in Locked expect it to be held. TakeFault decides
// before an operation acts whether it fails or the power goes, and Record then logs the outcome.
constexpr uint64_t kSectorSize = 512;

const char* OpName(SimulatedFileSystem::Op op) {
  // Indexed by the operation's value, so the order has to follow the enumeration.
  static const char* names[] = {"open", "read",   "write",  "size",   "setsize", "sync",
                                "close", "stat", "remove", "rename", "syncdir"};
  return names[op];
}

// Null for a number without a name here, for which ToString prints the number itself.
const char* ErrnoName(int e) {
  switch (e) {
    case EIO: return "EIO";
    case ENOSPC: return "ENOSPC";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case EBUSY: return "EBUSY";
    case EACCES: return "EACCES";
    case EBADF: return "EBADF";
    case EFBIG: return "EFBIG";
    default: return nullptr;
  }
}

// A file's bytes in pages that copies share until one of them writes: a
// crash that makes what readers see equal to the disk copies no bytes, and
// no file of megabytes is one allocation to grow and copy again (costly
// under the address sanitizer, whose large allocations are fresh mappings).
// Pages past the size, and the bytes of the last page past it, are zeros;
// a missing page is all zeros.
class Bytes {
 public:
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    size_ = 0;
    pages_.clear();
  }
  // Grows with zeros or drops the bytes past the new size.
  void resize(uint64_t size) {
    // Rounds up to whole pages: 16384 bytes take one page, 16385 take two. New slots are null, so
    // growing allocates no page.
    pages_.resize((size + kPage - 1) / kPage);
    const uint64_t keep = size % kPage;
    // Clears the cut-off tail, since a later growth must show zeros there: after 20000 bytes
    // shrink to 100 and grow to 200, bytes 100 to 199 may not be the old ones.
    if (size < size_ && keep && pages_.back()) std::memset(Writable(pages_.size() - 1) + keep, 0, kPage - keep);
    size_ = size;
  }
  void write(uint64_t offset, const char* bytes, size_t count) {
    if (count == 0) return;
    // A write past the end leaves a gap that reads as zeros.
    if (size_ < offset + count) resize(offset + count);
    while (count > 0) {
      const uint64_t at = offset % kPage;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kPage - at));
      // Only a piece that covers a whole page can skip the old bytes, and such a piece starts at
      // the page's byte 0. 20000 bytes at offset 16000 go in pieces of 384, 16384 and 3232, of
      // which the middle one uses Fresh.
      std::memcpy(n == kPage ? Fresh(offset / kPage) : Writable(offset / kPage) + at, bytes, n);
      offset += n, bytes += n, count -= n;
    }
  }
  // n bytes of from, from its byte at on, written at offset.
  void write(uint64_t offset, const Bytes& from, uint64_t at, uint64_t n) {
    static const Page zeros{};
    while (n > 0) {
      const uint64_t in = at % kPage;
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, kPage - in));
      // The range must lie inside from, as neither its end nor the page index is checked here.
      const std::shared_ptr<Page>& page = from.pages_[at / kPage];
      write(offset, (page ? page->bytes : zeros.bytes) + in, k);
      offset += k, at += k, n -= k;
    }
  }
  // Up to count bytes from offset; answers how many.
  size_t read(uint64_t offset, char* out, size_t count) const {
    // Reading at or past the end gives 0 bytes, and a read that crosses the end is cut short
    // there.
    if (offset >= size_) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    for (size_t done = 0; done < count;) {
      const uint64_t at = (offset + done) % kPage;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, kPage - at));
      const std::shared_ptr<Page>& page = pages_[(offset + done) / kPage];
      if (page) std::memcpy(out + done, page->bytes + at, n);
      else std::memset(out + done, 0, n);
      done += n;
    }
    return count;
  }
  std::string slice(uint64_t offset, uint64_t length) const {
    // Compared with what remains after offset rather than added to it, so a huge length simply
    // means up to the end.
    if (offset >= size_) return {};
    std::string out(static_cast<size_t>(std::min<uint64_t>(length, size_ - offset)), '\0');
    read(offset, out.data(), out.size());
    return out;
  }

 private:
  static constexpr uint64_t kPage = 16384;
  struct Page {
    char bytes[kPage];
  };
  // Page i to change in part: its own copy.
  char* Writable(uint64_t i) {
    std::shared_ptr<Page>& page = pages_[i];
    if (!page) page = std::make_shared<Page>();
    else if (page.use_count() > 1) page = std::make_shared<Page>(*page);
    return page->bytes;
  }
  // Page i to overwrite whole: its own, its old bytes no matter (and not
  // zeroed first).
  char* Fresh(uint64_t i) {
    std::shared_ptr<Page>& page = pages_[i];
    if (!page || page.use_count() > 1) page.reset(new Page);
    return page->bytes;
  }

  uint64_t size_ = 0;
  std::vector<std::shared_ptr<Page>> pages_;
};

// The first limit bytes of a gathered write, from offset.
void Overwrite(Bytes& data, uint64_t offset, const FileSlice* slices, size_t count, uint64_t limit) {
  for (size_t i = 0; i < count && limit > 0; ++i) {
    // The limit may fall inside a slice: two slices of 300 bytes with a limit of 400 give 300 and
    // then 100.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(slices[i].size, limit));
    data.write(offset, static_cast<const char*>(slices[i].data), n);
    offset += n, limit -= n;
  }
}

// Each 512-byte sector of a write on its own: reached the disk or not.
template <typename Rng>
void OverwriteTorn(Bytes& data, uint64_t offset, const Bytes& bytes, Rng& rng) {
  uint64_t pos = offset, end = offset + bytes.size();
  while (pos < end) {
    // Sectors are aligned to the file, not to the write: 700 bytes at offset 500 fall into pieces
    // of 12, 512 and 176 bytes.
    uint64_t next = std::min(end, (pos / kSectorSize + 1) * kSectorSize);
    // One draw per piece, so a seed tears the same write in the same way again. When the last
    // pieces are lost, the target is not grown to the end of the write.
    if (rng() % 2) data.write(pos, bytes, pos - offset, next - pos);
    pos = next;
  }
}

// The first limit bytes of a gathered write, on their own.
Bytes Gathered(const FileSlice* slices, size_t count, uint64_t limit) {
  Bytes out;
  Overwrite(out, 0, slices, count, limit);
  return out;
}

}  // namespace

// A file apart from its names. Both name maps, the handles and the waiting name changes share it,
// so a removed file can still be read through a handle that is open on it.
struct SimulatedFileSystem::Inode {
  struct Change {
    bool isWrite;
    uint64_t offset;  // write offset, or the new size
    Bytes bytes;
  };
  struct OpenEntry {
    uint64_t id;
    uint8_t access;
    uint8_t share;
  };
  Bytes data;     // what readers see
  Bytes durable;  // what the disk holds
  // Kept in the order of the calls, because replaying depends on it: 100 bytes written and then a
  // resize to 0 leave nothing, while the resize followed by the write leaves 100 bytes.
  std::vector<Change> volatileChanges;
  // One entry per open handle, against which a new open checks its access and sharing.
  std::vector<OpenEntry> opens;
  bool readOnly = false;

  static void Apply(Bytes& target, const Change& c) {
    if (c.isWrite)
      target.write(c.offset, c.bytes, 0, c.bytes.size());
    else
      target.resize(c.offset);
  }
};

namespace {

// These four read the mode codes. Access 0 only reads, 1 only writes and other values do both;
// share 0 admits nobody else, 2 admits readers only and other values admit both.
bool AllowsReads(uint8_t share) { return share != 0; }
bool AllowsWrites(uint8_t share) { return share != 0 && share != 2; }
bool Reads(uint8_t access) { return access != 1; }
bool Writes(uint8_t access) { return access != 0; }

}  // namespace

// A change to the names that the disk has not received yet. It holds the inode itself, because by
// the time it is applied the visible names may lead elsewhere.
struct SimulatedFileSystem::NameChange {
  enum Kind { kCreate, kRemove, kRename } kind;
  std::string from, to;  // kCreate: to; kRemove: from
  std::shared_ptr<Inode> inode;
  bool Touches(const std::string& dir) const {
    // An empty path is the side this kind does not use; a rename has both and so can touch two
    // directories.
    return (!from.empty() && qrDirectoryOf(from) == dir) || (!to.empty() && qrDirectoryOf(to) == dir);
  }
};

// For reads and writes the size is what was moved, not what was asked for: a write at 512 that
// fails outright prints as "write a.db @512 +0 !EIO".
std::string SimulatedFileSystem::Operation::ToString() const {
  std::string s = std::string(OpName(op)) + " " + path;
  if (op == kRename) s += " " + target;
  if (op == kRead || op == kWrite) s += Format(" @%d +%d", {offset, size});
  if (op == kSetSize) s += Format(" %d", {size});
  if (error) {
    const char* n = ErrnoName(error);
    s += n ? std::string(" !") + n : Format(" !%d", {error});
  }
  return s;
}

// --- handles -------------------------------------------------------------------

class SimulatedFileSystem::Handle : public FileHandle {
 public:
  // Remembers the epoch of the open, by which a handle from before a crash is told apart. The file
  // system is held by a bare pointer and must outlive its handles.
  Handle(SimulatedFileSystem* fs, std::shared_ptr<Inode> inode, std::string path, uint64_t id, uint64_t epoch,
         FileOpenMode mode)
      : fs_(fs), inode_(std::move(inode)), path_(std::move(path)), id_(id), epoch_(epoch), mode_(mode) {}

  // Gives up the sharing entry when Close was not called, without a log record and without
  // counting towards a fault.
  ~Handle() override {
    std::lock_guard<std::mutex> g(fs_->lock_);
    Release();
  }

  [[nodiscard]] FileIoResult ReadAt(void* buffer, size_t count, uint64_t offset) override {
    std::lock_guard<std::mutex> g(fs_->lock_);
    FileIoResult r;
    r.error = Check(kRead, false);
    // Reads come from the visible bytes, so they include what any handle has written and not yet
    // synced.
    if (!r.error) r.bytes = inode_->data.read(offset, static_cast<char*>(buffer), count);
    fs_->Record({kRead, path_, {}, offset, r.bytes, r.error});
    return r;
  }

  [[nodiscard]] FileIoResult WriteAt(const void* buffer, size_t count, uint64_t offset) override {
    const FileSlice slice{buffer, count};
    return WriteGatheredAt(&slice, 1, offset);
  }

  // One write, whose bytes are joined only where a change keeps them.
  [[nodiscard]] FileIoResult WriteGatheredAt(const FileSlice* slices, size_t sliceCount, uint64_t offset) override {
    uint64_t count = 0;
    for (size_t i = 0; i < sliceCount; ++i) count += slices[i].size;
    std::lock_guard<std::mutex> g(fs_->lock_);
    FileIoResult r;
    r.error = Check(kWrite, true);
    if (!r.error) {
      r.bytes = count;
      // A write across the limit is kept up to it: with a limit of 1000, 300 bytes at 900 store
      // 100 and answer 100 together with EFBIG. Comparing with the room left avoids an overflow of
      // offset + count.
      if (offset >= fs_->maxFileSize_) {
        r.bytes = 0, r.error = EFBIG;
      } else if (count > fs_->maxFileSize_ - offset) {
        r.bytes = fs_->maxFileSize_ - offset, r.error = EFBIG;
      }
      Overwrite(inode_->data, offset, slices, sliceCount, r.bytes);
      // A write-through write changes both sides at once and leaves nothing waiting; another one
      // waits for a sync, unless it stored no bytes.
      if (mode_.writeThrough)
        Overwrite(inode_->durable, offset, slices, sliceCount, r.bytes);
      else if (r.bytes)
        inode_->volatileChanges.push_back({true, offset, Gathered(slices, sliceCount, r.bytes)});
    } else if (fs_->cutNow_) {
      // The power went while the write was under way.
      fs_->cutNow_ = false;
      // The seed makes the damage repeatable. A write-through write reaches the disk by sectors,
      // while an ordinary one leaves its first 0 to count bytes waiting for the crash to decide
      // on. The visible bytes stay as they were, and the caller gets EIO with 0 bytes.
      std::mt19937_64 rng(fs_->cut_.seed);
      if (mode_.writeThrough) OverwriteTorn(inode_->durable, offset, Gathered(slices, sliceCount, count), rng);
      else if (count)
        inode_->volatileChanges.push_back({true, offset, Gathered(slices, sliceCount, rng() % (count + 1))});
    }
    fs_->Record({kWrite, path_, {}, offset, r.bytes, r.error});
    return r;
  }

  [[nodiscard]] int GetSize(uint64_t* size) override {
    std::lock_guard<std::mutex> g(fs_->lock_);
    int e = Check(kGetSize, false);
    if (!e) *size = inode_->data.size();
    fs_->Record({kGetSize, path_, {}, 0, e ? 0 : inode_->data.size(), e});
    return e;
  }

  [[nodiscard]] int SetSize(uint64_t size) override {
    std::lock_guard<std::mutex> g(fs_->lock_);
    int e = Check(kSetSize, true);
    // A size equal to the limit is allowed; a larger one changes nothing.
    if (!e && size > fs_->maxFileSize_) e = EFBIG;
    if (!e) {
      inode_->data.resize(size);
      inode_->volatileChanges.push_back({false, size, {}});
    }
    fs_->Record({kSetSize, path_, {}, 0, size, e});
    return e;
  }

  [[nodiscard]] int Sync() override {
    std::lock_guard<std::mutex> g(fs_->lock_);
    // Needs no write access, and carries the waiting changes of the whole file, whichever handle
    // made them.
    int e = Check(kSync, false);
    if (fs_->cutNow_) {
      // The power went during the flush: each write it carried reached the
      // disk whole, in part or not at all; what did not stays volatile.
      fs_->cutNow_ = false;
      std::mt19937_64 rng(fs_->cut_.seed);
      std::vector<Inode::Change> left;
      for (const Inode::Change& c : inode_->volatileChanges) {
        const uint64_t pick = rng() % 3;
        // A resize cannot be torn, so for it a pick of 2 counts like 0 and it reaches the disk one
        // time in three.
        if (pick == 0 || (!c.isWrite && pick == 2)) left.push_back(c);
        else if (pick == 1) Inode::Apply(inode_->durable, c);
        else OverwriteTorn(inode_->durable, c.offset, c.bytes, rng);
      }
      inode_->volatileChanges = std::move(left);
    } else if (e == EIO || e == ENOSPC) {
      // The write-back failed: the dirty data is dropped without reaching
      // the disk, and nobody will be told again.
      inode_->volatileChanges.clear();
    } else if (!e) {
      // Only what is still dirty reaches the disk.
      for (const Inode::Change& c : inode_->volatileChanges) Inode::Apply(inode_->durable, c);
      inode_->volatileChanges.clear();
    }
    fs_->Record({kSync, path_, {}, 0, 0, e});
    return e;
  }

  [[nodiscard]] int Close() override {
    std::lock_guard<std::mutex> g(fs_->lock_);
    // A closed or outdated handle answers before TakeFault is asked, so it uses up no fault. The
    // handle is released below even when this is an error.
    int e = closed_ ? EBADF : (epoch_ != fs_->epoch_ ? EIO : fs_->TakeFault(kClose));
    Release();
    fs_->Record({kClose, path_, {}, 0, 0, e});
    return e;
  }

 private:
  // Answers why the call must fail, or 0.  A fault counts only for calls
  // that reach the file.
  [[nodiscard]] int Check(Op op, bool modifies) {
    if (closed_) return EBADF;
    // Each crash raises the file system's epoch, so a handle opened before it fails from then on.
    if (epoch_ != fs_->epoch_) return EIO;
    if (modifies && !Writes(mode_.access)) return EBADF;
    return fs_->TakeFault(op);
  }

  void Release() {
    // A handle that was closed explicitly comes here again from its destructor, and the second
    // call must do nothing.
    if (closed_) return;
    closed_ = true;
    // The crash has already emptied the list of opens.
    if (epoch_ != fs_->epoch_) return;
    auto& opens = inode_->opens;
    opens.erase(std::remove_if(opens.begin(), opens.end(), [&](const Inode::OpenEntry& o) { return o.id == id_; }),
                opens.end());
  }

  SimulatedFileSystem* fs_;
  std::shared_ptr<Inode> inode_;
  std::string path_;
  uint64_t id_;
  uint64_t epoch_;
  FileOpenMode mode_;
  bool closed_ = false;
};

// --- the file system -------------------------------------------------------------

SimulatedFileSystem::SimulatedFileSystem() : maxFileSize_(std::numeric_limits<int64_t>::max()) {}
SimulatedFileSystem::~SimulatedFileSystem() = default;

// Called once per counted operation, with the lock held. The power cut goes before injected
// faults, and once the power is gone each counted operation fails with EIO until a crash or a new
// CutPower resets the state.
int SimulatedFileSystem::TakeFault(Op op) {
  if (cut_.dead) return EIO;
  // With a countdown of 3 two operations pass and the third fails. Zero means that no cut is
  // planned, and testing it first keeps the decrement from wrapping.
  if (cut_.countdown > 0 && --cut_.countdown == 0) {
    cut_.dead = true;
    if (op == kWrite || op == kSync) {
      // Only the caller knows the bytes under way, so it works out what reached the disk and
      // clears this flag under the same lock.
      cutNow_ = true;
    } else {
      KeepSomeNameChanges();
    }
    return EIO;
  }
  // Operations outside the mask neither fail nor count.
  if (!fault_.armed || !(fault_.mask & OpMask(op))) return 0;
  if (fault_.countdown > 1) {
    --fault_.countdown;
    return 0;
  }
  // A persistent fault stays armed with a countdown of 0, so each later operation in the mask
  // fails too; any other fires once.
  fault_.countdown = 0;
  if (!fault_.persistent) fault_.armed = false;
  return fault_.error;
}

void SimulatedFileSystem::Record(Operation entry) { log_.push_back(std::move(entry)); }

int SimulatedFileSystem::Open(const std::string& path, const FileOpenMode& mode, std::unique_ptr<FileHandle>* handle) {
  handle->reset();
  std::lock_guard<std::mutex> g(lock_);
  int e = TakeFault(kOpen);
  std::shared_ptr<Inode> inode;
  if (!e) {
    auto it = names_.find(path);
    if (it != names_.end()) inode = it->second;
    // The order of the tests picks the error: an exclusive create of an existing file is EEXIST
    // even when the file is read-only. A read-only file also refuses a plain create, since that
    // would empty it.
    if (!inode && !mode.create) e = ENOENT;
    else if (inode && mode.create && mode.exclusive) e = EEXIST;
    else if (inode && inode->readOnly && (Writes(mode.access) || mode.create)) e = EACCES;
  }
  if (!e && inode) {
    for (const Inode::OpenEntry& o : inode->opens) {
      // Checked in both directions: each present opener must admit the new access, and the new
      // share must admit theirs. With an opener of access 0 and share 2, a second such open fits,
      // but access 2 gets EBUSY because it writes.
      bool fits = (!Reads(mode.access) || AllowsReads(o.share)) && (!Writes(mode.access) || AllowsWrites(o.share)) &&
                  (!Reads(o.access) || AllowsReads(mode.share)) && (!Writes(o.access) || AllowsWrites(mode.share));
      if (!fits) e = EBUSY;
    }
  }
  Record({kOpen, path, {}, 0, 0, e});
  if (e) return e;
  if (!inode) {
    inode = std::make_shared<Inode>();
    // The name is visible at once, while its creation waits for a sync of the directory.
    names_[path] = inode;
    volatileNameChanges_.push_back({NameChange::kCreate, {}, path, inode});
  } else if (mode.create && !inode->data.empty()) {
    // The inode is kept, so other handles on the file see it empty as well; the disk holds the old
    // bytes until the resize reaches it.
    inode->data.clear();
    inode->volatileChanges.push_back({false, 0, {}});
  }
  // As on disk: the new name is made durable before the open returns.
  if (mode.create && !mode.unsyncedName)
    if (int d = SyncDirectoryLocked(qrDirectoryOf(path))) return d;
  // Reached only after the directory sync has succeeded or was not wanted; a failed one returns
  // with the name in place but no sharing entry taken.
  uint64_t id = nextHandleId_++;
  inode->opens.push_back({id, mode.access, mode.share});
  *handle = std::make_unique<Handle>(this, inode, path, id, epoch_, mode);
  return 0;
}

int SimulatedFileSystem::OpenUnnamed(const std::string& directory, std::unique_ptr<FileHandle>* handle) {
  handle->reset();
  std::lock_guard<std::mutex> g(lock_);
  const std::string path = qrNormalFolder(directory) + "/(unnamed)";
  const int e = TakeFault(kOpen);
  Record({kOpen, path, {}, 0, 0, e});
  if (e) return e;
  FileOpenMode mode;
  mode.create = true;
  // The inode enters no name map, so no other open can find it, it has no name change to sync, and
  // it goes away with its handle. The path above serves only the log.
  auto inode = std::make_shared<Inode>();
  const uint64_t id = nextHandleId_++;
  inode->opens.push_back({id, mode.access, mode.share});
  *handle = std::make_unique<Handle>(this, inode, path, id, epoch_, mode);
  return 0;
}

int SimulatedFileSystem::Stat(const std::string& path, FileStatus* status) {
  *status = FileStatus();
  std::lock_guard<std::mutex> g(lock_);
  int e = TakeFault(kStat);
  if (!e) {
    auto it = names_.find(path);
    if (it != names_.end()) {
      status->exists = true;
      status->size = it->second->data.size();
      status->writable = !it->second->readOnly;
    } else {
      std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
      // Directories are not stored: a path is one when some file name begins with it and a slash.
      // The slash keeps "/data2/x" from making "/data" a directory, and the first name not below
      // the prefix is enough to decide.
      auto next = names_.lower_bound(prefix);
      if (path == "/" || (next != names_.end() && next->first.compare(0, prefix.size(), prefix) == 0)) {
        status->exists = status->isDirectory = status->writable = true;
      } else {
        e = ENOENT;
      }
    }
  }
  Record({kStat, path, {}, 0, 0, e});
  return e;
}

int SimulatedFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  return RemoveLocked(path, true);
}

// Leaves the removal waiting, so a crash may bring the name back.
int SimulatedFileSystem::RemoveUnsynced(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  return RemoveLocked(path, false);
}

int SimulatedFileSystem::RemoveLocked(const std::string& path, bool syncDirectory) {
  int e = TakeFault(kRemove);
  auto it = names_.find(path);
  if (!e && it == names_.end()) e = ENOENT;
  Record({kRemove, path, {}, 0, 0, e});
  if (e) return e;
  // Takes the inode along before the name is erased, as the iterator is gone afterwards.
  volatileNameChanges_.push_back({NameChange::kRemove, path, {}, it->second});
  names_.erase(it);
  // An error from here means that the removal may not be durable; the visible name is already
  // gone. Renames behave alike.
  return syncDirectory ? SyncDirectoryLocked(qrDirectoryOf(path)) : 0;
}

void SimulatedFileSystem::KeepSomeNameChanges() {
  std::mt19937_64 rng(cut_.seed);
  // With three changes waiting this gives 0 to 3. Only a leading run is applied, so a later change
  // never reaches the disk without the earlier ones; the rest wait for the crash.
  const size_t keep = rng() % (volatileNameChanges_.size() + 1);
  for (size_t i = 0; i < keep; ++i) ApplyNameChange(volatileNameChanges_[i]);
  volatileNameChanges_.erase(volatileNameChanges_.begin(), volatileNameChanges_.begin() + keep);
}

int SimulatedFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(lock_);
  return RenameLocked(from, to, false);
}

int SimulatedFileSystem::Replace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(lock_);
  return RenameLocked(from, to, true);
}

int SimulatedFileSystem::RenameLocked(const std::string& from, const std::string& to, bool replace) {
  int e = TakeFault(kRename);
  auto it = names_.find(from);
  if (!e && it == names_.end()) e = ENOENT;
  if (!e && !replace && names_.count(to)) e = EEXIST;
  Record({kRename, from, to, 0, 0, e});
  if (e) return e;
  // Held here because the erase ends the map's own share. Erasing before assigning also lets a
  // replace of a name by itself keep the name.
  std::shared_ptr<Inode> inode = it->second;
  names_.erase(it);
  names_[to] = inode;
  volatileNameChanges_.push_back({NameChange::kRename, from, to, inode});
  int d = SyncDirectoryLocked(qrDirectoryOf(to));
  // The rename touches both directories, so the first sync has already applied it; the second
  // still counts as an operation of its own that is logged and can fail.
  if (!d && qrDirectoryOf(from) != qrDirectoryOf(to)) d = SyncDirectoryLocked(qrDirectoryOf(from));
  return d;
}

void SimulatedFileSystem::ApplyNameChange(const NameChange& c) {
  switch (c.kind) {
    case NameChange::kCreate:
      durableNames_[c.to] = c.inode;
      break;
    case NameChange::kRemove: {
      auto it = durableNames_.find(c.from);
      // Dropped only while it still leads to this inode, so a durable name that belongs to another
      // file stays.
      if (it != durableNames_.end() && it->second == c.inode) durableNames_.erase(it);
      break;
    }
    case NameChange::kRename: {
      auto it = durableNames_.find(c.from);
      if (it != durableNames_.end() && it->second == c.inode) durableNames_.erase(it);
      // Overwrites a name already there, so a replace needs no separate removal of the old target.
      durableNames_[c.to] = c.inode;
      break;
    }
  }
}

int SimulatedFileSystem::SyncDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> g(lock_);
  return SyncDirectoryLocked(directory);
}

int SimulatedFileSystem::SyncDirectoryLocked(const std::string& directory) {
  int e = TakeFault(kSyncDirectory);
  Record({kSyncDirectory, directory, {}, 0, 0, e});
  if (e) return e;
  // Finds the last change that touches the directory and applies everything up to it, other
  // directories included, to keep the order. With waiting changes in /a, /b, /a and /b, syncing /a
  // applies the first three and leaves the fourth.
  size_t last = volatileNameChanges_.size();
  while (last > 0 && !volatileNameChanges_[last - 1].Touches(directory)) --last;
  for (size_t i = 0; i < last; ++i) ApplyNameChange(volatileNameChanges_[i]);
  volatileNameChanges_.erase(volatileNameChanges_.begin(), volatileNameChanges_.begin() + last);
  return 0;
}

int SimulatedFileSystem::ListDirectory(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  std::lock_guard<std::mutex> g(lock_);
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  for (auto it = names_.lower_bound(prefix); it != names_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    std::string rest = it->first.substr(prefix.size());
    // Only files directly in the directory are listed: of /data/a and /data/sub/b, listing /data
    // gives "a" alone, without "sub".
    if (!rest.empty() && rest.find('/') == std::string::npos) names->push_back(std::move(rest));
  }
  return 0;
}

uint64_t SimulatedFileSystem::GetMaxFileSize(const std::string&) {
  std::lock_guard<std::mutex> g(lock_);
  return maxFileSize_;
}

int SimulatedFileSystem::GetFreeSpace(const std::string&, uint64_t* bytes) {
  std::lock_guard<std::mutex> g(lock_);
  *bytes = freeSpace_ < 0 ? 0 : static_cast<uint64_t>(freeSpace_);
  return freeSpace_ < 0 ? ENOSYS : 0;
}

// A negative figure makes GetFreeSpace answer ENOSYS with 0 bytes. Writes neither lower the figure
// nor check it.
void SimulatedFileSystem::SetFreeSpace(int64_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  freeSpace_ = bytes;
}

// --- test controls ---------------------------------------------------------------------

std::vector<SimulatedFileSystem::Operation> SimulatedFileSystem::Log() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

void SimulatedFileSystem::ClearLog() {
  std::lock_guard<std::mutex> g(lock_);
  log_.clear();
}

void SimulatedFileSystem::InjectFault(uint64_t nth, int error, uint32_t opMask, bool persistent) {
  std::lock_guard<std::mutex> g(lock_);
  // Replaces any earlier fault; an nth of 0 leaves the new one disarmed.
  fault_ = {nth > 0, nth, error, opMask, persistent};
}

void SimulatedFileSystem::ClearFaults() {
  std::lock_guard<std::mutex> g(lock_);
  fault_ = Fault();
}

void SimulatedFileSystem::CutPower(uint64_t nth, uint64_t seed) {
  std::lock_guard<std::mutex> g(lock_);
  // Also brings the power back if it was gone. An nth of 0 plans no cut.
  cut_ = PowerCutState{nth, false, seed};
}

bool SimulatedFileSystem::PowerCut() const {
  std::lock_guard<std::mutex> g(lock_);
  return cut_.dead;
}

void SimulatedFileSystem::Crash() {
  std::lock_guard<std::mutex> g(lock_);
  CrashLocked(false, 0);
}

void SimulatedFileSystem::CrashRandomly(uint64_t seed) {
  std::lock_guard<std::mutex> g(lock_);
  CrashLocked(true, seed);
}

void SimulatedFileSystem::CrashLocked(bool random, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<Inode*> seen;
  auto settle = [&](const std::shared_ptr<Inode>& inode) {
    // One inode may be reached by several names and changes but is settled once.
    if (!seen.insert(inode.get()).second) return;
    // Starts from the disk's bytes; a plain crash stops there, and a random one lets some waiting
    // changes through in their order.
    Bytes data = inode->durable;
    if (random) {
      for (const Inode::Change& c : inode->volatileChanges) {
        if (!c.isWrite) {
          if (rng() % 2) data.resize(c.offset);
          continue;
        }
        switch (rng() % 3) {
          case 0: break;  // lost
          case 1: data.write(c.offset, c.bytes, 0, c.bytes.size()); break;
          default: OverwriteTorn(data, c.offset, c.bytes, rng);  // torn: each sector on its own
        }
      }
    }
    // Both sides now share the same pages, and the first write to either side separates the pages
    // it touches.
    inode->data = inode->durable = data;
    inode->volatileChanges.clear();
    inode->opens.clear();
  };
  for (auto& [name, inode] : names_) settle(inode);
  for (auto& [name, inode] : durableNames_) settle(inode);
  // Reaches files that are in neither map, such as one created and removed before a sync, because
  // the changes applied below may give them a name.
  for (auto& c : volatileNameChanges_) settle(c.inode);
  // Drawn apart from the data, so a name can survive while its file's bytes are lost, and the
  // other way round. A plain crash keeps no waiting name.
  size_t keep = random ? rng() % (volatileNameChanges_.size() + 1) : 0;
  for (size_t i = 0; i < keep; ++i) ApplyNameChange(volatileNameChanges_[i]);
  volatileNameChanges_.clear();
  names_ = durableNames_;
  ++epoch_;
  // The power is back for the next run, but an injected fault stays armed across the crash.
  cut_ = PowerCutState();
  cutNow_ = false;
}

void SimulatedFileSystem::SetMaxFileSize(uint64_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  // Checked by later writes and resizes only; a file that is already larger keeps its size.
  maxFileSize_ = bytes;
}

int SimulatedFileSystem::SetReadOnly(const std::string& path, bool readOnly) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = names_.find(path);
  if (it == names_.end()) return ENOENT;
  // Tested when a file is opened, so handles already open go on writing. It takes effect without a
  // sync and outlasts a crash.
  it->second->readOnly = readOnly;
  return 0;
}

std::optional<std::string> SimulatedFileSystem::Contents(const std::string& path, uint64_t offset,
                                                         uint64_t length) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = names_.find(path);
  if (it == names_.end()) return std::nullopt;
  // Looks past handles, faults and the log. An offset beyond the end gives an empty string, unlike
  // an unknown name, which gives no value.
  return it->second->data.slice(offset, length);
}

std::optional<std::string> SimulatedFileSystem::DurableContents(const std::string& path, uint64_t offset,
                                                                uint64_t length) const {
  std::lock_guard<std::mutex> g(lock_);
  // Goes by the durable names, so a file whose bytes were synced but whose name was not has no
  // value here.
  auto it = durableNames_.find(path);
  if (it == durableNames_.end()) return std::nullopt;
  return it->second->durable.slice(offset, length);
}

std::shared_ptr<SimulatedFileSystem> SimulatedFileSystem::Copy() const {
  auto copy = std::make_shared<SimulatedFileSystem>();
  std::lock_guard<std::mutex> g(lock_);
  // One twin per inode, however many names and changes reach it.
  std::map<const Inode*, std::shared_ptr<Inode>> twins;
  auto twin = [&](const std::shared_ptr<Inode>& inode) {
    std::shared_ptr<Inode>& t = twins[inode.get()];
    if (!t) {
      // Copying shares the pages, and each side makes its own copy of a page when it writes, so
      // the two file systems do not affect each other.
      t = std::make_shared<Inode>(*inode);
      // The open handles belong to the original, so no file in the copy is blocked by their
      // sharing.
      t->opens.clear();
    }
    return t;
  };
  for (const auto& [name, inode] : names_) copy->names_[name] = twin(inode);
  for (const auto& [name, inode] : durableNames_) copy->durableNames_[name] = twin(inode);
  for (const NameChange& c : volatileNameChanges_) {
    copy->volatileNameChanges_.push_back(c);
    // The copied change still points to the original's inode; without its twin, applying it would
    // tie the copy's names to the original's files.
    copy->volatileNameChanges_.back().inode = twin(c.inode);
  }
  copy->log_ = log_;
  copy->epoch_ = epoch_;
  copy->nextHandleId_ = nextHandleId_;
  copy->maxFileSize_ = maxFileSize_;
  copy->freeSpace_ = freeSpace_;
  copy->fault_ = fault_;
  copy->cut_ = cut_;
  copy->cutNow_ = cutNow_;
  return copy;
}

size_t SimulatedFileSystem::VolatileWriteCount() const {
  std::lock_guard<std::mutex> g(lock_);
  std::set<Inode*> seen;
  size_t n = 0;
  auto count = [&](const std::shared_ptr<Inode>& inode) {
    if (!seen.insert(inode.get()).second) return;
    // Adds one for a write and nothing for a resize.
    for (const auto& c : inode->volatileChanges) n += c.isWrite;
  };
  // The set keeps a file with both a visible and a durable name from counting twice; files with
  // neither, such as unnamed ones, are left out.
  for (auto& [name, inode] : names_) count(inode);
  for (auto& [name, inode] : durableNames_) count(inode);
  return n;
}

}  // namespace qr
