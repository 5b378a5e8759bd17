#include "transport/media/qrtmSharedMemoryTransport.h"
#include "foundation/class_info.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrsdConst.h"
#include "foundation/sanitizers.h"
#include "foundation/thread_deadline.h"
#include "foundation/thread_priority.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if QR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace qr {

namespace {

// pthread_mutex_clocklock with a monotonic deadline.  The thread sanitizer of
// our compiler does not see this call: without the annotations it would take
// the later unlock for one of a mutex nobody holds, and miss the ordering the
// lock gives.
int ShmClockLock(pthread_mutex_t* m, const timespec& until) {
#if QR_TSAN
  __tsan_mutex_pre_lock(m, 0);
  int r = ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
  __tsan_mutex_post_lock(m, r == 0 || r == EOWNERDEAD ? 0 : __tsan_mutex_try_lock_failed, 0);
  return r;
#else
  return ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
#endif
}

}  // namespace

// ---- one mapped object ----

class TqrShmMapping {
 public:
  TqrShmMapping(std::string name, uint8_t* base, size_t size, ino_t inode)
      : Name(std::move(name)), Base(base), Size(size), Inode(inode) {}
  ~TqrShmMapping() {
    if (Base != nullptr) ::munmap(Base, Size);
  }
  TqrShmMapping(const TqrShmMapping&) = delete;
  TqrShmMapping& operator=(const TqrShmMapping&) = delete;

  std::atomic_ref<uint32_t> Flags() const { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Base + 12)); }
  pthread_mutex_t* ChannelMutex() const { return reinterpret_cast<pthread_mutex_t*>(Base + 64); }
  pthread_cond_t* Cond() const { return reinterpret_cast<pthread_cond_t*>(Base + 128); }
  pthread_mutex_t* CreatorOwner() const { return reinterpret_cast<pthread_mutex_t*>(Base + 192); }
  pthread_mutex_t* OpenerOwner() const { return reinterpret_cast<pthread_mutex_t*>(Base + 256); }
  uint8_t* Buffer() const { return Base + qrShmHeaderSize; }

  const std::string Name;
  uint8_t* const Base;
  const size_t Size;
  const ino_t Inode;  // the object mapped, whatever its name names later
};

namespace {

static_assert(sizeof(pthread_mutex_t) <= 64 && sizeof(pthread_cond_t) <= 64, "header slots of 64 bytes");

constexpr uint32_t kWriterReady = 1;
constexpr uint32_t kReaderReady = 2;
constexpr uint32_t kDisconnected = 4;
constexpr uint32_t kCreatorAttached = 8;
constexpr uint32_t kOpenerAttached = 16;
constexpr uint32_t kRemoved = 32;  // a directory whose objects were unlinked
constexpr uint32_t kLayoutVersion = 1;

constexpr char kChannelMagic[] = "QRSHMCH1";
constexpr char kMutexMagic[] = "QRSHMMX1";
constexpr char kDirectoryMagic[] = "QRSHMDM1";
constexpr char kChannelPrefix[] = "TqrSharedMemoryServer_";
constexpr size_t kChannelSize = qrShmHeaderSize + qrShmBufferSize;
constexpr size_t kMaxChannelName = 255;

std::atomic<uint64_t> gChannelNumber{0};

// A name part that would change the object's path or break a listing.
void CheckNamePart(const std::string& part) {
  if (part.empty()) throw EqrBaseException(qrErrInvalidParameter, "An empty shared-memory name");
  for (unsigned char ch : part)
    if (ch == '/' || ch < 0x20 || ch == 0x7F)
      throw EqrBaseException(qrErrInvalidParameter, "A shared-memory name holds \"/\" or a control character");
}

std::string ObjectName(const std::string& base, const char* suffix) {
  std::string name = "/" + base + suffix;
  if (name.size() > kMaxChannelName) throw EqrBaseException(qrErrInvalidParameter, "A shared-memory name is too long");
  return name;
}

timespec MonotonicIn(uint32_t ms) {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// The channel mutex: a holder that died left nothing half-done that the
// flags do not show, so its state is taken as it is.
void LockRobust(pthread_mutex_t* m) {
  int r = ::pthread_mutex_lock(m);
  if (r == EOWNERDEAD) {
    ::pthread_mutex_consistent(m);
    return;
  }
  if (r != 0) throw EqrSharedMemoryDisconnected();
}

// True when the owner thread of `m` is gone: owner-dead, or free although
// its owner had taken it (released at a disconnect).
bool OwnerGone(pthread_mutex_t* m) {
  int r = ::pthread_mutex_trylock(m);
  if (r == EBUSY) return false;
  if (r == EOWNERDEAD) {
    ::pthread_mutex_consistent(m);
    ::pthread_mutex_unlock(m);
    return true;
  }
  if (r == 0) ::pthread_mutex_unlock(m);
  return true;
}

void InitMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  ::pthread_mutexattr_init(&a);
  ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(m, &a);
  ::pthread_mutexattr_destroy(&a);
}

void InitHeader(const TqrShmMapping& m) {
  qrPutLE32(m.Base + 8, kLayoutVersion);
  qrPutLE32(m.Base + 16, static_cast<uint32_t>(::getpid()));
  InitMutex(m.ChannelMutex());
  pthread_condattr_t ca;
  ::pthread_condattr_init(&ca);
  ::pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  ::pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  ::pthread_cond_init(m.Cond(), &ca);
  ::pthread_condattr_destroy(&ca);
  InitMutex(m.CreatorOwner());
  InitMutex(m.OpenerOwner());
}

bool HasMagic(const TqrShmMapping& m, const char* magic) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(m.Base)).load(std::memory_order_acquire) ==
         qrGetLE64(reinterpret_cast<const uint8_t*>(magic));
}

void SetMagic(const TqrShmMapping& m, const char* magic) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(m.Base))
      .store(qrGetLE64(reinterpret_cast<const uint8_t*>(magic)), std::memory_order_release);
}

std::shared_ptr<TqrShmMapping> MapFd(int fd, const std::string& name, size_t size) {
  struct stat st{};
  (void)::fstat(fd, &st);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) qrRaiseOSError("TqrSharedMemoryBase", 0, e);
  return std::make_shared<TqrShmMapping>(name, static_cast<uint8_t*>(p), size, st.st_ino);
}

// Opens an existing object of exactly `size` bytes whose header carries
// `magic` (a creator still writing it is given up to `patience` ms).
// `mapped` bytes of it are mapped (0: all).
std::shared_ptr<TqrShmMapping> OpenObject(const std::string& name, size_t size, const char* magic,
                                          uint32_t patience = 200, size_t mapped = 0) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) qrRaiseOSError("TqrSharedMemoryBase", 0, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size) {
    // Not ours, or its creator has not sized it yet.
    ::close(fd);
    qrRaiseOSError("TqrSharedMemoryBase", 0, EINVAL);
  }
  std::shared_ptr<TqrShmMapping> m = MapFd(fd, name, mapped != 0 ? mapped : size);
  uint64_t until = qrTickCount64() + patience;
  while (!HasMagic(*m, magic)) {
    if (qrTickCount64() >= until) qrRaiseOSError("TqrSharedMemoryBase", 0, EINVAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (qrGetLE32(m->Base + 8) != kLayoutVersion) qrRaiseOSError("TqrSharedMemoryBase", 0, EINVAL);
  return m;
}

// An existing object is stale when it never got its header (its creator
// died on the way) or its creator's owner mutex is owner-dead.
bool IsStale(const std::string& name, size_t size, const char* magic, ino_t& inode) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // gone meanwhile: try again
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  inode = st.st_ino;
  if (static_cast<size_t>(st.st_size) != size) {
    ::close(fd);
    // A creator sizes the object right after making it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0 || st.st_ino != inode || static_cast<size_t>(st.st_size) != size) {
      ::close(fd);
      return st.st_ino == inode;
    }
  }
  std::shared_ptr<TqrShmMapping> m = MapFd(fd, name, size);
  for (int i = 0; i < 40 && !HasMagic(*m, magic); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!HasMagic(*m, magic)) return true;
  return (m->Flags().load() & kCreatorAttached) != 0 && OwnerGone(m->CreatorOwner());
}

// Unlinks `name` when it still is the object `inode` (another process may
// have replaced it meanwhile).
void UnlinkIfSame(const std::string& name, ino_t inode) {
  int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && st.st_ino == inode;
  ::close(fd);
  if (same) ::shm_unlink(name.c_str());
}

// Makes a new object with a fresh header; the owner thread takes the
// creator's (alive) mutex before the magic is written, so an object with
// its magic always has a live or an owner-dead creator.  A live object of
// that name fails with EEXIST; a stale one is replaced.
std::shared_ptr<TqrShmMapping> CreateObject(const std::string& name, size_t size, const char* magic,
                                            TqrSharedMemoryMutexOwner* owner, uint32_t flags) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      ino_t inode = 0;
      if (e == EEXIST && attempt < 4) {
        if (IsStale(name, size, magic, inode)) UnlinkIfSame(name, inode);
        if (attempt < 3) continue;
      }
      qrRaiseOSError("TqrSharedMemoryBase", 0, e);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      int e = errno;
      ::close(fd);
      ::shm_unlink(name.c_str());
      qrRaiseOSError("TqrSharedMemoryBase", 0, e);
    }
    std::shared_ptr<TqrShmMapping> m;
    try {
      m = MapFd(fd, name, size);
    } catch (...) {
      ::shm_unlink(name.c_str());
      throw;
    }
    InitHeader(*m);
    if (owner != nullptr) {
      if (!owner->AcquireMutex(m->CreatorOwner())) {
        ::shm_unlink(name.c_str());
        qrRaiseOSError("TqrSharedMemoryMutexOwner", 0, EOWNERDEAD);
      }
      flags |= kCreatorAttached;
    }
    m->Flags().store(flags);
    SetMagic(*m, magic);
    return m;
  }
}

bool ValidChannelName(const std::string& name) {
  if (name.size() < sizeof kChannelPrefix || name.size() > 200 || name.compare(0, sizeof kChannelPrefix - 1, kChannelPrefix) != 0)
    return false;
  for (size_t i = sizeof kChannelPrefix - 1; i < name.size(); ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || name[i] == '_')) return false;
  return true;
}

// The zero-terminated name at the start of a block.
std::string NameInBlock(const uint8_t* v) {
  const char* p = reinterpret_cast<const char*>(v);
  return std::string(p, ::strnlen(p, 256));
}

}  // namespace

std::string qrShmListenBaseName(uint16_t port, const std::string& serverName) {
  CheckNamePart(serverName);
  std::string base = "qrSharedMemoryTransport_" + std::to_string(port) + "_" + serverName + "_SharedMemory";
  (void)ObjectName(base, "_SharedMemory");  // the length check
  return base;
}

std::string qrShmListenMutexName(uint16_t port, const std::string& serverName) {
  CheckNamePart(serverName);
  return ObjectName("qrSharedMemoryTransport_" + std::to_string(port) + "_" + serverName, "_Mutex");
}

std::string qrShmDictionaryName(uint16_t port, const char* suffix) {
  return ObjectName("TqrSharedMemoryDictionary_" + std::to_string(port), suffix);
}

uint32_t qrShmBlockCount(uint32_t total) { return static_cast<uint32_t>((uint64_t{total} + qrShmBufferSize - 1) / qrShmBufferSize); }

// ---- the mutex owner ----

TqrSharedMemoryMutexOwner::TqrSharedMemoryMutexOwner() : thread_([this] { Loop(); }) {}

TqrSharedMemoryMutexOwner::~TqrSharedMemoryMutexOwner() { Terminate(); }

void TqrSharedMemoryMutexOwner::Terminate() {
  {
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TqrSharedMemoryMutexOwner::Loop() {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    Request* r = queue_.front();
    queue_.pop_front();
    l.unlock();
    bool ok = false;
    if (r->Acquire) {
      int rc = ::pthread_mutex_trylock(r->Mutex);
      if (rc == EBUSY) {
        timespec until = MonotonicIn(1000);
        rc = ShmClockLock(r->Mutex, until);
      }
      if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(r->Mutex);
      ok = rc == 0;
    } else {
      ok = ::pthread_mutex_unlock(r->Mutex) == 0;
    }
    l.lock();
    r->Ok = ok;
    r->Done = true;
    done_.notify_all();
  }
  // Whatever is held stays held: the thread's end leaves it owner-dead.
  alive_.store(false);
  for (Request* r : queue_) r->Done = true;
  queue_.clear();
  done_.notify_all();
}

bool TqrSharedMemoryMutexOwner::Run(pthread_mutex_t* m, bool acquire) {
  Request r;
  r.Mutex = m;
  r.Acquire = acquire;
  std::unique_lock<std::mutex> l(lock_);
  if (stop_) return false;
  queue_.push_back(&r);
  wake_.notify_all();
  done_.wait(l, [&] { return r.Done; });
  return r.Ok;
}

bool TqrSharedMemoryMutexOwner::AcquireMutex(pthread_mutex_t* m) { return Run(m, true); }

void TqrSharedMemoryMutexOwner::ReleaseMutex(pthread_mutex_t* m) { (void)Run(m, false); }

// ---- channels ----

std::shared_ptr<TqrSharedMemoryBase> TqrSharedMemoryBase::CreateNew(const std::string& baseName,
                                                                    std::shared_ptr<TqrSharedMemoryMutexOwner> owner) {
  std::shared_ptr<TqrSharedMemoryBase> c(new TqrSharedMemoryBase());
  c->base_ = !baseName.empty() ? baseName
                               : kChannelPrefix + std::to_string(::getpid()) + "_" +
                                     std::to_string(gChannelNumber.fetch_add(1) + 1);
  c->owner_ = std::move(owner);
  c->creator_ = true;
  c->signalOnClose_ = true;
  // The buffer starts free for the writer.
  c->map_ = CreateObject(ObjectName(c->base_, "_SharedMemory"), kChannelSize, kChannelMagic, c->owner_.get(),
                         kReaderReady);
  c->held_ = c->map_->CreatorOwner();
  c->handedOver_.store(true);
  return c;
}

std::shared_ptr<TqrSharedMemoryBase> TqrSharedMemoryBase::OpenExisting(const std::string& baseName, bool signalOnClose,
                                                                       std::shared_ptr<TqrSharedMemoryMutexOwner> owner) {
  std::shared_ptr<TqrSharedMemoryBase> c(new TqrSharedMemoryBase());
  c->base_ = baseName;
  c->signalOnClose_ = signalOnClose;
  c->map_ = OpenObject(ObjectName(baseName, "_SharedMemory"), kChannelSize, kChannelMagic);
  if (owner) {
    // One writer per connection channel: a second opener is refused.
    LockRobust(c->map_->ChannelMutex());
    bool taken = (c->map_->Flags().load() & kOpenerAttached) != 0;
    bool ok = !taken && owner->AcquireMutex(c->map_->OpenerOwner());
    if (ok) c->map_->Flags().fetch_or(kOpenerAttached);
    ::pthread_mutex_unlock(c->map_->ChannelMutex());
    if (!ok) qrRaiseOSError("TqrSharedMemoryClient", 0, EBUSY);
    c->owner_ = std::move(owner);
    c->held_ = c->map_->OpenerOwner();
    // Both ends have it mapped: the name is not needed any more.
    ::shm_unlink(c->map_->Name.c_str());
  }
  c->handedOver_.store(true);
  return c;
}

TqrSharedMemoryBase::~TqrSharedMemoryBase() {
  if (!map_) return;
  Disconnect();
  // Only our own object: a name taken over meanwhile stays.
  if (creator_) UnlinkIfSame(map_->Name, map_->Inode);
}

void TqrSharedMemoryBase::LinkPartner(TqrSharedMemoryBase& other) {
  if (partner_ || other.partner_) return;
  partner_ = other.map_;
  other.partner_ = map_;
}

uint32_t TqrSharedMemoryBase::Flags() const { return map_->Flags().load(); }

bool TqrSharedMemoryBase::PeerGoneLocked() {
  for (const TqrShmMapping* m : {map_.get(), partner_.get()}) {
    if (m == nullptr) continue;
    uint32_t f = m->Flags().load();
    if ((f & kDisconnected) != 0) return true;
    if ((f & kCreatorAttached) != 0 && m->CreatorOwner() != held_ && OwnerGone(m->CreatorOwner())) return true;
    if ((f & kOpenerAttached) != 0 && m->OpenerOwner() != held_ && OwnerGone(m->OpenerOwner())) return true;
  }
  // This side's own owner thread may have ended too.
  return owner_ && !owner_->IsAlive();
}

bool TqrSharedMemoryBase::SpinFor(uint32_t bit) {
  return spin_.Spin([&] {
    return (map_->Flags().load(std::memory_order_acquire) & (bit | kDisconnected)) != 0 || disconnected_.load();
  });
}

void TqrSharedMemoryBase::WaitFor(uint32_t bit, uint64_t deadline) {
  pthread_mutex_t* cm = map_->ChannelMutex();
  // A hand-over the watch saw is taken without the channel mutex: the
  // partner may still hold it for the broadcast that follows its flag, and
  // locking it then would put this thread to sleep on the mutex after all.
  // Clearing a bit makes no waiter's condition true, so no wake-up is lost.
  if (SpinFor(bit) && !disconnected_.load() && (!owner_ || owner_->IsAlive()) &&
      (map_->Flags().fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0)
    return;
  LockRobust(cm);
  for (;;) {
    // Without its owner thread this side counts as gone for its peers, so
    // it stops too, even with data waiting.
    if (disconnected_.load() || (owner_ && !owner_->IsAlive())) break;
    uint32_t f = map_->Flags().load();
    if ((f & bit) != 0) {
      map_->Flags().fetch_and(~bit);
      ::pthread_mutex_unlock(cm);
      return;
    }
    if (PeerGoneLocked()) break;
    uint64_t now = qrTickCount64();
    if (deadline != 0 && now >= deadline) break;
    uint32_t slice = qrShmWaitSlice;
    if (deadline != 0) slice = static_cast<uint32_t>(std::min<uint64_t>(slice, deadline - now));
    timespec until = MonotonicIn(slice);
    if (::pthread_cond_timedwait(map_->Cond(), cm, &until) == EOWNERDEAD) ::pthread_mutex_consistent(cm);
  }
  ::pthread_mutex_unlock(cm);
  Disconnect();
  throw EqrSharedMemoryDisconnected();
}

void TqrSharedMemoryBase::ReleaseBuffer() {
  if (disconnected_.load()) throw EqrSharedMemoryDisconnected();
  if (handedOver_.load()) return;
  pthread_mutex_t* cm = map_->ChannelMutex();
  LockRobust(cm);
  map_->Flags().fetch_or(creator_ ? kReaderReady : kWriterReady);
  ::pthread_cond_broadcast(map_->Cond());
  ::pthread_mutex_unlock(cm);
  handedOver_.store(true);
}

uint8_t* TqrSharedMemoryBase::WaitForData(uint64_t deadline) {
  ReleaseBuffer();
  handedOver_.store(false);
  WaitFor(kWriterReady, deadline);
  return map_->Buffer();
}

uint8_t* TqrSharedMemoryBase::AcquireForWrite(uint32_t timeout) {
  if (disconnected_.load()) throw EqrSharedMemoryDisconnected();
  if (!handedOver_.load()) throw EqrSharedMemoryLocked("SharedMemory is locked");
  WaitFor(kReaderReady, qrTickCount64() + std::max<uint32_t>(timeout, 1));
  handedOver_.store(false);
  return map_->Buffer();
}

void TqrSharedMemoryBase::Write(const void* data, size_t count) {
  if (count > qrShmBufferSize) throw EqrBaseException(qrErrInvalidParameter, "A block is larger than the buffer");
  uint8_t* v = AcquireForWrite();
  std::memcpy(v, data, count);
  ReleaseBuffer();
}

void TqrSharedMemoryBase::Disconnect() {
  if (disconnected_.exchange(true)) return;
  pthread_mutex_t* cm = map_->ChannelMutex();
  try {
    LockRobust(cm);
    if (signalOnClose_) map_->Flags().fetch_or(kDisconnected);
    ::pthread_cond_broadcast(map_->Cond());
    ::pthread_mutex_unlock(cm);
  } catch (...) {
    // A mutex that cannot be recovered: the peer sees the owner go instead.
  }
  // `held_` stays as it is: waits of other threads compare with it.
  if (held_ != nullptr && owner_) owner_->ReleaseMutex(held_);
}

void TqrSharedMemoryBase::RecoverAbandonedBuffer() {
  LockRobust(map_->ChannelMutex());
  if ((map_->Flags().load() & (kWriterReady | kReaderReady)) == 0) {
    map_->Flags().fetch_or(kReaderReady);
    ::pthread_cond_broadcast(map_->Cond());
  }
  ::pthread_mutex_unlock(map_->ChannelMutex());
}

bool TqrSharedMemoryBase::IsDisconnected() {
  if (disconnected_.load()) return true;
  bool gone = true;
  try {
    LockRobust(map_->ChannelMutex());
    gone = PeerGoneLocked();
    ::pthread_mutex_unlock(map_->ChannelMutex());
  } catch (...) {
  }
  if (gone) Disconnect();
  return disconnected_.load();
}

// ---- frames over a channel ----

namespace {

// Writes one frame block by block; the block count goes into the header.
void WriteFrameTo(TqrSharedMemoryBase& ch, const TqrFrameHeader& header, const std::string* errorText, const void* body,
                  uint32_t length) {
  TqrFrameHeader h = header;
  uint64_t total = uint64_t{qrFrameHeaderSize} + length + (errorText != nullptr ? 4 + errorText->size() : 0);
  if (total > 0xFFFFFFFFu) throw EqrBaseException(qrErrInvalidParameter, "The frame is too large");
  h.TotalSize = static_cast<uint32_t>(total);
  h.BlockCount = qrShmBlockCount(h.TotalSize);
  uint8_t head[qrFrameHeaderSize];
  h.Encode(head);
  uint8_t textLength[4];
  struct Piece {
    const uint8_t* Data;
    size_t Length;
  } pieces[4];
  int n = 0;
  pieces[n++] = {head, sizeof head};
  if (errorText != nullptr) {
    qrPutLE32(textLength, static_cast<uint32_t>(errorText->size()));
    pieces[n++] = {textLength, 4};
    pieces[n++] = {reinterpret_cast<const uint8_t*>(errorText->data()), errorText->size()};
  }
  pieces[n++] = {static_cast<const uint8_t*>(body), body != nullptr ? length : 0};
  int piece = 0;
  size_t offset = 0;
  for (uint32_t block = 0; block < h.BlockCount; ++block) {
    uint8_t* v = ch.AcquireForWrite();
    size_t filled = 0;
    while (filled < qrShmBufferSize && piece < n) {
      size_t take = std::min(pieces[piece].Length - offset, qrShmBufferSize - filled);
      if (take > 0) std::memcpy(v + filled, pieces[piece].Data + offset, take);
      filled += take;
      offset += take;
      if (offset == pieces[piece].Length) {
        ++piece;
        offset = 0;
      }
    }
    ch.ReleaseBuffer();
  }
}

// Reads one frame: its header, then the bytes after it.  A total size
// outside 32 .. `limit` or a block count that does not match it is a peer
// out of step: the channel is disconnected before anything is allocated.
// Later blocks are awaited until `deadline` or, with `stall`, that many ms
// each.
void ReadFrameFrom(TqrSharedMemoryBase& ch, TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit,
                   uint64_t deadline, uint32_t stall) {
  const uint8_t* v = ch.WaitForData(deadline);
  header = TqrFrameHeader::Decode(v);
  const uint32_t total = header.TotalSize;
  if (total < qrFrameHeaderSize || total > limit || header.BlockCount != qrShmBlockCount(total)) {
    ch.Disconnect();
    throw EqrSharedMemoryDisconnected();
  }
  size_t first = std::min<size_t>(total, qrShmBufferSize);
  body.assign(v + qrFrameHeaderSize, v + first);
  size_t left = total - first;
  while (left > 0) {
    uint64_t until = deadline;
    if (stall != 0) until = qrTickCount64() + stall;
    v = ch.WaitForData(until);
    size_t n = std::min<size_t>(left, qrShmBufferSize);
    body.insert(body.end(), v, v + n);
    left -= n;
  }
  ch.ReleaseBuffer();
}

}  // namespace

// ---- the directory of servers ----

TqrSharedMemoryDictionary::TqrSharedMemoryDictionary(uint16_t port) : port_(port) { Open(); }

TqrSharedMemoryDictionary::~TqrSharedMemoryDictionary() { Close(); }

void TqrSharedMemoryDictionary::Open() {
  const std::string mutexName = qrShmDictionaryName(port_, "_Mutex");
  for (int attempt = 0; !mutex_; ++attempt) {
    try {
      mutex_ = OpenObject(mutexName, qrShmHeaderSize, kDirectoryMagic, 1000);
    } catch (const EqrBaseException& e) {
      if (attempt >= 4) throw;
      if (e.GetOSError() != ENOENT) {
        // Still without its header after a second: its creator died.
        ::shm_unlink(mutexName.c_str());
        continue;
      }
      try {
        mutex_ = CreateObject(mutexName, qrShmHeaderSize, kDirectoryMagic, nullptr, 0);
      } catch (const EqrBaseException& made) {
        if (made.GetOSError() != EEXIST) throw;
      }
    }
  }
  Lock();
  try {
    const std::string slotsName = qrShmDictionaryName(port_, "_SharedMemory");
    int fd = ::shm_open(slotsName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) qrRaiseOSError("TqrSharedMemoryDictionary", 0, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) != qrShmDictionarySize &&
                                  ::ftruncate(fd, static_cast<off_t>(qrShmDictionarySize)) != 0)) {
      int e = errno;
      ::close(fd);
      qrRaiseOSError("TqrSharedMemoryDictionary", 0, e);
    }
    slots_ = MapFd(fd, slotsName, qrShmDictionarySize);
  } catch (...) {
    Unlock();
    mutex_.reset();
    throw;
  }
  Unlock();
}

void TqrSharedMemoryDictionary::Close() {
  probes_.clear();
  slots_.reset();
  mutex_.reset();
}

void TqrSharedMemoryDictionary::Lock() {
  for (int attempt = 0;; ++attempt) {
    if (!mutex_) Open();
    timespec until = MonotonicIn(5000);
    int r = ShmClockLock(mutex_->ChannelMutex(), until);
    if (r == EOWNERDEAD) r = ::pthread_mutex_consistent(mutex_->ChannelMutex());
    if (r != 0) qrRaiseOSError("TqrSharedMemoryDictionary", 0, r);
    if ((mutex_->Flags().load() & kRemoved) == 0 || attempt >= 4) return;
    // Another process emptied and removed the directory: take the new one.
    ::pthread_mutex_unlock(mutex_->ChannelMutex());
    Close();
  }
}

void TqrSharedMemoryDictionary::Unlock() { ::pthread_mutex_unlock(mutex_->ChannelMutex()); }

struct TqrSharedMemoryDictionary::Locked {
  explicit Locked(TqrSharedMemoryDictionary& d) : D(d) { D.Lock(); }
  ~Locked() { D.Unlock(); }
  TqrSharedMemoryDictionary& D;
};

namespace {

uint8_t* Slot(const std::shared_ptr<TqrShmMapping>& slots, uint32_t i) { return slots->Base + i * qrShmDictionarySlotSize; }
bool InUse(const uint8_t* s) { return qrGetLE32(s) == 0xFFFFFFFFu; }
std::string SlotName(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 5), s[4]); }
void FreeSlot(uint8_t* s) { std::memset(s, 0, qrShmDictionarySlotSize); }
// A name as a slot holds it: at most 255 characters.
std::string SlotText(const std::string& name) { return name.size() > 255 ? name.substr(0, 255) : name; }
// Frees the slot holding `cut` with `guid`, if one does.
void FreeSlotOf(const std::shared_ptr<TqrShmMapping>& slots, const std::string& cut, const TqrGuid& guid) {
  for (uint32_t i = 0; i < qrShmDictionarySlots; ++i) {
    uint8_t* s = Slot(slots, i);
    if (InUse(s) && qrSameText(SlotName(s), cut) && std::memcmp(s + 260, guid.data(), 16) == 0) {
      FreeSlot(s);
      return;
    }
  }
}

}  // namespace

void TqrSharedMemoryDictionary::PurgeLocked() {
  // The headers probed stay mapped between purges: unmapping costs every
  // thread of the process a TLB flush.  A name now naming another object
  // (a server made again) is mapped anew.
  std::map<std::string, std::shared_ptr<TqrShmMapping>> kept;
  for (uint32_t i = 0; i < qrShmDictionarySlots; ++i) {
    uint8_t* s = Slot(slots_, i);
    if (!InUse(s)) continue;
    bool gone = true;
    try {
      std::string name = SlotName(s);
      if (!name.empty()) {
        // The header tells: the disconnected bit or an owner-dead creator.
        const std::string object = ObjectName(qrShmListenBaseName(port_, name), "_SharedMemory");
        std::shared_ptr<TqrShmMapping>& probe = kept[object];
        auto known = probes_.find(object);
        if (known != probes_.end()) {
          int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0600);
          struct stat st{};
          if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == known->second->Inode) probe = known->second;
          if (fd >= 0) ::close(fd);
        }
        if (!probe) probe = OpenObject(object, kChannelSize, kChannelMagic, 0, qrShmHeaderSize);
        LockRobust(probe->ChannelMutex());
        uint32_t f = probe->Flags().load();
        gone = (f & kDisconnected) != 0 || ((f & kCreatorAttached) != 0 && OwnerGone(probe->CreatorOwner()));
        ::pthread_mutex_unlock(probe->ChannelMutex());
      }
    } catch (...) {
      gone = true;
    }
    if (gone) FreeSlot(s);
  }
  std::erase_if(kept, [](const auto& e) { return !e.second; });
  probes_.swap(kept);
}

bool TqrSharedMemoryDictionary::RemoveIfEmptyLocked() {
  for (uint32_t i = 0; i < qrShmDictionarySlots; ++i)
    if (InUse(Slot(slots_, i))) return false;
  // Nobody is listed: the objects go, so a normal stop leaves nothing.  A
  // process that has them open sees the mark and makes them again.
  mutex_->Flags().fetch_or(kRemoved);
  ::shm_unlink(slots_->Name.c_str());
  ::shm_unlink(mutex_->Name.c_str());
  return true;
}

void TqrSharedMemoryDictionary::Purge() {
  Lock();
  PurgeLocked();
  bool removed = RemoveIfEmptyLocked();
  Unlock();
  if (removed) Close();
}

void TqrSharedMemoryDictionary::Register(const std::string& name, const TqrGuid& guid, int32_t version) {
  Locked l(*this);
  const std::string cut = SlotText(name);
  FreeSlotOf(slots_, cut, guid);
  PurgeLocked();
  for (uint32_t i = 0; i < qrShmDictionarySlots; ++i) {
    uint8_t* s = Slot(slots_, i);
    if (InUse(s)) continue;
    s[4] = static_cast<uint8_t>(cut.size());
    std::memcpy(s + 5, cut.data(), cut.size());
    std::memcpy(s + 260, guid.data(), 16);
    qrPutLE32(s + 276, static_cast<uint32_t>(version));
    qrPutLE32(s, 0xFFFFFFFFu);
    return;
  }
  throw EqrSharedMemoryDictionaryException("SharedMemoryDictionary is full");
}

void TqrSharedMemoryDictionary::Unregister(const std::string& name, const TqrGuid& guid) {
  Lock();
  FreeSlotOf(slots_, SlotText(name), guid);
  bool removed = RemoveIfEmptyLocked();
  Unlock();
  if (removed) Close();
}

std::vector<TqrBroadcastReply> TqrSharedMemoryDictionary::Entries() {
  Lock();
  std::vector<TqrBroadcastReply> out;
  try {
    PurgeLocked();
    for (uint32_t i = 0; i < qrShmDictionarySlots; ++i) {
      const uint8_t* s = Slot(slots_, i);
      if (!InUse(s)) continue;
      TqrBroadcastReply r;
      r.ServerName = SlotName(s);
      std::memcpy(r.ServerGUID.data(), s + 260, 16);
      r.ServerVersion = static_cast<int32_t>(qrGetLE32(s + 276));
      out.push_back(std::move(r));
    }
  } catch (...) {
    Unlock();
    throw;
  }
  bool removed = out.empty() && RemoveIfEmptyLocked();
  Unlock();
  if (removed) Close();
  return out;
}

std::vector<std::string> TqrSharedMemoryDictionary::ListNames() {
  std::vector<std::string> names;
  for (TqrBroadcastReply& r : Entries()) names.push_back(std::move(r.ServerName));
  return names;
}

void TqrSharedMemoryDictionary::AnswerBroadcast(IqrBroadcastReplyHandler& handler) {
  // The handler runs outside the lock: it may be slow or raise.
  for (const TqrBroadcastReply& r : Entries()) handler.HandleReply(r);
}

// ---- connections ----

class TqrSharedMemoryTransport::ServerConnection : public TqrBaseServerConnection {
 public:
  ServerConnection(TqrSharedMemoryTransport& t, uint64_t id)
      : TqrBaseServerConnection(t), owner_(t), id_(id), accepted_(qrTickCount64()) {}
  ~ServerConnection() override { Close(); }

  void Send(const TqrFrameHeader& header, const std::string* errorText, const void* body,
            uint32_t length) override {
    if (shut_.load()) return;
    std::lock_guard<std::mutex> l(sendLock_);
    try {
      WriteFrameTo(*Write, header, errorText, body, length);
    } catch (...) {
      Close();
    }
  }

  bool ReadFrame(TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit) override {
    std::lock_guard<std::mutex> l(readLock_);
    try {
      ReadFrameFrom(*Read, header, body, limit, 0, owner_.LostConnectionTimeout);
      return true;
    } catch (...) {
      Close();
      return false;
    }
  }

  bool IsOpen() const override { return !shut_.load(); }

  void Disconnect() override {
    if (shut_.exchange(true)) return;
    if (Read) Read->Disconnect();
    if (Write) Write->Disconnect();
    owner_.Forget(id_);
  }

  std::string GetRemoteAddress() const override { return Write ? Write->BaseName() : std::string(); }
  uint64_t Accepted() const { return accepted_; }
  std::mutex& ReadLock() { return readLock_; }

  std::shared_ptr<TqrSharedMemoryBase> Read, Write;

 private:
  TqrSharedMemoryTransport& owner_;
  uint64_t id_;
  uint64_t accepted_;
  std::atomic<bool> shut_{false};
  std::mutex sendLock_, readLock_;
};

class TqrSharedMemoryTransport::ClientConnection : public TqrBaseClientConnection {
 public:
  explicit ClientConnection(TqrSharedMemoryTransport& t) : server_(t.ServerName) {
    if (!t.clientListen_ || !t.clientListenMutex_) throw EqrBaseException(qrErrCannotConnect);
    read_ = TqrSharedMemoryBase::CreateNew("", t.owner_);
    // The listen channel has many writers: they take turns on the server's
    // listen mutex.  One whose holder died is taken over; when that holder
    // had taken the buffer without handing it on, it is free again.
    pthread_mutex_t* turn = t.clientListenMutex_->ChannelMutex();
    timespec until = MonotonicIn(qrShmListenMutexTimeout);
    int r = ShmClockLock(turn, until);
    if (r == EOWNERDEAD) {
      ::pthread_mutex_consistent(turn);
      t.clientListen_->RecoverAbandonedBuffer();
      r = 0;
    }
    if (r != 0) throw EqrBaseException(qrErrLostConnection);
    try {
      const std::string& name = read_->BaseName();
      t.clientListen_->Write(name.c_str(), name.size() + 1);
    } catch (...) {
      ::pthread_mutex_unlock(turn);
      throw;
    }
    if (::pthread_mutex_unlock(turn) != 0) qrRaiseOSError("TqrSharedMemoryClientConnection", 0, EPERM);
    const uint8_t* v = read_->WaitForData(qrTickCount64() + std::max<uint32_t>(t.Timeout, 1));
    std::string answer = NameInBlock(v);
    if (!ValidChannelName(answer)) throw EqrSharedMemoryDisconnected();
    write_ = TqrSharedMemoryBase::OpenExisting(answer, true, t.owner_);
    read_->LinkPartner(*write_);
    read_->ReleaseBuffer();
  }
  ~ClientConnection() override { Disconnect(); }

  void Send(const TqrFrameHeader& header, const std::string* errorText, const void* body,
            uint32_t length) override {
    if (shut_.load()) throw EqrBaseException(qrErrLostConnection);
    try {
      WriteFrameTo(*write_, header, errorText, body, length);
    } catch (const EqrSharedMemoryDisconnected&) {
      Disconnect();
      throw EqrBaseException(qrErrLostConnection);
    }
  }

  void ReadFrame(TqrFrameHeader& header, std::vector<uint8_t>& body, uint32_t limit, uint64_t deadline) override {
    if (shut_.load()) throw EqrBaseException(qrErrLostConnection);
    try {
      ReadFrameFrom(*read_, header, body, limit, deadline, 0);
    } catch (const EqrSharedMemoryDisconnected&) {
      Disconnect();
      throw EqrBaseException(qrErrLostConnection);
    }
  }

  void Disconnect() override {
    if (shut_.exchange(true)) return;
    if (read_) read_->Disconnect();
    if (write_) write_->Disconnect();
  }

  std::string GetRemoteAddress() const override { return server_; }

 private:
  std::string server_;
  std::shared_ptr<TqrSharedMemoryBase> read_, write_;
  std::atomic<bool> shut_{false};
};

// ---- the transport ----

TqrSharedMemoryTransport::TqrSharedMemoryTransport(TComponent* owner) : TqrBasePooledTransport(owner) { Port = 16000; }

TqrSharedMemoryTransport::~TqrSharedMemoryTransport() {
  StopBeforeDestruction();
  DoStop();
}

bool TqrSharedMemoryTransport::IsSupported() const {
  std::string name = "/TqrSharedMemoryTransport_" + std::to_string(::getpid()) + "_" +
                     std::to_string(reinterpret_cast<uintptr_t>(this));
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, qrShmBufferSize) == 0;
  ::close(fd);
  ::shm_unlink(name.c_str());
  return ok;
}

std::unique_ptr<IqrActiveBroadcast> TqrSharedMemoryTransport::CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                                                   uint32_t interval) {
  // The dictionary is opened on the first pass that finds it.
  return std::make_unique<TqrPeriodicBroadcast>(
      interval, [port = Port, &handler, d = std::shared_ptr<TqrSharedMemoryDictionary>()]() mutable {
        if (!d) d = std::make_shared<TqrSharedMemoryDictionary>(port);
        d->AnswerBroadcast(handler);
      });
}

std::vector<std::string> TqrSharedMemoryTransport::GetServerNames(uint32_t) {
  TqrSharedMemoryDictionary d(Port);
  std::vector<std::string> names = d.ListNames();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

size_t TqrSharedMemoryTransport::ServerConnectionCount() const {
  std::lock_guard<std::mutex> l(connectionsLock_);
  return connections_.size();
}

size_t TqrSharedMemoryTransport::ServerThreadCount() const {
  std::lock_guard<std::mutex> l(threadsLock_);
  return threads_.size() - finished_.size();
}

std::unique_ptr<TqrBaseClientConnection> TqrSharedMemoryTransport::NewClientConnection() {
  return std::make_unique<ClientConnection>(*this);
}

void TqrSharedMemoryTransport::KillMutexOwner() {
  if (owner_) owner_->Terminate();
}

void TqrSharedMemoryTransport::DoStart() {
  if (started_) return;
  if (Mode == qrtmSend) {
    if (ServerName.empty()) {
      ServerName = ChooseServer();
      if (ServerName.empty()) throw EqrBaseException(qrErrCannotConnect, "No server is registered on this port");
    }
    const std::string base = qrShmListenBaseName(Port, ServerName);
    owner_ = std::make_shared<TqrSharedMemoryMutexOwner>();
    try {
      clientListenMutex_ = OpenObject(qrShmListenMutexName(Port, ServerName), qrShmHeaderSize, kMutexMagic);
      // The objects of a server that was killed are still there: its alive
      // mutex tells.
      if ((clientListenMutex_->Flags().load() & kCreatorAttached) == 0 ||
          OwnerGone(clientListenMutex_->CreatorOwner()))
        throw EqrBaseException(qrErrCannotConnect);
      clientListen_ = TqrSharedMemoryBase::OpenExisting(base, false, nullptr);
    } catch (...) {
      clientListen_.reset();
      clientListenMutex_.reset();
      owner_.reset();
      throw EqrBaseException(qrErrCannotConnect);
    }
    started_ = true;
    try {
      StartClient();
    } catch (...) {
      started_ = false;
      clientListen_.reset();
      clientListenMutex_.reset();
      owner_.reset();
      throw;
    }
    return;
  }
  // A listening transport needs a name that makes a valid object name.
  const std::string base = qrShmListenBaseName(Port, ServerName);
  owner_ = std::make_shared<TqrSharedMemoryMutexOwner>();
  started_ = true;
  TqrBaseTransport::started_.store(true);
  listenStop_.store(false);
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    threadsStopping_ = false;
  }
  try {
    // The listen mutex is the sign that this server runs: a live one fails
    // the start (EEXIST), one left by a killed server is replaced.
    listenMutex_ =
        CreateObject(qrShmListenMutexName(Port, ServerName), qrShmHeaderSize, kMutexMagic, owner_.get(), 0);
    aliveHeld_ = listenMutex_->CreatorOwner();
    listen_ = TqrSharedMemoryBase::CreateNew(base, owner_);
    if (RespondToBroadcasts) {
      dictionary_ = std::make_unique<TqrSharedMemoryDictionary>(Port);
      dictionary_->Register(ServerName, GetServerGUID(), qrEngineVersion);
    }
  } catch (...) {
    DoStop();
    throw;
  }
  accepting_.store(true);
  listenThread_ = std::thread([this] { ListenLoop(); });
  StartWatchdog();
}

void TqrSharedMemoryTransport::DoStop() {
  if (!started_) return;
  if (Mode == qrtmSend) {
    StopClient();
    clientListen_.reset();
    clientListenMutex_.reset();
    owner_.reset();
    started_ = false;
    TqrBaseTransport::started_.store(false);
    return;
  }
  accepting_.store(false);
  if (dictionary_) {
    try {
      dictionary_->Unregister(ServerName, GetServerGUID());
    } catch (...) {
      // The next purge frees the slot of a listen channel that is gone.
    }
    dictionary_.reset();
  }
  listenStop_.store(true);
  if (listen_) listen_->Disconnect();
  if (listenThread_.joinable()) listenThread_.join();
  listen_.reset();
  StopWatchdog();
  // Sessions fail first, so that engine calls in progress end at their next
  // deadline check; then the connections close, which wakes their threads.
  StopSessions();
  for (auto& c : qrConnectionsOf(connectionsLock_, connections_)) c->Close();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    threadsStopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads)
    if (t.joinable()) t.join();
  std::map<uint64_t, std::shared_ptr<ServerConnection>> rest;
  {
    std::lock_guard<std::mutex> l(connectionsLock_);
    rest.swap(connections_);
  }
  rest.clear();
  StopSessions();
  if (listenMutex_) {
    if (aliveHeld_ != nullptr && owner_) owner_->ReleaseMutex(aliveHeld_);
    UnlinkIfSame(listenMutex_->Name, listenMutex_->Inode);
    listenMutex_.reset();
  }
  aliveHeld_ = nullptr;
  owner_.reset();
  started_ = false;
  TqrBaseTransport::started_.store(false);
}

void TqrSharedMemoryTransport::ListenLoop() {
  while (!listenStop_.load()) {
    std::string name;
    try {
      const uint8_t* v = listen_->WaitForData(0);
      name = NameInBlock(v);
      listen_->ReleaseBuffer();
    } catch (const EqrSharedMemoryDisconnected&) {
      break;
    } catch (...) {
      continue;
    }
    try {
      Accept(name);
    } catch (...) {
      // One client that could not be served leaves the others alone.
    }
  }
}

void TqrSharedMemoryTransport::Accept(const std::string& clientChannel) {
  if (!ValidChannelName(clientChannel)) return;
  if (!accepting_.load() || ServerConnectionCount() >= MaxConnections) {
    // Refused at once: the client sees its channel disconnected.
    auto refused = TqrSharedMemoryBase::OpenExisting(clientChannel, true, nullptr);
    refused->Disconnect();
    return;
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> l(connectionsLock_);
    id = nextId_++;
  }
  auto c = std::make_shared<ServerConnection>(*this, id);
  c->Write = TqrSharedMemoryBase::OpenExisting(clientChannel, true, owner_);
  c->Read = TqrSharedMemoryBase::CreateNew("", owner_);
  c->Read->LinkPartner(*c->Write);
  {
    std::lock_guard<std::mutex> l(connectionsLock_);
    connections_.emplace(id, c);
  }
  StartThread(std::move(c), true);
}

void TqrSharedMemoryTransport::JoinFinished() {
  for (auto id = finished_.begin(); id != finished_.end();) {
    auto t = threads_.find(*id);
    if (t == threads_.end() || t->second.get_id() == std::this_thread::get_id()) {
      ++id;
      continue;
    }
    t->second.join();
    threads_.erase(t);
    id = finished_.erase(id);
  }
}

void TqrSharedMemoryTransport::StartThread(std::shared_ptr<ServerConnection> c, bool greet) {
  std::lock_guard<std::mutex> l(threadsLock_);
  if (threadsStopping_) {
    c->Close();
    return;
  }
  JoinFinished();
  uint64_t id = nextThread_++;
  threads_.emplace(id, std::thread([this, c, greet, id] {
                     ServeConnection(c, greet);
                     std::lock_guard<std::mutex> g(threadsLock_);
                     finished_.push_back(id);
                   }));
}

void TqrSharedMemoryTransport::ServeConnection(std::shared_ptr<ServerConnection> c, bool greet) {
  if (ServerThreadPriority != 0) qrSetCurrentThreadPriority(ServerThreadPriority);
  TqrFrameHeader h;
  std::vector<uint8_t> body;
  try {
    if (greet) {
      // The client learns where to write: the name of this side's channel.
      const std::string& name = c->Read->BaseName();
      c->Write->Write(name.c_str(), name.size() + 1);
    }
    while (c->IsOpen()) {
      {
        std::lock_guard<std::mutex> l(c->ReadLock());
        ReadFrameFrom(*c->Read, h, body, c->FrameLimit(MaxFrameSize), 0, LostConnectionTimeout);
      }
      ProcessFrame(*c, h, body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()));
      if (body.capacity() > qrShmBufferSize) std::vector<uint8_t>().swap(body);
      // A callback connection is read by whoever waits for its replies.
      if (c->IsCallback()) return;
      if (qrThreadMustEnd()) {
        // This thread's priority could not be given back: another serves on.
        StartThread(c, false);
        return;
      }
    }
  } catch (...) {
    // A broken channel or a fault in one frame closes that connection only.
  }
  c->Close();
}

void TqrSharedMemoryTransport::Forget(uint64_t id) {
  std::shared_ptr<ServerConnection> gone;
  std::lock_guard<std::mutex> l(connectionsLock_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  gone = std::move(it->second);
  connections_.erase(it);
}

void TqrSharedMemoryTransport::CheckServerConnections(uint64_t now) {
  for (auto& c : qrConnectionsOf(connectionsLock_, connections_)) {
    bool anonymous = !c->GetRemoteTransport() && !c->IsCallback() && c->Accepted() + LostConnectionTimeout < now;
    // A callback connection is out of the read loop: a client that died
    // after making one would otherwise keep it and its sessions for good.
    bool gone = c->IsCallback() && (c->Read->IsDisconnected() || c->Write->IsDisconnected());
    if (anonymous || gone) c->Close();
  }
}

}  // namespace qr
