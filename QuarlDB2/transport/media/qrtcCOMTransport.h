// The object-interface transport: requests, replies and posts travel between
// two transports of one process as calls on counted interfaces instead of
// frames on a socket.  Each side hands the other an `IqrTransport` of its
// own; each connection is a pair of `IqrConnection` objects, one per side,
// so either side can send.  A message body is a byte-array Variant (Null
// when empty); the message id, time-out and result are call arguments.
//
// Two ways to find the peer:
//   - TqrCustomCOMTransport: the application's OnAttachTo event returns the
//     listening transport's interface (two transports joined in code);
//   - TqrRegisteredCOMTransport: a listening transport registers a server
//     object under "#QuarlDBServer_" + its name in this process's object
//     registry; a client looks the name up (letter case ignored).
// There is no cross-process object runtime on this system: both work inside
// one process only.
//
// Ownership: the transport's handle tables own the proxies; a proxy owns
// its local automation object and a counted reference to the peer's.  An
// automation object reaches its proxy only through a weak reference, so a
// call arriving after the proxy ended finds nothing and fails cleanly.
// Session handles and remote-transport arguments are handle-table ids, never
// addresses: a stale or made-up one gives `qrErrLostConnection` (11276).
// Ending a proxy tells the peer's object `Terminate`; each object's
// terminated flag stops the calls from going round.
#pragma once

#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/variant.h"
#include "transport/handle_table.h"
#include "transport/media/qrllDiscovery.h"
#include "transport/qrllTransport.h"
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qr {

using HRESULT = int32_t;
// The call reached an object already cut off from its clients.
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
// The callee raised; its code and text travel in the calling thread's
// error info.
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);

QR_DECLARE_ENGINE_EXCEPTION(EqrCOMTransportException, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrCustomCOMTransportException, EqrCOMTransportException);
QR_DECLARE_ENGINE_EXCEPTION(EqrRegisteredCOMTransportException, EqrCOMTransportException);
// A failed interface call, as its caller sees it.  The code is the callee's
// (an engine exception keeps its code across the call), or
// `qrErrLostConnection` (11276) for a disconnected object.
QR_DECLARE_ENGINE_EXCEPTION(EqrOleException, EqrBaseException);

// Raises EqrOleException for a failing HRESULT; nothing for S_OK.
void qrOleCheck(HRESULT hr);

class IqrConnection;

class IqrTransport : public virtual IInterface {
 public:
  // A login on the transport: the peer's connection for the session comes
  // back with `error` 0; otherwise `error` is the server's code.
  virtual HRESULT EstablishConnection(const std::u16string& userName, const std::u16string& password,
                                      int32_t timeout, IqrConnection* callback, int32_t clientVersion,
                                      int32_t& serverVersion, IntfPtr<IqrConnection>& connection,
                                      int32_t& error) = 0;
  virtual HRESULT Terminate() = 0;

 protected:
  ~IqrTransport() = default;
};

class IqrConnection : public virtual IInterface {
 public:
  virtual HRESULT Owner(IntfPtr<IqrTransport>& owner) = 0;
  // `msgId` comes back as the reply left it; `dataOut` is the reply body.
  virtual HRESULT Request(int32_t& msgId, int32_t timeout, const Variant& dataIn, Variant& dataOut,
                          int32_t& error) = 0;
  virtual HRESULT Post(int32_t msgId, int32_t timeout, const Variant& data) = 0;
  virtual HRESULT Terminate() = 0;

 protected:
  ~IqrConnection() = default;
};

class IqrServer : public virtual IInterface {
 public:
  virtual HRESULT AttachTransport(IqrTransport* callback, IntfPtr<IqrTransport>& transport) = 0;

 protected:
  ~IqrServer() = default;
};

class IqrTerminate : public virtual IInterface {
 public:
  virtual HRESULT Terminate() = 0;

 protected:
  ~IqrTerminate() = default;
};

// ---- the process's object registry and cookie table ----

// Objects registered under a display name, in registration order (names
// may repeat).  The cookie revokes the registration.
uint32_t qrRunningObjectRegister(const std::string& displayName, IntfPtr<IInterface> object);
void qrRunningObjectRevoke(uint32_t cookie);
std::vector<std::pair<std::string, IntfPtr<IInterface>>> qrRunningObjects();

// Interfaces kept under a cookie so any thread can fetch them again.
uint32_t qrInterfaceTableRegister(IntfPtr<IInterface> object);
// Null for an unknown cookie.
IntfPtr<IInterface> qrInterfaceTableGet(uint32_t cookie);
void qrInterfaceTableRevoke(uint32_t cookie);

// What a registered server's display name starts with.
inline constexpr const char* qrCOMServerPrefix = "#QuarlDBServer_";

// ---- automation objects ----

// The listening side's server object: attaches client transports.
class TqrAutoServer final : public TqrInterfacedObject, public IqrServer, public IqrTerminate {
  QR_CLASS(TqrAutoServer, TqrInterfacedObject)
 public:
  using AttachHandler = std::function<void(IqrTransport* peer, IntfPtr<IqrTransport>& local)>;
  explicit TqrAutoServer(AttachHandler handler) : handler_(std::move(handler)) {}
  void BeforeDestruction() override;
  // `RPC_E_DISCONNECTED` once terminated.
  HRESULT AttachTransport(IqrTransport* callback, IntfPtr<IqrTransport>& transport) override;
  // Revokes the registration and drops the handler; once.
  HRESULT Terminate() override;
  void SetRegistration(uint32_t cookie) { cookie_.store(cookie); }

 private:
  std::mutex lock_;
  AttachHandler handler_;
  std::atomic<uint32_t> cookie_{0};
  std::atomic<bool> terminated_{false};
};

struct TqrCOMConnectArgs {
  std::string UserName, Password;
  uint32_t Timeout = 0, ClientVersion = 0;
  IqrConnection* Callback = nullptr;
};

class TqrAutoTransport final : public TqrInterfacedObject, public IqrTransport {
  QR_CLASS(TqrAutoTransport, TqrInterfacedObject)
 public:
  // Answers the login's code; `serverVersion` and `connection` are outputs.
  using ConnectHandler =
      std::function<int32_t(const TqrCOMConnectArgs& args, uint32_t& serverVersion, IntfPtr<IqrConnection>& out)>;
  using TerminateHandler = std::function<void()>;
  TqrAutoTransport(ConnectHandler connect, TerminateHandler terminate)
      : connect_(std::move(connect)), terminate_(std::move(terminate)) {}
  HRESULT EstablishConnection(const std::u16string& userName, const std::u16string& password, int32_t timeout,
                              IqrConnection* callback, int32_t clientVersion, int32_t& serverVersion,
                              IntfPtr<IqrConnection>& connection, int32_t& error) override;
  // Calls the terminate handler (its exceptions swallowed) and drops both
  // handlers; once.
  HRESULT Terminate() override;

 private:
  std::mutex lock_;
  ConnectHandler connect_;
  TerminateHandler terminate_;
  std::atomic<bool> terminated_{false};
};

class TqrAutoConnection final : public TqrInterfacedObject, public IqrConnection {
  QR_CLASS(TqrAutoConnection, TqrInterfacedObject)
 public:
  using RequestHandler = std::function<int32_t(int32_t& msgId, const Variant& data, Variant& reply)>;
  using PostHandler = std::function<void(int32_t msgId, const Variant& data)>;
  using TerminateHandler = std::function<void()>;
  TqrAutoConnection(IntfPtr<IqrTransport> owner, RequestHandler request, PostHandler post,
                    TerminateHandler terminate)
      : owner_(std::move(owner)),
        request_(std::move(request)),
        post_(std::move(post)),
        terminate_(std::move(terminate)) {}
  HRESULT Owner(IntfPtr<IqrTransport>& owner) override;
  // Without a handler (terminated): Null and `qrErrLostConnection` (11276).
  HRESULT Request(int32_t& msgId, int32_t timeout, const Variant& dataIn, Variant& dataOut,
                  int32_t& error) override;
  HRESULT Post(int32_t msgId, int32_t timeout, const Variant& data) override;
  // Calls the terminate handler (its exceptions swallowed), drops the
  // handlers and the owner; once.
  HRESULT Terminate() override;

 private:
  std::mutex lock_;
  IntfPtr<IqrTransport> owner_;
  RequestHandler request_;
  PostHandler post_;
  TerminateHandler terminate_;
  std::atomic<bool> terminated_{false};
};

// ---- the transports ----

class TqrCOMTransportProxy;
class TqrCOMConnectionProxy;

class TqrBaseCOMTransport : public TqrBaseTransport {
  QR_CLASS(TqrBaseCOMTransport, TqrBaseTransport)
 public:
  explicit TqrBaseCOMTransport(TComponent* owner = nullptr);
  ~TqrBaseCOMTransport() override;

  std::string GetTransportName() const override { return "Base COM Transport"; }
  // ServerName (inherited) listening: the name clients look up; client: the
  // server to reach.
  // The start (Start, or following the command handler): listening, ready
  // for attaching clients.  Client: attached to exactly one peer transport;
  // a failed attach raises with its code (a registered name nobody holds:
  // `qrErrCannotConnect` (11278)).
  void DoStart() override;
  // Ends every proxy (which ends the peer's objects), then the listening
  // side's registration.  Idempotent.
  void DoStop() override;

  [[nodiscard]] int32_t Login(uint32_t remoteTransport, const std::string& userName, const std::string& password,
                              uint32_t timeout, uint32_t clientVersion, uint32_t& serverVersion,
                              uint32_t& sessionHandle) override;
  // A listening transport given remote transport 0 takes the session
  // handle as an engine session id.  The callback is always called.
  void Request(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId, uint32_t timeout,
               const void* data, uint32_t length, TqrReplyCallback callback, void* cookie) override;
  void Post(uint32_t remoteTransport, uint32_t sessionHandle, int32_t priority, uint32_t msgId, const void* data,
            uint32_t length, uint32_t timeout) override;
  void CloseSession(uint32_t remoteTransport, uint32_t sessionHandle, uint32_t timeout) override;
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override;

  bool IsConnected() const { return TransportProxyCount() > 0; }
  size_t GetConnectionCount() const { return TransportProxyCount(); }
  size_t TransportProxyCount() const;
  size_t SessionCount() const;
  // The handles of the attached peers (a started client has one): the
  // remote-transport argument of Login, Request, Post and CloseSession.
  std::vector<uint32_t> TransportProxies() const;
  // "NAME: VALUE" pairs in the fixed order.
  std::vector<std::pair<std::string, std::string>> Statistics() const;

  // A peer transport attaches: the transport must be started and
  // listening; `local` receives the interface the peer talks to.
  void CreateTransportProxy(IqrTransport* peer, IntfPtr<IqrTransport>& local);

 protected:
  // The peer's transport for `local` (client mode).
  virtual void AttachTo(IqrTransport* local, IntfPtr<IqrTransport>& peer) = 0;
  // Client mode: attaches through AttachTo and keeps the peer.
  virtual void Connect();
  // Name adjustments before a start (the activation step).
  void DoActivate() override {}
  // Listening: after the start; before the proxies end at a stop.
  virtual void DoStartListening() {}
  virtual void DoStopListening() {}
  // A registered client keeps its peer in the cookie table.
  virtual bool KeepsPeerByCookie() const { return false; }
  // Raises the transport's exception class.
  [[noreturn]] virtual void Raise(int32_t code, const std::string& text) const;

 private:
  friend class TqrCOMTransportProxy;
  friend class TqrCOMConnectionProxy;
  std::shared_ptr<TqrCOMTransportProxy> NewTransportProxy(IqrTransport* peer);
  std::shared_ptr<TqrCOMConnectionProxy> NewConnectionProxy(const std::shared_ptr<TqrCOMTransportProxy>& tp,
                                                            bool hasSession, uint32_t sessionId,
                                                            IqrConnection* peer);
  // Finds the connection proxy of a request, post or close (null: none).
  std::shared_ptr<TqrCOMConnectionProxy> FindConnection(uint32_t remoteTransport, uint32_t sessionHandle,
                                                        bool bySessionId) const;
  void EndAll();
  // A proxy's end: off the tables.
  void ForgetTransportProxy(uint32_t handle);
  void ForgetConnectionProxy(uint32_t handle, bool hasSession, uint32_t sessionId);
  // A call from the peer runs inside one of these, so a stop's end of the
  // object waits for no call.
  void EnterCall();
  void LeaveCall();
  friend class TqrCOMCallScope;

  TqrHandleTable<TqrCOMTransportProxy> transports_;
  TqrHandleTable<TqrCOMConnectionProxy> connections_;
  mutable std::mutex sessionsLock_;
  std::map<uint32_t, uint32_t> sessions_;  // engine session id -> connection handle
  std::mutex startLock_;
  std::mutex callsLock_;
  std::condition_variable callsDone_;
  int32_t calls_ = 0;
};

// Two transports of one process joined in code: the client's OnAttachTo
// returns the listening transport's interface, typically through that
// transport's CreateTransportProxy.
class TqrCustomCOMTransport : public TqrBaseCOMTransport {
  QR_CLASS(TqrCustomCOMTransport, TqrBaseCOMTransport)
 public:
  using TqrBaseCOMTransport::TqrBaseCOMTransport;
  using AttachToEvent = std::function<IntfPtr<IqrTransport>(IqrTransport* local)>;
  AttachToEvent OnAttachTo;

  // A non-empty name is "Internal"; an empty one stays empty.
  std::string NormalizeServerName(const std::string& name) const override;
  // "Internal" with OnAttachTo, nothing without; at once.
  std::vector<std::string> GetServerNames(uint32_t timeout) override;
  // One reply ("Internal", version 0, the null GUID) at once.
  std::unique_ptr<IqrActiveBroadcast> CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                            uint32_t interval) override;

 protected:
  void AttachTo(IqrTransport* local, IntfPtr<IqrTransport>& peer) override;
  void DoActivate() override;
  [[noreturn]] void Raise(int32_t code, const std::string& text) const override;
};

// A listening transport registers its server object under
// "#QuarlDBServer_" + ServerName; a client attaches to the first
// registration whose name matches its ServerName without regard to case
// (`qrErrCannotConnect` (11278) when there is none).
class TqrRegisteredCOMTransport : public TqrBaseCOMTransport {
  QR_CLASS(TqrRegisteredCOMTransport, TqrBaseCOMTransport)
 public:
  using TqrBaseCOMTransport::TqrBaseCOMTransport;
  ~TqrRegisteredCOMTransport() override;
  // The registered names (prefix cut, empty ones left out), at once.
  std::vector<std::string> GetServerNames(uint32_t timeout) override;
  // A thread hands every registered name to `handler` each `interval` ms.
  std::unique_ptr<IqrActiveBroadcast> CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                            uint32_t interval) override;

 protected:
  void AttachTo(IqrTransport* local, IntfPtr<IqrTransport>& peer) override;
  void DoStartListening() override;
  void DoStopListening() override;
  bool KeepsPeerByCookie() const override { return true; }
  [[noreturn]] void Raise(int32_t code, const std::string& text) const override;

 private:
  std::mutex serverLock_;
  IntfPtr<TqrAutoServer> server_;
};

}  // namespace qr
