/*
 * Tests the shared-memory transport from the inside out: object names, single channels, whole
 * servers with clients, and the directory of servers on a port. Everything runs in one process, so
 * a second TqrSharedMemoryMutexOwner plays the other process, and Terminate or KillMutexOwner
 * plays its death. In a channel the reading end creates the object and the writing end opens it by
 * base name; after that one buffer changes hands between them. Names with the process id and
 * separate ports keep the tests apart, which lets them check that /dev/shm holds nothing of theirs
 * at the end.
 */
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_deadline.h"
#include "tests/support/echo_handler.h"
#include "transport/media/qrtmSharedMemoryTransport.h"
#include "transport/wire/frame.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Names unique to this process (tests of several programs run at once) and
// to each test (a port of its own).
std::string Unique(const std::string& tag) { return tag + "p" + std::to_string(::getpid()); }
// The remainder leaves eight ports to each process number: 4001 gives 30000 + 1001 * 8 = 38008,
// plus the offset. The highest result with offset 7 is 53999, so the cast to 16 bits loses
// nothing.
uint16_t TestPort(int offset) { return static_cast<uint16_t>(30000 + (::getpid() % 3000) * 8 + offset); }

// The /dev/shm entries whose name holds `part`.
std::vector<std::string> ShmEntries(const std::string& part) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).find(part) != std::string::npos) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

bool Exists(const std::string& objectName) {
  struct stat st{};
  return ::stat(("/dev/shm" + objectName).c_str(), &st) == 0;
}

// Polls done every 10 ms for about ms, then looks one last time after the final sleep; with 5000
// that is up to 501 calls. An ms below 10 leaves just that last look. The time done itself takes
// is not counted.
template <class F>
bool ShmEventually(F done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SharedMemoryNames, AreBuiltFromPortAndServerName) {
  EXPECT_EQ(qrShmListenBaseName(16000, "Pay"), "qrSharedMemoryTransport_16000_Pay_SharedMemory");
  EXPECT_EQ(qrShmListenMutexName(16000, "Pay"), "/qrSharedMemoryTransport_16000_Pay_Mutex");
  EXPECT_EQ(qrShmDictionaryName(17, "_SharedMemory"), "/TqrSharedMemoryDictionary_17_SharedMemory");
  EXPECT_EQ(qrShmDictionaryName(17, "_Mutex"), "/TqrSharedMemoryDictionary_17_Mutex");
  // Refused are an empty name, a slash, control characters (0x7F among them) and a name too long
  // for a file: 240 letters with the 30 characters before and 13 after them make 283, above the
  // 255 a Linux file name may have.
  const std::vector<std::string> bad_names = {"",          "a/b",          "/",
                                             "a\x01b",    "tab\there",    "del\x7f",
                                             std::string(240, 'x')};
  for (const std::string& bad : bad_names) {
    try {
      (void)qrShmListenBaseName(16000, bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.ErrorCode, qrErrInvalidParameter) << bad;
    }
  }
}

TEST(SharedMemoryNames, BlockCountIsTheTotalIn64KiBBlocks) {
  // Total is in bytes and includes the 32-byte frame header, so 32 is an empty body and 70032 a
  // body of 70000. The count rounds up: 65536 still fits one block, 65537 takes two.
  struct Case {
    uint32_t Total, Blocks;
  } cases[] = {{32, 1}, {65535, 1}, {65536, 1}, {65537, 2}, {70032, 2}, {131072, 2}, {131073, 3}};
  for (const Case& c : cases) EXPECT_EQ(qrShmBlockCount(c.Total), c.Blocks) << c.Total;
}

// Two owner threads stand for two processes: each channel end is held by
// its own, as across processes.
class ShmChannel : public ::testing::Test {
 protected:
  std::shared_ptr<TqrSharedMemoryMutexOwner> readerOwner = std::make_shared<TqrSharedMemoryMutexOwner>();
  std::shared_ptr<TqrSharedMemoryMutexOwner> writerOwner = std::make_shared<TqrSharedMemoryMutexOwner>();
};

TEST_F(ShmChannel, HandsTheBufferOverInTurns) {
  auto reader = TqrSharedMemoryBase::CreateNew("", readerOwner);
  const std::string object = "/" + reader->BaseName() + "_SharedMemory";
  struct stat st{};
  ASSERT_EQ(::stat(("/dev/shm" + object).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by others";
  EXPECT_EQ(st.st_size, static_cast<off_t>(qrShmHeaderSize + qrShmBufferSize));

  auto writer = TqrSharedMemoryBase::OpenExisting(reader->BaseName(), true, writerOwner);
  // Removing the name does not touch the mappings both ends already have, so the channel goes on
  // working while nobody else can open it by name.
  EXPECT_FALSE(Exists(object)) << "a connection channel keeps its name once both ends have it";
  std::memcpy(writer->AcquireForWrite(), "one", 4);
  // The buffer was not handed over: a second acquisition is refused.
  EXPECT_THROW((void)writer->AcquireForWrite(), EqrSharedMemoryLocked);
  writer->ReleaseBuffer();
  EXPECT_STREQ(reinterpret_cast<const char*>(reader->WaitForData()), "one");
  // Written from a second thread, because the writer may have to wait for the buffer until this
  // thread reads again. There is no ReleaseBuffer between the two reads: the next WaitForData must
  // be enough to let "two" through.
  std::thread second([&] { writer->Write("two", 4); });
  EXPECT_STREQ(reinterpret_cast<const char*>(reader->WaitForData()), "two");
  second.join();
  reader->ReleaseBuffer();
  // Either side's disconnect reaches the other at once.
  writer->Disconnect();
  EXPECT_THROW((void)reader->WaitForData(), EqrSharedMemoryDisconnected);
  EXPECT_TRUE(reader->IsDisconnected());
}

// A reader that sees the writer's flag takes the block at once, even while
// the writer still holds the channel mutex for the broadcast that follows
// the flag: waiting for that mutex would put the reader to sleep after all.
TEST_F(ShmChannel, AHandOverSeenWhileTheWriterHoldsTheChannelMutexIsTakenAtOnce) {
  auto reader = TqrSharedMemoryBase::CreateNew("", readerOwner);
  const std::string object = "/" + reader->BaseName() + "_SharedMemory";
  const size_t size = qrShmHeaderSize + qrShmBufferSize;
  // A view of the header of our own, mapped before the writer's open
  // removes the name.
  const int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(view, MAP_FAILED);
  // The test goes round the channel class here and relies on the header's layout: the flag word
  // lies at offset 12 and the mutex at offset 64. When that layout changes, these two offsets have
  // to follow.
  auto* base = static_cast<uint8_t*>(view);
  auto* channelMutex = reinterpret_cast<pthread_mutex_t*>(base + 64);
  std::atomic_ref<uint32_t> flags(*reinterpret_cast<uint32_t*>(base + 12));

  auto writer = TqrSharedMemoryBase::OpenExisting(reader->BaseName(), true, writerOwner);
  std::memcpy(writer->AcquireForWrite(), "mid", 4);
  // The writer's hand-over stopped between its flag and its unlock.
  ASSERT_EQ(::pthread_mutex_lock(channelMutex), 0);
  // Or-ing sets bit 0 and leaves the other flags as they are. No wake-up is sent with it, so the
  // reader started next has to see the flag by itself.
  flags.fetch_or(1);  // writer ready
  auto read = std::async(std::launch::async, [&] { return std::string(reinterpret_cast<const char*>(reader->WaitForData())); });
  // The outcome is stored and the mutex unlocked before anything is checked: a reader that did
  // wait for the mutex can then go on, and read.get() below returns instead of hanging the test.
  const bool tookIt = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  ::pthread_mutex_unlock(channelMutex);
  EXPECT_TRUE(tookIt) << "the reader waited for the channel mutex";
  EXPECT_EQ(read.get(), "mid");
  EXPECT_EQ(flags.load() & 1u, 0u) << "the block was taken, its flag cleared";
  ::munmap(view, size);
}

TEST_F(ShmChannel, AWriteThatFindsNoFreeBufferDisconnects) {
  auto reader = TqrSharedMemoryBase::CreateNew("", readerOwner);
  auto writer = TqrSharedMemoryBase::OpenExisting(reader->BaseName(), true, writerOwner);
  writer->Write("x", 1);
  // Write has handed its block over already, so this release has nothing to do and must pass
  // without an exception.
  writer->ReleaseBuffer();
  EXPECT_THROW((void)writer->AcquireForWrite(200), EqrSharedMemoryDisconnected);
  EXPECT_THROW(writer->ReleaseBuffer(), EqrSharedMemoryDisconnected);
  // The block written before is still there; then the reader sees the end.
  EXPECT_EQ(*reader->WaitForData(), 'x');
  EXPECT_THROW((void)reader->WaitForData(), EqrSharedMemoryDisconnected);
}

TEST_F(ShmChannel, ADeadOwnerThreadWakesEveryWaiter) {
  auto reader = TqrSharedMemoryBase::CreateNew("", readerOwner);
  auto writer = TqrSharedMemoryBase::OpenExisting(reader->BaseName(), true, writerOwner);
  // The second channel runs the other way: its reader belongs to writerOwner and its writer to
  // readerOwner. Together the two make a connection, and the death of readerOwner takes the reader
  // from one channel and the writer from the other.
  auto otherReader = TqrSharedMemoryBase::CreateNew("", writerOwner);
  auto otherWriter = TqrSharedMemoryBase::OpenExisting(otherReader->BaseName(), true, readerOwner);
  reader->LinkPartner(*otherWriter);
  writer->Write("full", 4);  // the next write waits for the reader
  auto waitRead = std::async(std::launch::async, [&] {
    try {
      (void)otherReader->WaitForData();
    } catch (const EqrSharedMemoryDisconnected&) {
      return qrTickCount64();
    }
    return uint64_t{0};
  });
  auto waitWrite = std::async(std::launch::async, [&] {
    try {
      (void)writer->AcquireForWrite();  // the reader never takes the block
    } catch (const EqrSharedMemoryDisconnected&) {
      return qrTickCount64();
    }
    return uint64_t{0};
  });
  // Gives both threads time to fall asleep, so that the kill has to wake them and is not just
  // noticed on entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const uint64_t killed = qrTickCount64();
  readerOwner->Terminate();  // the "process" of the reading ends
  const uint64_t woke = waitRead.get();
  ASSERT_NE(woke, 0u) << "a reader waiting on a channel of the dead owner stayed asleep";
  // Far below the 5000 ms write limit: the waits look at the owners.
  EXPECT_LT(woke - killed, 3000u);
  const uint64_t wrote = waitWrite.get();
  ASSERT_NE(wrote, 0u);
  EXPECT_LT(wrote - killed, 3000u);
}

// The mutex owner tells live from stale: while readerOwner lives the name is refused with EEXIST,
// and after its Terminate the same call succeeds, though the first channel object still exists in
// this test.
TEST_F(ShmChannel, ALiveObjectIsNotTakenOverAStaleOneIs) {
  const std::string base = Unique("shmStale");
  auto first = TqrSharedMemoryBase::CreateNew(base, readerOwner);
  try {
    (void)TqrSharedMemoryBase::CreateNew(base, writerOwner);
    ADD_FAILURE() << "a second live channel of the same name was made";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.GetOSError(), EEXIST);
  }
  readerOwner->Terminate();  // as if the creating process was killed
  auto second = TqrSharedMemoryBase::CreateNew(base, writerOwner);
  auto writer = TqrSharedMemoryBase::OpenExisting(base, false, nullptr);
  writer->Write("new", 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(second->WaitForData()), "new");
  writer.reset();
  second.reset();
  first.reset();
  // The message is built just when the check fails, so at(0) is not reached with an empty list.
  EXPECT_TRUE(ShmEntries(base).empty()) << "left: " << ShmEntries(base).at(0);
}

// ---- the transport ----

class ShmTransport : public ::testing::Test {
 protected:
  void StartServer(const std::string& name, uint16_t p, bool respond = false, uint32_t lost = 500) {
    server.SetCommandHandler(&serverEcho);
    server.ServerName = name;
    server.Port = p;
    server.RespondToBroadcasts = respond;
    server.WatchdogInterval = 100;
    server.LostConnectionTimeout = lost;
    server.Start();
  }
  void Configure(TqrSharedMemoryTransport& c, const std::string& name, uint16_t p, uint8_t callbacks = 0) {
    c.Mode = qrtmSend;
    c.ServerName = name;
    c.Port = p;
    c.Timeout = 2000;
    c.CallbackThreadCount = callbacks;
    c.SetCommandHandler(&clientEcho);
  }
  // Returns the session id that later requests need. It checks with EXPECT because ASSERT works in
  // void functions alone.
  uint32_t Login(TqrSharedMemoryTransport& c) {
    uint32_t version = 0, session = 0;
    EXPECT_EQ(c.Login(0, "alice", "pw", 5000, 20705, version, session), 0);
    EXPECT_EQ(version, 20705u);
    return session;
  }
  struct Reply {
    int32_t Code = -1;
    std::string Body;
  };
  // The cookie is the caller's Reply, so that must live until the answer has come. With null data
  // the length is taken as 0 and assign reads nothing.
  static void Keep(uint32_t, int32_t code, const void* data, uint32_t length, void* cookie) {
    auto* r = static_cast<Reply*>(cookie);
    r->Code = code;
    r->Body.assign(static_cast<const char*>(data), data != nullptr ? length : 0);
  }
  // Declared before server and so destroyed after it, because the transport is given a plain
  // pointer to its handler.
  test::TqrEchoCommandHandler serverEcho, clientEcho;
  TqrSharedMemoryTransport server;
  const std::string name = Unique("shmT");
};

TEST_F(ShmTransport, EchoesBodiesAcrossBlockBoundaries) {
  const uint16_t p = TestPort(0);
  StartServer(name, p);
  TqrSharedMemoryTransport client;
  Configure(client, name, p);
  client.Start();
  uint32_t session = Login(client);
  // 65504 bytes fill block 1 exactly; one more needs a second block.
  for (uint32_t size : {0u, 1u, 65503u, 65504u, 65505u, 70000u, 131040u, 300001u}) {
    // The header takes 32 bytes of the first block and later blocks are all body: 131040 + 32 is
    // exactly two full blocks, and 300001 + 32 = 300033 rounds up to five.
    std::string body(size, '\0');
    // The pattern tells blocks apart: 65504 * 7 leaves 32 modulo 256, so with 70000 bytes the body
    // starts with 112 and its second block with 144, and swapped or repeated blocks would show.
    for (uint32_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + size);
    Reply r;
    client.Request(0, session, 0, 0x1234, 5000, body.data(), size, Keep, &r);
    EXPECT_EQ(r.Code, 0) << size;
    EXPECT_TRUE(r.Body == body) << size << " bytes came back changed (" << r.Body.size() << ")";
  }
  // An error reply carries its text across.
  Reply e;
  // The first two bytes are 9999 in little-endian order, the code expected back; the text follows
  // them.
  const uint8_t boom[] = {0x0F, 0x27, 'b', 'o', 'o', 'm'};
  client.Request(0, session, 0, 0xE001, 5000, boom, sizeof boom, Keep, &e);
  EXPECT_EQ(e.Code, 9999);
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "boom");
  client.CloseSession(0, session, 2000);
  client.Stop();
  server.Stop();
  EXPECT_TRUE(ShmEntries(name).empty());
  EXPECT_TRUE(ShmEntries("TqrSharedMemoryServer_" + std::to_string(::getpid()) + "_").empty());
}

TEST_F(ShmTransport, ManyThreadsShareOneClientTransport) {
  const uint16_t p = TestPort(1);
  StartServer(name, p);
  TqrSharedMemoryTransport client;
  Configure(client, name, p, 1);
  client.Start();
  uint32_t session = Login(client);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each body belongs to one thread and one round, such as "3:42", so a reply that reached
        // the wrong waiting thread is counted as bad.
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        Reply r;
        client.Request(0, session, 0, 0x2000, 5000, body.data(), static_cast<uint32_t>(body.size()), Keep, &r);
        if (r.Code != 0 || r.Body != body) bad.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // A request of the server to the client goes over the callback connection.
  Reply cb;
  client.Request(0, session, 0, 0xE006, 5000, "ab", 2, Keep, &cb);
  EXPECT_EQ(cb.Code, 0);
  client.Stop();
}

TEST_F(ShmTransport, ASecondServerOfTheSameNameAndPortCannotStart) {
  const uint16_t p = TestPort(2);
  StartServer(name, p, true);
  TqrSharedMemoryTransport twin, other;
  twin.SetCommandHandler(&serverEcho);
  twin.ServerName = name;
  twin.Port = p;
  try {
    twin.Start();
    ADD_FAILURE() << "two servers with one name and port";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.GetOSError(), EEXIST);
  }
  EXPECT_FALSE(twin.IsStarted());
  other.SetCommandHandler(&serverEcho);
  other.ServerName = name + "b";
  other.Port = p;
  other.RespondToBroadcasts = true;
  other.Start();
  TqrSharedMemoryTransport lister;
  lister.Port = p;
  const uint64_t asked = qrTickCount64();
  EXPECT_EQ(lister.GetServerNames(60000), (std::vector<std::string>{name, name + "b"}));
  EXPECT_LT(qrTickCount64() - asked, 30000u) << "the time-out was waited";
  // A client without a server name takes the first registered one; a
  // running discovery reports every server with its GUID.
  TqrSharedMemoryTransport anyone;
  Configure(anyone, "", p);
  anyone.Start();
  EXPECT_EQ(anyone.ServerName, name);
  anyone.Stop();
  TqrBroadcastReplyCollector replies;
  // The collector is declared first, so it outlives the discovery that fills it.
  auto discovery = lister.CreateActiveBroadcast(replies, 50);
  EXPECT_TRUE(ShmEventually([&] { return replies.Replies().size() == 2; }));
  discovery->Stop();
  ASSERT_EQ(replies.Replies().size(), 2u);
  EXPECT_EQ(replies.Replies()[0].ServerGUID, server.GetServerGUID());
  other.Stop();
  EXPECT_EQ(lister.GetServerNames(0), (std::vector<std::string>{name}));
  // The failed twin left the running server alone: it still serves.
  TqrSharedMemoryTransport client;
  Configure(client, name, p);
  client.Start();
  Login(client);
  client.Stop();
  server.Stop();
  EXPECT_TRUE(lister.GetServerNames(0).empty());
  EXPECT_TRUE(ShmEntries("Dictionary_" + std::to_string(p) + "_").empty()) << "an empty directory stays";
}

TEST_F(ShmTransport, ANameNobodyServesGives11278) {
  TqrSharedMemoryTransport client;
  Configure(client, name + "none", TestPort(3));
  try {
    client.Start();
    ADD_FAILURE() << "started";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrCannotConnect);
  }
  TqrSharedMemoryTransport badName;
  badName.ServerName = "a/b";
  try {
    badName.Start();
    ADD_FAILURE() << "a listening name with / started";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrInvalidParameter);
  }
}

TEST_F(ShmTransport, ADeadClientIsClosedAndItsSessionFails) {
  const uint16_t p = TestPort(4);
  StartServer(name, p);
  TqrSharedMemoryTransport client;
  Configure(client, name, p);
  client.HeartbeatInterval = 0;
  client.Start();
  Login(client);
  // Both counts must be 1 at this point, or the zeros awaited below would prove nothing.
  ASSERT_EQ(server.RemoteSessionCount(), 1u);
  ASSERT_EQ(server.ServerConnectionCount(), 1u);
  client.KillMutexOwner();  // the client "process" is gone
  EXPECT_TRUE(ShmEventually([&] { return server.ServerConnectionCount() == 0; }));
  EXPECT_TRUE(ShmEventually([&] { return server.RemoteSessionCount() == 0; }));
  EXPECT_TRUE(ShmEventually([&] { return server.ServerThreadCount() == 0; }));
}

TEST_F(ShmTransport, ADeadServerEndsTheClientsRequests) {
  const uint16_t p = TestPort(5);
  StartServer(name, p);
  TqrSharedMemoryTransport client;
  Configure(client, name, p, 1);  // its callback thread waits on a channel
  client.Start();
  uint32_t session = Login(client);
  server.KillMutexOwner();  // the server "process" is gone
  Reply after;
  client.Request(0, session, 0, 0x1234, 5000, "x", 1, Keep, &after);
  EXPECT_EQ(after.Code, qrErrLostConnection);
  // Its listen mutex is owner-dead: nobody connects to it any more.
  TqrSharedMemoryTransport late;
  Configure(late, name, p);
  try {
    late.Start();
    ADD_FAILURE() << "connected to a dead server";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrCannotConnect);
  }
  client.Stop();
  server.Stop();
}

// A client of our own that speaks the channel protocol directly.
class RawShmClient {
 public:
  // The handshake: make a channel to read from, send its name through the server's listen channel,
  // receive the name of the server's channel as the answer and open that one for writing. When the
  // server disconnects instead of answering, the constructor throws EqrSharedMemoryDisconnected.
  RawShmClient(const std::string& server, uint16_t port)
      : owner_(std::make_shared<TqrSharedMemoryMutexOwner>()) {
    read_ = TqrSharedMemoryBase::CreateNew("", owner_);
    listen_ = TqrSharedMemoryBase::OpenExisting(qrShmListenBaseName(port, server), false, nullptr);
    listen_->Write(read_->BaseName().c_str(), read_->BaseName().size() + 1);
    // The limit is a point in time, not a span. The answer is copied into a string before
    // ReleaseBuffer below gives the buffer back to the server.
    std::string answer(reinterpret_cast<const char*>(read_->WaitForData(qrTickCount64() + 5000)));
    write_ = TqrSharedMemoryBase::OpenExisting(answer, true, owner_);
    read_->LinkPartner(*write_);
    read_->ReleaseBuffer();
  }
  // One block as given: a frame header (total size, block count) and bytes.
  void SendBlock(uint32_t total, uint32_t blocks, uint8_t kind) {
    uint8_t* v = write_->AcquireForWrite();
    // Cleared before Encode, which writes into the same bytes. What stays zero behind the 32-byte
    // header serves as the 4-byte body of a connect frame.
    std::memset(v, 0, 64);
    TqrFrameHeader h;
    h.TotalSize = total;
    h.BlockCount = blocks;
    h.Kind = kind;
    h.Version = 1;
    h.Encode(v);
    write_->ReleaseBuffer();
  }
  // True when a reply block came, false when the server disconnected.
  bool Answered() {
    try {
      (void)read_->WaitForData(qrTickCount64() + 5000);
      return true;
    } catch (const EqrSharedMemoryDisconnected&) {
      return false;
    }
  }

 private:
  std::shared_ptr<TqrSharedMemoryMutexOwner> owner_;
  std::shared_ptr<TqrSharedMemoryBase> read_, listen_, write_;
};

TEST_F(ShmTransport, ABlockCountThatDoesNotMatchTheSizeDisconnects) {
  const uint16_t p = TestPort(6);
  StartServer(name, p);
  // 36 is the 32-byte header and a 4-byte body. 70000 would need two blocks, and 31 is shorter
  // than the header itself.
  struct Case {
    uint32_t Total, Blocks;
    bool Served;
  } cases[] = {
      {36, 1, true},   // a connect frame with its 4-byte body
      {36, 0, false},  {36, 2, false}, {70000, 1, false}, {31, 1, false},
      {5000, 1, false},  // above the limit before a login
  };
  for (const Case& c : cases) {
    RawShmClient raw(name, p);
    raw.SendBlock(c.Total, c.Blocks, qrfkConnect);
    EXPECT_EQ(raw.Answered(), c.Served) << c.Total << " bytes in " << c.Blocks << " blocks";
  }
  EXPECT_TRUE(ShmEventually([&] { return server.ServerConnectionCount() == 0; }));
}

TEST_F(ShmTransport, MaxConnectionsRefusesTheConnectionBeyond) {
  const uint16_t p = TestPort(7);
  server.MaxConnections = 2;
  StartServer(name, p, false, 60000);
  auto a = std::make_unique<RawShmClient>(name, p);
  RawShmClient b(name, p);
  EXPECT_THROW(RawShmClient(name, p), EqrSharedMemoryDisconnected);
  a.reset();  // one leaves: a new one is served
  // This has to be awaited: until the server has noticed the departure, the next client would be
  // the third and be refused.
  EXPECT_TRUE(ShmEventually([&] { return server.ServerConnectionCount() == 1; }));
  RawShmClient c(name, p);
  c.SendBlock(36, 1, qrfkConnect);
  EXPECT_TRUE(c.Answered());
}

TEST(ShmDictionary, ListsLiveServersFreesDeadOnesAndFillsUp) {
  const uint16_t p = TestPort(7) + 1;
  auto owner = std::make_shared<TqrSharedMemoryMutexOwner>();
  auto gone = std::make_shared<TqrSharedMemoryMutexOwner>();
  TqrSharedMemoryDictionary d(p);
  std::vector<std::shared_ptr<TqrSharedMemoryBase>> listening;
  TqrGuid guid{};
  guid[0] = 7;
  // The channel is made before the entry, because a name without a live listen channel does not
  // stay in the list.
  auto listen = [&](const std::string& n, std::shared_ptr<TqrSharedMemoryMutexOwner> o) {
    listening.push_back(TqrSharedMemoryBase::CreateNew(qrShmListenBaseName(p, n), std::move(o)));
    d.Register(n, guid, 20705);
  };
  listen(Unique("b"), owner);
  listen(Unique("a"), gone);
  d.Register(Unique("nobody"), guid, 20705);  // no listen channel: purged
  EXPECT_EQ(d.ListNames(), (std::vector<std::string>{Unique("b"), Unique("a")}));
  gone->Terminate();  // that server was killed
  EXPECT_EQ(d.ListNames(), (std::vector<std::string>{Unique("b")}));
  // These 255 names join the one left over and make 256, a full directory. The entries of the
  // killed server and of "nobody" must have given their places back for that.
  for (int i = 1; i < 256; ++i) listen(Unique("s" + std::to_string(i)), owner);
  EXPECT_EQ(d.ListNames().size(), 256u);
  listening.push_back(TqrSharedMemoryBase::CreateNew(qrShmListenBaseName(p, "extra"), owner));
  try {
    d.Register("extra", guid, 20705);
    ADD_FAILURE() << "a 257th server was listed";
  } catch (const EqrSharedMemoryDictionaryException& e) {
    EXPECT_EQ(e.GetErrorText(), "SharedMemoryDictionary is full");
  }
  TqrBroadcastReplyCollector replies;
  d.AnswerBroadcast(replies);
  ASSERT_EQ(replies.Replies().size(), 256u);
  EXPECT_EQ(replies.Replies()[0].ServerGUID, guid);
  EXPECT_EQ(replies.Replies()[0].ServerVersion, 20705);
  // Closing the channels is all the test does here: the next ListNames has to drop the 256 entries
  // and, with none left, the directory's objects.
  listening.clear();
  for (const std::string& n : d.ListNames()) ADD_FAILURE() << n << " is listed without a server";
  EXPECT_TRUE(ShmEntries("Dictionary_" + std::to_string(p) + "_").empty()) << "an empty directory stays";
  EXPECT_TRUE(ShmEntries(Unique("")).empty());
}

}  // namespace
}  // namespace qr
