// The layer every transport and command handler shares: the data message a
// transport hands over, the command-handler base, and the transport base with
// its traffic counters, bandwidth throttle, request-priority clamp, session
// dispatch and the per-thread "reply to the request I am serving" routine.
//
// Transports and command handlers are state components.  A transport
// depends on its command handler (notify-linked): starting the transport
// starts the handler first, the handler's stop stops the transport, and the
// handler's destruction deactivates the transport and makes it forget the
// handler.  A transport's Start and Stop are its state changes (Started and
// Inactive); the medium's sockets, threads and pools open in DoStart and close
// in DoStop.  A plug-in command handler is in its command handler's plug-in
// list exactly while the two are notify-linked.
//
// Concurrency: the counters and the throttle state change only under the
// statistics lock; the dispatched-message count is atomic; Reply acts on the
// calling thread's current transport, which DispatchToCommandHandler sets.
// One thread at a time changes a transport's state.
#pragma once

#include "contract/linked_transport.h"
#include "contract/plugin_engine_base.h"
#include "foundation/stream.h"
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrBaseTransport;
class TqrBasePluginCommandHandler;
class IqrActiveBroadcast;
class IqrBroadcastReplyHandler;

// One message handed by a transport to its command handler.
struct TqrDataMessage {
  uint32_t MessageId = 0;
  void* Owner = nullptr;
  uint32_t SessionHandle = 0;  // the engine session of the sender
  int32_t ErrorCode = 0;
  const uint8_t* Data = nullptr;  // null when the body is empty
  int32_t DataLength = 0;
};

using TqrGuid = std::array<uint8_t, 16>;

// Receives the reply of one request, or its failure (then no body), on the
// requesting thread: called exactly once per request.
using TqrReplyCallback = void (*)(uint32_t msgId, int32_t errorCode, const void* replyData, uint32_t replyLength,
                                  void* cookie);

// What a server thread serving a request can send back to the client session
// that sent it (over a connection the client offered for callbacks).
class IqrSessionCallback {
 public:
  virtual ~IqrSessionCallback() = default;
  // The reply, or `qrErrLostConnection` (11276) when the client cannot be
  // reached, goes to `callback`.
  virtual void Request(int32_t priority, uint32_t msgId, uint32_t timeout, const void* data, uint32_t length,
                       TqrReplyCallback callback, void* cookie) = 0;
  virtual void Post(int32_t priority, uint32_t msgId, uint32_t timeout, const void* data, uint32_t length) = 0;
};

class IqrInternalSessionCallback : public IqrSessionCallback {
 public:
  // Forgets the client: later requests get `qrErrLostConnection` (11276),
  // posts do nothing.
  virtual void Disconnect() = 0;
};

// Objects kept under a name for the life of one session.
class IqrNamedSessionObjects {
 public:
  virtual ~IqrNamedSessionObjects() = default;
  // Lists `object` under `name` unless the name is taken: then `existing`
  // gets the listed object and nothing changes.
  virtual void Publish(const std::string& name, std::shared_ptr<void> object, std::shared_ptr<void>& existing) = 0;
  // The listed object, removed from the list (null when none).
  virtual std::shared_ptr<void> Withdraw(const std::string& name) = 0;
  virtual std::shared_ptr<void> Lookup(const std::string& name) = 0;
};

QR_DECLARE_ENGINE_EXCEPTION(EqrTransportException, EqrStateComponentException);
QR_DECLARE_ENGINE_EXCEPTION(EqrCommandHandlerException, EqrStateComponentException);

// Receives sessions and messages on a server.  Process runs on a server
// thread, several at a time; it answers requests through TqrBaseTransport::Reply.
// Its state does not gate the messages: a transport hands it every request.
class TqrBaseCommandHandler : public TqrStateComponent {
  QR_CLASS(TqrBaseCommandHandler, TqrStateComponent)
  QR_COMPONENT_EXCEPTION(EqrCommandHandlerException)
 public:
  explicit TqrBaseCommandHandler(TComponent* owner = nullptr);
  // Linked components hear of the end also when the handler is left
  // without BeforeDestruction (a handler of automatic storage).
  ~TqrBaseCommandHandler() override;
  // 0 and the new session, or an error code that reaches the client as is.
  virtual int32_t AddSession(TqrBaseTransport& transport, const std::string& userName, const std::string& password,
                             const std::string& address, uint32_t timeout, uint32_t clientVersion,
                             uint32_t& sessionId, uint32_t& serverVersion);
  virtual int32_t RemoveSession(TqrBaseTransport& transport, uint32_t sessionId);
  virtual void SessionFailed(TqrBaseTransport& transport, uint32_t sessionId);
  virtual void Process(TqrDataMessage& message) = 0;
  virtual TqrGuid GetServerGUID() { return {}; }

  // Linked plug-ins, kept in the order they were linked.  Linking a plug-in
  // command handler with LinkTo (its SetCommandHandler does) enters it;
  // removing the link takes it out.
  void LinkPlugin(TqrBasePluginCommandHandler* plugin);
  void UnlinkPlugin(TqrBasePluginCommandHandler* plugin);
  size_t PluginCount();
  void AddNotifyLink(TqrComponent* component) override;
  void RemoveNotifyLink(TqrComponent* component) override;
  bool HasSettings() const override { return false; }
  // Each started plug-in hears of the event; one that raises an engine
  // exception gets a line in its log and the others still hear of it.
  void NotifySessionAdded(TqrBaseTransport& transport, const std::string& userName, uint32_t sessionId);
  void NotifySessionRemoved(TqrBaseTransport& transport, uint32_t sessionId);
  void NotifySessionLost(TqrBaseTransport& transport, uint32_t sessionId);
  // Offers the message to the started plug-ins until one takes it.
  bool ProcessPlugins(TqrDataMessage& message);

 private:
  template <class F>
  void EachPlugin(const char* what, F f);
  std::shared_mutex pluginsLock_;
  std::vector<TqrBasePluginCommandHandler*> plugins_;
};

enum TqrTransportMode : uint8_t { qrtmSend = 0, qrtmListen = 1 };

// The six traffic counters.
struct TqrTrafficCounters {
  uint64_t MessagesSent = 0, BytesSent = 0, UncompressedSent = 0;
  uint64_t MessagesReceived = 0, BytesReceived = 0, UncompressedReceived = 0;
};

// The counters' lines of a transport's statistics, in their fixed order;
// `ratio` writes the uncompressed bytes over the actual ones.
void qrAppendTrafficLines(std::vector<std::pair<std::string, std::string>>& out, const TqrTrafficCounters& t,
                          std::string (*ratio)(uint64_t uncompressed, uint64_t actual));

class TqrBaseTransport : public TqrStateComponent, public IqrLinkedTransport {
  QR_CLASS(TqrBaseTransport, TqrStateComponent)
  QR_COMPONENT_EXCEPTION(EqrTransportException)
 public:
  using AddSessionEvent = std::function<int32_t(const std::string& userName, const std::string& password,
                                                uint32_t timeout, uint32_t clientVersion, uint32_t& sessionId,
                                                uint32_t& serverVersion)>;
  using RemoveSessionEvent = std::function<int32_t(uint32_t sessionId)>;
  // Picks one of several discovered servers (sorted names) into `name`;
  // false leaves the choice to the transport (the first name).
  using ChooseServerEvent = std::function<bool(const std::vector<std::string>& names, std::string& name)>;
  // Told when a discovery starts (true) and when it ends (false).
  using FindServersEvent = std::function<void(bool starting)>;

  // Display category "Transports".
  explicit TqrBaseTransport(TComponent* owner = nullptr);
  ~TqrBaseTransport() override;
  TqrBaseTransport(const TqrBaseTransport&) = delete;
  TqrBaseTransport& operator=(const TqrBaseTransport&) = delete;

  TqrTransportMode Mode = qrtmSend;
  uint32_t Timeout = 3000;
  bool RespondToBroadcasts = false;
  int32_t ThreadPriorityMin = -15;
  int32_t ThreadPriorityMax = 15;
  bool KeepStats = true;
  AddSessionEvent OnAddSession;
  RemoveSessionEvent OnRemoveSession;
  ChooseServerEvent OnChooseServer;
  FindServersEvent OnFindServers;
  // Listening: the name to announce.  Client: the server to reach
  // ("name@address" connects to the address where the medium has one).
  std::string ServerName;

  // Moves the notify link.  A started transport starts its new handler.
  void SetCommandHandler(TqrBaseCommandHandler* handler);
  TqrBaseCommandHandler* GetCommandHandler() const { return commandHandler_.load(); }
  bool DependsOn(TqrComponent* component) const override {
    return component != nullptr && component == commandHandler_.load();
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

  // Started (the command handler is started first) and Inactive.  A start
  // that fails leaves the transport Inactive and raises the medium's error.
  void Start() { SetActive(true); }
  void Stop() { SetActive(false); }
  // Deactivation on the way out of a derived destructor, failures
  // swallowed; the derived transport then closes its medium itself.
  void StopBeforeDestruction() noexcept;

  // IqrLinkedTransport: active is Stopped or Started.  The name passes
  // through NormalizeServerName; a change needs an inactive transport.
  bool IsTransportActive() const override { return GetActive(); }
  void SetServerName(std::string_view name) override;
  virtual std::string NormalizeServerName(const std::string& name) const { return name; }

  uint32_t GetMaxBytesPerSecond() const;
  void SetMaxBytesPerSecond(uint32_t value);
  uint32_t GetPingTime() const;
  void SetPingTime(uint32_t value);

  virtual std::string GetTransportName() const = 0;
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }

  // Sessions: OnAddSession, else the command handler, else `qrErrNotSupported` (12289).
  virtual int32_t AddSession(const std::string& userName, const std::string& password, const std::string& address,
                             uint32_t timeout, uint32_t clientVersion, uint32_t& sessionId, uint32_t& serverVersion);
  virtual int32_t RemoveSession(uint32_t sessionId);
  virtual void SessionFailed(uint32_t sessionId);
  virtual void DispatchToCommandHandler(TqrDataMessage& message);
  TqrGuid GetServerGUID() const;

  // Discovery: a broadcast repeated every `interval` ms whose answers go to
  // `handler` until it is stopped.  A transport that cannot discover gives
  // one that does nothing.
  virtual std::unique_ptr<IqrActiveBroadcast> CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                                     uint32_t interval);
  // The servers that answered within `timeout` ms, sorted, each once.
  virtual std::vector<std::string> GetServerNames(uint32_t timeout);
  // One discovered server (OnChooseServer picks among several, else the
  // first); empty when none answered.
  std::string ChooseServer();

  // The session of the request the calling thread serves, to reach its
  // client; null when the thread serves none (or the transport has no way).
  virtual std::shared_ptr<IqrSessionCallback> GetSessionCallback() { return nullptr; }

  // ---- sessions and messages: what the remote engine calls ----
  // Each medium carries them its own way.  `remoteTransport` names the peer
  // on a listening transport (0 on a client, which has one peer); session
  // handles are the medium's own.  A transport that carries no sessions
  // answers `qrErrNotSupported` (12289).
  [[nodiscard]] virtual int32_t Login(uint32_t remoteTransport, const std::string& userName,
                                      const std::string& password, uint32_t timeout, uint32_t clientVersion,
                                      uint32_t& serverVersion, uint32_t& sessionHandle);
  // The reply, or the failure, reaches `callback` once before this returns
  // (the medium says when a listening transport calls nothing).
  virtual void Request(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId,
                       uint32_t timeout, const void* data, uint32_t length, TqrReplyCallback callback,
                       void* cookie);
  // No reply, no failure reported.
  virtual void Post(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId,
                    const void* data, uint32_t length, uint32_t timeout);
  // Tells the other end the session is over; never fails.
  virtual void CloseSession(uint32_t remoteTransport, uint32_t sessionHandle, uint32_t timeout);

  // Hands one received reply to its callback: a reply with code 0 is counted
  // first (CompressedLength > 0: that many actual bytes), the receive
  // throttle runs after the callback.
  void DeliverReply(TqrReplyCallback callback, uint32_t msgId, int32_t errorCode, const void* data, uint32_t length,
                    void* cookie, uint32_t compressedLength = 0);

  // Raises the "must be started" error unless the medium is started.  It
  // reads the medium's atomic flag, not the component state: server threads
  // reply while the state changes on another thread (a request served
  // during the start's last steps or the stop's first ones).
  void CheckStarted() const;

  // Sends the reply of the request the calling thread serves.
  virtual void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length);
  // The command handlers' way to answer: ReplyToRequest on the calling
  // thread's current transport (nothing without one).
  static void Reply(uint32_t msgId, int32_t errorCode, const void* data = nullptr, uint32_t length = 0);
  void SetCurrentTransport();
  static TqrBaseTransport* CurrentTransport();

  // The request priority limited to ThreadPriorityMin .. ThreadPriorityMax.
  int32_t ClampPriority(int32_t priority) const;

  // An uncompressed count of 0 counts the actual bytes.
  void RecordStats(uint64_t messagesSent, uint64_t uncompressedSent, uint64_t bytesSent, uint64_t messagesReceived,
                   uint64_t uncompressedReceived, uint64_t bytesReceived);
  TqrTrafficCounters Counters() const;
  void ResetStatistics() override;
  // A transport's statistic as a component is its uptime; the traffic
  // counters are read through Counters (they change with every request, so
  // a reader over the wire would never see the value it asked about).
  bool ReportsUptime() const override { return true; }
  uint64_t DispatchedMessages() const { return dispatched_.load(); }
  void ResetMessageCount() { dispatched_.store(0); }

  // The throttle's wait for one message of `bytes` at tick `now` (ms); the
  // receive direction sleeps it, the send direction's delay does nothing.
  uint32_t ThrottleWait(bool send, uint32_t bytes, uint64_t now);
  void ThrottleSend(uint32_t bytes);
  void ThrottleReceive(uint32_t bytes);

  // Streamed settings block of the base: version 1, RespondToBroadcasts.
  using TqrStateComponent::ReadSettings;
  using TqrStateComponent::WriteSettings;
  virtual void WriteSettings(TStream& stream) const;
  virtual void ReadSettings(TStream& stream);
  // The setting "RespondToBroadCasts" besides the state component's.
  void DefineSettings(TqrBaseSettings& settings) override;
  void LoadSettings(TqrBaseComponentConfiguration& configuration) override;
  void SaveSettings(TqrBaseComponentConfiguration& configuration) override;

 protected:
  std::atomic<bool> started_{false};

 private:
  std::atomic<TqrBaseCommandHandler*> commandHandler_{nullptr};
  mutable std::mutex statsLock_;
  // Counted by every request and reply of every server thread: atomics, so
  // that the threads do not queue on one lock for them (a reader sees each
  // counter exact, not all of them at one instant).
  struct Counting {
    std::atomic<uint64_t> MessagesSent{0}, BytesSent{0}, UncompressedSent{0};
    std::atomic<uint64_t> MessagesReceived{0}, BytesReceived{0}, UncompressedReceived{0};
  } counters_;
  // Read before every message; the throttle's state is under statsLock_.
  std::atomic<uint32_t> maxBytesPerSecond_{0};
  uint32_t pingTime_ = 0;
  uint64_t lastSend_ = 0, lastReceive_ = 0;
  uint64_t countedSend_ = 0, countedReceive_ = 0;
  bool anySend_ = false, anyReceive_ = false;
  std::atomic<uint64_t> dispatched_{0};
};

// The cookie of qrStoreReply.  Mode 0 hands the body over as a new block,
// 1 writes it into the stream at its position and rewinds the stream, 2
// writes it at the stream's position.
struct TqrStreamReplyCookie {
  uint32_t ExpectedId = 0;
  int32_t Result = 0;
  std::vector<uint8_t>* Block = nullptr;  // mode 0
  TStream* Stream = nullptr;              // modes 1 and 2
  uint32_t* Length = nullptr;
  uint8_t Mode = 0;
};

// The standard reply callback: another message id sets `qrErrUnknownMessage` (15522) and touches
// nothing else.
void qrStoreReply(uint32_t msgId, int32_t errorCode, const void* replyData, uint32_t replyLength, void* cookie);

}  // namespace qr
