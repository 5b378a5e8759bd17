// The shared-memory transport: the pooled transport's frames between
// processes of one machine through named POSIX shared-memory objects.
//
// A channel (one direction of one conversation) is one object: a 4 KiB
// header, then the 64 KiB buffer that a writer and a reader hand to each
// other.  Header: magic "QRSHMCH1" @0, layout version 1 @8, flags @12, the
// creator's pid @16, the channel mutex @64, a condition variable on the
// monotonic clock @128, the creator's owner mutex @192 and the opener's owner
// mutex @256; all process-shared, the mutexes robust.  The events of the
// hand-over are flag bits plus a broadcast; a waiter clears the bit it
// consumed.
//
// Owner mutexes are held by the process's TqrSharedMemoryMutexOwner thread,
// so the end of that thread or of the process leaves them owner-dead.  Every
// wait is cut into 100 ms slices that re-check the flags and try the owner
// mutexes of both ends (and of the partner channel): a dead owner, the
// disconnected bit or a write that found no free buffer within 5000 ms
// disconnects the channel and raises EqrSharedMemoryDisconnected.
//
// Invariants: objects are made with mode 0600 and O_CLOEXEC; the creator
// unlinks what it made (a connection channel's opener unlinks it as soon as
// it has it mapped); an object whose alive (creator's owner) mutex is
// owner-dead is stale and is unlinked and made again.  A mapping is removed
// only when its last user is gone, and an owner mutex is released by the
// owner thread before its mapping goes, so the kernel's robust list never
// names unmapped memory.
#pragma once

#include "foundation/qrllExceptions.h"
#include "transport/media/qrllDiscovery.h"
#include "transport/media/spin_wait.h"
#include "transport/qrptBasePooledTransport.h"
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace qr {

inline constexpr uint32_t qrShmBufferSize = 65536;
inline constexpr uint32_t qrShmHeaderSize = 4096;
inline constexpr uint32_t qrShmWriteTimeout = 5000;
inline constexpr uint32_t qrShmListenMutexTimeout = 2000;
inline constexpr uint32_t qrShmWaitSlice = 100;
inline constexpr uint32_t qrShmDictionarySlots = 256;
inline constexpr uint32_t qrShmDictionarySlotSize = 280;
inline constexpr uint32_t qrShmDictionarySize = qrShmDictionarySlots * qrShmDictionarySlotSize;  // 71680

// A vanished peer: silent, the pooled transport turns it into its results.
class EqrSharedMemoryDisconnected : public EAbort {
  QR_CLASS(EqrSharedMemoryDisconnected, EAbort)
 public:
  EqrSharedMemoryDisconnected() : EAbort("SharedMemory has been disconnected") {}
};
QR_DECLARE_EXCEPTION(EqrSharedMemoryLocked, EqrBaseException);
QR_DECLARE_EXCEPTION(EqrSharedMemoryDictionaryException, EqrBaseException);

// The POSIX names.  A part with "/" or a control character is refused with
// `qrErrInvalidParameter` (9986).
std::string qrShmListenBaseName(uint16_t port, const std::string& serverName);
std::string qrShmListenMutexName(uint16_t port, const std::string& serverName);
std::string qrShmDictionaryName(uint16_t port, const char* suffix);  // "_Mutex" or "_SharedMemory"
// The number of 64 KiB blocks a frame of `total` bytes occupies.
uint32_t qrShmBlockCount(uint32_t total);

// The thread that holds this process's owner mutexes.  Requests are served
// in order; a robust mutex is released by the thread that locked it, so
// releases go through here too.
class TqrSharedMemoryMutexOwner {
 public:
  TqrSharedMemoryMutexOwner();
  ~TqrSharedMemoryMutexOwner();
  TqrSharedMemoryMutexOwner(const TqrSharedMemoryMutexOwner&) = delete;
  TqrSharedMemoryMutexOwner& operator=(const TqrSharedMemoryMutexOwner&) = delete;
  // True when the owner thread now holds `m` (a new mutex is free, so this
  // does not wait; a busy one is given 1 s).
  [[nodiscard]] bool AcquireMutex(pthread_mutex_t* m);
  void ReleaseMutex(pthread_mutex_t* m);
  // Ends the thread without releasing anything: every mutex it holds
  // becomes owner-dead, as when the process ends.
  void Terminate();
  bool IsAlive() const { return alive_.load(); }

 private:
  struct Request {
    pthread_mutex_t* Mutex = nullptr;
    bool Acquire = false;
    bool Done = false;
    bool Ok = false;
  };
  void Loop();
  bool Run(pthread_mutex_t* m, bool acquire);
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::deque<Request*> queue_;
  bool stop_ = false;
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

// One mapped object and its header (see the file comment).  Shared by the
// users of a channel, so it is unmapped only when the last is gone.
class TqrShmMapping;

// One channel: the buffer handed between a writer (the opener) and a reader
// (the creator).
class TqrSharedMemoryBase {
 public:
  // Makes the channel (the connection-channel name when `baseName` is
  // empty); the owner thread takes the creator's owner mutex; the buffer
  // starts free for the writer.  An existing live object fails with the OS
  // error (EEXIST); a stale one is replaced.
  static std::shared_ptr<TqrSharedMemoryBase> CreateNew(const std::string& baseName,
                                                        std::shared_ptr<TqrSharedMemoryMutexOwner> owner);
  // Opens an existing channel for writing.  With `owner` the opener's owner
  // mutex is taken (a connection channel: its name is unlinked then); a
  // failure raises the OS error.
  static std::shared_ptr<TqrSharedMemoryBase> OpenExisting(const std::string& baseName, bool signalOnClose,
                                                           std::shared_ptr<TqrSharedMemoryMutexOwner> owner);
  ~TqrSharedMemoryBase();
  TqrSharedMemoryBase(const TqrSharedMemoryBase&) = delete;
  TqrSharedMemoryBase& operator=(const TqrSharedMemoryBase&) = delete;

  const std::string& BaseName() const { return base_; }
  // Each side's waits watch the other channel's ends too (done once).
  void LinkPartner(TqrSharedMemoryBase& other);
  // Hands the buffer to the other side unless done already; raises
  // EqrSharedMemoryDisconnected once disconnected.
  void ReleaseBuffer();
  // Reader: hands back the previous block, then waits for the next one
  // (until `deadline`, a qrTickCount64 value; 0: no limit).  Answers the
  // buffer.
  uint8_t* WaitForData(uint64_t deadline = 0);
  // Writer: waits up to `timeout` ms for the buffer; EqrSharedMemoryLocked
  // when it was not handed over since the last acquisition.
  uint8_t* AcquireForWrite(uint32_t timeout = qrShmWriteTimeout);
  void Write(const void* data, size_t count);
  // Only the first call acts: the peer is told (unless this side never
  // signals: a client's view of a listen channel), the owner mutex is
  // released, waiters here wake.
  void Disconnect();
  // Looks without waiting: the disconnected bit, a dead owner at either
  // end; disconnects when it finds one.
  bool IsDisconnected();
  // A writer that died between taking the buffer and handing it on left
  // it with neither side: it is free for the writer again.
  void RecoverAbandonedBuffer();

  // Test support: the header's flag word and the block-count field.
  uint32_t Flags() const;

 private:
  TqrSharedMemoryBase() = default;
  // Waits for `bit`, clearing it; raises after a disconnect.
  void WaitFor(uint32_t bit, uint64_t deadline);
  // Watches the flag word for `bit` (or a disconnect) a few microseconds
  // before WaitFor sleeps; true when it came meanwhile.
  bool SpinFor(uint32_t bit);
  bool PeerGoneLocked();
  std::string base_;
  std::shared_ptr<TqrShmMapping> map_;
  std::shared_ptr<TqrShmMapping> partner_;
  std::shared_ptr<TqrSharedMemoryMutexOwner> owner_;
  pthread_mutex_t* held_ = nullptr;  // the owner mutex this side's owner thread holds
  bool creator_ = false;
  bool signalOnClose_ = false;
  std::atomic<bool> handedOver_{false};
  std::atomic<bool> disconnected_{false};
  TqrSpinBudget spin_;
};

// The machine-wide list of listening servers of one port.
class TqrSharedMemoryDictionary {
 public:
  explicit TqrSharedMemoryDictionary(uint16_t port);
  ~TqrSharedMemoryDictionary();
  TqrSharedMemoryDictionary(const TqrSharedMemoryDictionary&) = delete;
  TqrSharedMemoryDictionary& operator=(const TqrSharedMemoryDictionary&) = delete;

  void Register(const std::string& name, const TqrGuid& guid, int32_t version);
  // Frees the slot.  Here and in the listings below the objects are
  // unlinked once no slot is left in use.
  void Unregister(const std::string& name, const TqrGuid& guid);
  // Frees the slots of servers that are gone.
  void Purge();
  std::vector<std::string> ListNames();
  void AnswerBroadcast(IqrBroadcastReplyHandler& handler);

 private:
  struct Locked;
  void Open();
  void Close();
  // Locks (5000 ms; an owner-dead mutex counts as taken), reopening when
  // another process removed the objects meanwhile.
  void Lock();
  void Unlock();
  void PurgeLocked();
  // True when no slot is in use: the objects are then marked and unlinked
  // (the caller closes them after unlocking).
  bool RemoveIfEmptyLocked();
  // The purged slots in use, in slot order.
  std::vector<TqrBroadcastReply> Entries();
  uint16_t port_;
  std::shared_ptr<TqrShmMapping> mutex_;
  std::shared_ptr<TqrShmMapping> slots_;
  std::map<std::string, std::shared_ptr<TqrShmMapping>> probes_;  // listen-channel headers by object name
};

class TqrSharedMemoryServerConnection;

class TqrSharedMemoryTransport : public TqrBasePooledTransport {
  QR_CLASS(TqrSharedMemoryTransport, TqrBasePooledTransport)
 public:
  explicit TqrSharedMemoryTransport(TComponent* owner = nullptr);
  ~TqrSharedMemoryTransport() override;

  std::string GetTransportName() const override { return "SharedMemory"; }
  std::string GetProtocolTag() const { return "sm"; }
  std::string GetConnectionsCaption() const override { return "SharedMemory Sections"; }
  std::string GetLocalAddresses() const override { return {}; }
  // True when this process can make a shared-memory object.
  bool IsSupported() const override;
  std::unique_ptr<IqrActiveBroadcast> CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                            uint32_t interval) override;
  // The registered servers of this port, at once, whatever the time-out.
  std::vector<std::string> GetServerNames(uint32_t timeout) override;
  size_t ServerConnectionCount() const override;
  size_t ServerThreadCount() const;

  // The start (Start, or following the command handler).  Listening: the
  // listen mutex and channel (a live server with this port and name fails
  // the start with the OS error), then the directory entry when
  // RespondToBroadcasts is set.  Sending: `qrErrCannotConnect` (11278) when
  // no such server runs, else the pooled transport's start.
  void DoStart() override;
  // Idempotent.
  void DoStop() override;
  // Test support: ends the owner thread as a crash would.
  void KillMutexOwner();

  class ServerConnection;
  class ClientConnection;

 protected:
  std::unique_ptr<TqrBaseClientConnection> NewClientConnection() override;

 private:
  friend class ServerConnection;
  friend class ClientConnection;
  void ListenLoop();
  void Accept(const std::string& clientChannel);
  void ServeConnection(std::shared_ptr<ServerConnection> c, bool greet);
  void StartThread(std::shared_ptr<ServerConnection> c, bool greet);
  void JoinFinished();
  void Forget(uint64_t id);
  // The channels a client broke, and connections that never attached.
  void CheckServerConnections(uint64_t now) override;

  bool started_ = false;
  std::shared_ptr<TqrSharedMemoryMutexOwner> owner_;
  // Listening.
  std::shared_ptr<TqrShmMapping> listenMutex_;
  pthread_mutex_t* aliveHeld_ = nullptr;
  std::shared_ptr<TqrSharedMemoryBase> listen_;
  std::thread listenThread_;
  std::atomic<bool> listenStop_{false};
  std::unique_ptr<TqrSharedMemoryDictionary> dictionary_;
  mutable std::mutex threadsLock_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t nextThread_ = 1;
  bool threadsStopping_ = false;
  mutable std::mutex connectionsLock_;
  std::map<uint64_t, std::shared_ptr<ServerConnection>> connections_;
  uint64_t nextId_ = 1;
  // Sending: the server's listen mutex and channel, taken in turns.
  std::shared_ptr<TqrShmMapping> clientListenMutex_;
  std::shared_ptr<TqrSharedMemoryBase> clientListen_;
};

}  // namespace qr
