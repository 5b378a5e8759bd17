// The object-interface transport: automation objects, the proxies that pair
// them with the peer's, the process registry and cookie table, and the
// custom and registered transports.
//
// Lock discipline: no lock of this file is held while the peer is called
// (the peer may call back on the same thread, as a served request does);
// tables hand out counted references and the call runs outside them.
#include "transport/media/qrtcCOMTransport.h"
#include "foundation/class_info.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include <chrono>
#include <thread>

namespace qr {

// ---- errors across an interface call ------------------------------------------

namespace {

// The callee's failure, kept for the caller's check on the same thread.
struct ComErrorInfo {
  // Needed beside Code so that the check can tell a kept failure from none at all.
  bool Set = false;
  int32_t Code = 0;
};
// Per thread, so qrOleCheck must run on the thread that made the failing call, before another
// failure there replaces the entry.
thread_local ComErrorInfo tComError;

// The safe-call wrapper of every automation method: an exception becomes a
// failing HRESULT, its code and text kept for the caller.
template <class F>
HRESULT ComSafeCall(F f) noexcept {
  // Everything f raises must be caught here: the wrapper is noexcept, so an escaping exception
  // would end the process.
  try {
    f();
    return S_OK;
  } catch (...) {
    // The HRESULT is the same for each failure; the code that tells them apart travels in
    // tComError.
    tComError.Code = qrConvertException();
    tComError.Set = true;
    return E_UNEXPECTED;
  }
}

// Runs the terminate handler an object gave up, if it had one: what the
// handler raises ends the handler only.
void ComRunTerminate(const std::function<void()>& terminate) {
  // Calling an empty std::function would raise, and a second Terminate or an object built without
  // a handler has none to run.
  if (!terminate) return;
  try {
    terminate();
  } catch (...) {
    (void)qrConvertException();
  }
}

}  // namespace

// The caller's half of ComSafeCall: turns a failing HRESULT back into an exception carrying the
// callee's code. A disconnect is tested first and needs no kept entry; a failure that left none
// becomes qrErrUnexpected.
void qrOleCheck(HRESULT hr) {
  if (hr >= 0) return;
  int32_t code = qrErrUnexpected;
  if (hr == RPC_E_DISCONNECTED) {
    code = qrErrLostConnection;
  } else if (tComError.Set) {
    code = tComError.Code;  // the pending text of that code is still the thread's
  }
  // Cleared before the throw, so that a later failure that keeps no code of its own does not
  // report this one.
  tComError = {};
  if (hr == RPC_E_DISCONNECTED) throw EqrOleException(code, "The object invoked has disconnected from its clients.");
  throw EqrOleException(code);
}

// ---- registry and cookie table ---------------------------------------------------

namespace {

// One registration. The counted reference keeps the object alive until its cookie is revoked.
struct ComRunningObject {
  uint32_t Cookie;
  std::string Name;
  IntfPtr<IInterface> Object;
};

// Lock guards both Items and Next. Items stays in registration order, which decides who is found
// first when two entries share a name. Cookies start at 1 because 0 stands for "not registered" in
// TqrAutoServer::Terminate.
struct ComRunningObjectList {
  std::mutex Lock;
  std::vector<ComRunningObject> Items;
  uint32_t Next = 1;
};

// Built on first use and never freed, so a revoke that runs while static objects are being
// destroyed still finds a usable lock and list.
ComRunningObjectList& ComRunningObjectTable() {
  static ComRunningObjectList* table = new ComRunningObjectList;  // lives to the process's end
  return *table;
}

// The handle table deals in shared pointers while interfaces carry their own count; the cell joins
// the two.
struct ComInterfaceCell {
  IntfPtr<IInterface> Object;
};

// A table apart from the running objects: its cookies come from the handle table and mean nothing
// to qrRunningObjectRevoke.
TqrHandleTable<ComInterfaceCell>& ComCookieTable() {
  static auto* table = new TqrHandleTable<ComInterfaceCell>;
  return *table;
}

}  // namespace

// Names are not checked for duplicates: a second object under the same name gets its own entry and
// cookie, behind the first.
uint32_t qrRunningObjectRegister(const std::string& displayName, IntfPtr<IInterface> object) {
  ComRunningObjectList& t = ComRunningObjectTable();
  std::lock_guard<std::mutex> l(t.Lock);
  uint32_t cookie = t.Next++;
  // After 0xFFFFFFFF the counter wraps to 0, which is skipped: that call takes 1 and leaves Next
  // at 2.
  if (cookie == 0) cookie = t.Next++;
  t.Items.push_back({cookie, displayName, std::move(object)});
  return cookie;
}

void qrRunningObjectRevoke(uint32_t cookie) {
  IntfPtr<IInterface> released;  // dropped outside the lock: its end may revoke again
  {
    ComRunningObjectList& t = ComRunningObjectTable();
    std::lock_guard<std::mutex> l(t.Lock);
    for (auto it = t.Items.begin(); it != t.Items.end(); ++it)
      if (it->Cookie == cookie) {
        // Moving the reference out first means the erase drops an empty one, and the object's last
        // release waits until the lock is gone. An unknown cookie changes nothing.
        released = std::move(it->Object);
        t.Items.erase(it);
        break;
      }
  }
}

// Returns a copy with counted references, so a caller can query and call the objects without the
// lock, even if they are revoked meanwhile.
std::vector<std::pair<std::string, IntfPtr<IInterface>>> qrRunningObjects() {
  ComRunningObjectList& t = ComRunningObjectTable();
  std::lock_guard<std::mutex> l(t.Lock);
  std::vector<std::pair<std::string, IntfPtr<IInterface>>> out;
  out.reserve(t.Items.size());
  for (const ComRunningObject& o : t.Items) out.emplace_back(o.Name, o.Object);
  return out;
}

// The table holds a counted reference, so the object stays alive until the cookie is revoked.
uint32_t qrInterfaceTableRegister(IntfPtr<IInterface> object) {
  auto cell = std::make_shared<ComInterfaceCell>();
  cell->Object = std::move(object);
  return ComCookieTable().Add(std::move(cell));
}

IntfPtr<IInterface> qrInterfaceTableGet(uint32_t cookie) {
  // The shared pointer keeps the cell alive while its reference is copied, even if another thread
  // revokes the cookie now. An unknown cookie gives null.
  std::shared_ptr<ComInterfaceCell> cell = ComCookieTable().Find(cookie);
  return cell ? cell->Object : nullptr;
}

void qrInterfaceTableRevoke(uint32_t cookie) { (void)ComCookieTable().Remove(cookie); }

// ---- automation objects ------------------------------------------------------------

void TqrAutoServer::BeforeDestruction() {
  (void)Terminate();
  // Last, so the registry entry and the handler are already gone when the base class takes its
  // turn.
  TqrInterfacedObject::BeforeDestruction();
}

// Hands an attaching client to the listening transport through the handler. Once terminated it
// answers RPC_E_DISCONNECTED, which qrOleCheck turns into qrErrLostConnection on the client's
// side.
HRESULT TqrAutoServer::AttachTransport(IqrTransport* callback, IntfPtr<IqrTransport>& transport) {
  transport.reset();
  AttachHandler handler;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (terminated_.load() || !handler_) return RPC_E_DISCONNECTED;
    // Copied so the call runs outside the lock: a Terminate arriving meanwhile clears the member
    // but not this copy.
    handler = handler_;
  }
  return ComSafeCall([&] { handler(callback, transport); });
}

HRESULT TqrAutoServer::Terminate() {
  // The exchange lets one caller through; later or concurrent ones return at once, which also
  // makes the call from BeforeDestruction harmless after an explicit Terminate.
  if (terminated_.exchange(true)) return S_OK;
  // Leaves the registry before the handler is dropped, so new clients stop finding the server
  // first. The exchange with 0 makes sure the cookie is revoked once.
  if (uint32_t cookie = cookie_.exchange(0)) qrRunningObjectRevoke(cookie);
  // Declared outside the block so that whatever the handler captured is released after the lock.
  AttachHandler dropped;
  {
    std::lock_guard<std::mutex> l(lock_);
    dropped = std::move(handler_);
    // A moved-from std::function has no defined content, so it is emptied explicitly for the test
    // in AttachTransport.
    handler_ = nullptr;
  }
  return S_OK;
}

// The login call from the peer. There are two channels for failure: the HRESULT reports a call
// that raised, while error carries the result of a login that ran. Login checks them in that
// order.
HRESULT TqrAutoTransport::EstablishConnection(const std::u16string& userName, const std::u16string& password,
                                              int32_t timeout, IqrConnection* callback, int32_t clientVersion,
                                              int32_t& serverVersion, IntfPtr<IqrConnection>& connection,
                                              int32_t& error) {
  connection.reset();
  ConnectHandler handler;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!terminated_.load()) handler = connect_;
  }
  if (!handler) {
    // A terminated object still answers with S_OK, so the caller reads this code rather than an
    // exception.
    error = qrErrLostConnection;
    return S_OK;
  }
  return ComSafeCall([&] {
    TqrCOMConnectArgs args;
    args.UserName = qrWideStringToString(userName);
    args.Password = qrWideStringToString(password);
    args.Timeout = static_cast<uint32_t>(timeout);
    args.ClientVersion = static_cast<uint32_t>(clientVersion);
    // A borrowed pointer: whoever keeps it past this call must take a counted reference, as
    // NewConnectionProxy does.
    args.Callback = callback;
    uint32_t version = 0;
    // If the handler raises, neither error nor serverVersion is set here; the caller learns of it
    // from the HRESULT.
    error = handler(args, version, connection);
    serverVersion = static_cast<int32_t>(version);
  });
}

HRESULT TqrAutoTransport::Terminate() {
  if (terminated_.exchange(true)) return S_OK;
  ConnectHandler connect;
  TerminateHandler terminate;
  {
    std::lock_guard<std::mutex> l(lock_);
    connect = std::move(connect_);
    terminate = std::move(terminate_);
    connect_ = nullptr;
    terminate_ = nullptr;
  }
  // Run outside the lock because the handler ends the proxy, which calls Terminate on this same
  // object again; that inner call returns at the exchange above.
  ComRunTerminate(terminate);
  return S_OK;
}

// Gives null once the connection is terminated, since Terminate moves the owner out.
HRESULT TqrAutoConnection::Owner(IntfPtr<IqrTransport>& owner) {
  std::lock_guard<std::mutex> l(lock_);
  owner = owner_;
  return S_OK;
}

// Serves one request of the peer. msgId goes in as the request's id and comes back as the reply's;
// the unnamed argument is the timeout, which is not used on this side.
HRESULT TqrAutoConnection::Request(int32_t& msgId, int32_t, const Variant& dataIn, Variant& dataOut,
                                   int32_t& error) {
  dataOut = Variant();
  RequestHandler handler;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!terminated_.load()) handler = request_;
  }
  if (!handler) {
    // The reply is a Null variant rather than an unset one, which Request on the other side reads
    // as an empty body.
    dataOut = Variant::Null();
    error = qrErrLostConnection;
    return S_OK;
  }
  return ComSafeCall([&] { error = handler(msgId, dataIn, dataOut); });
}

HRESULT TqrAutoConnection::Post(int32_t msgId, int32_t, const Variant& data) {
  PostHandler handler;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!terminated_.load()) handler = post_;
  }
  // A post has no reply to carry an error, so one that arrives after Terminate is dropped and
  // reported as done.
  if (!handler) return S_OK;
  return ComSafeCall([&] { handler(msgId, data); });
}

HRESULT TqrAutoConnection::Terminate() {
  if (terminated_.exchange(true)) return S_OK;
  RequestHandler request;
  PostHandler post;
  TerminateHandler terminate;
  // The three handlers and the owner are moved into locals so that their captures and the owner's
  // reference are released after the lock, on return.
  IntfPtr<IqrTransport> owner;
  {
    std::lock_guard<std::mutex> l(lock_);
    request = std::move(request_);
    post = std::move(post_);
    terminate = std::move(terminate_);
    owner = std::move(owner_);
    request_ = nullptr;
    post_ = nullptr;
    terminate_ = nullptr;
  }
  ComRunTerminate(terminate);
  return S_OK;
}

// ---- proxies ---------------------------------------------------------------------------

// One attached peer transport.
class TqrCOMTransportProxy : public std::enable_shared_from_this<TqrCOMTransportProxy> {
 public:
  // The transport is held by plain reference, so it must outlive the proxy's work; its destructor
  // ends the proxies and waits for running calls.
  explicit TqrCOMTransportProxy(TqrBaseCOMTransport& transport) : Transport(transport) {}
  TqrBaseCOMTransport& Transport;
  std::atomic<uint32_t> Handle{0};  // set once listed
  IntfPtr<TqrAutoTransport> Local;
  // The peer, kept directly or (registered client) under a cookie.
  IntfPtr<IqrTransport> Peer;
  // 0 means the peer is in Peer; any other value means it must be looked up in the interface
  // table.
  uint32_t PeerCookie = 0;

  // Looks the peer up anew on each call when it is kept by cookie. Null means there is no peer:
  // the cookie was revoked, the object lacks the interface, or End has already taken the peer.
  IntfPtr<IqrTransport> GetPeer() {
    std::lock_guard<std::mutex> l(Lock);
    if (PeerCookie == 0) return Peer;
    IntfPtr<IInterface> o = qrInterfaceTableGet(PeerCookie);
    IntfPtr<IqrTransport> t;
    if (o) (void)o->QueryInterface(t);
    return t;
  }
  // Stores the peer in one form only, as the transport's KeepsPeerByCookie decides for a client; a
  // listening transport passes false.
  void SetPeer(IntfPtr<IqrTransport> peer, bool byCookie) {
    std::lock_guard<std::mutex> l(Lock);
    if (byCookie)
      PeerCookie = qrInterfaceTableRegister(IntfPtr<IInterface>(peer.get()));
    else
      Peer = std::move(peer);
  }
  void AddConnection(uint32_t handle) {
    // Handles are kept, not pointers: each connection proxy already holds a shared pointer to this
    // one, and one in return would keep both alive for good.
    std::lock_guard<std::mutex> l(Lock);
    connections_.push_back(handle);
  }
  void RemoveConnection(uint32_t handle) {
    std::lock_guard<std::mutex> l(Lock);
    std::erase(connections_, handle);
  }
  // Ends its connections, its local object and the peer's transport; once.
  void End();
  // The peer's connect call.
  int32_t Connect(const TqrCOMConnectArgs& args, uint32_t& serverVersion, IntfPtr<IqrConnection>& out);

 private:
  // Guards Peer, PeerCookie and connections_.
  std::mutex Lock;
  std::vector<uint32_t> connections_;
  // Set by the first End; this is what stops the recursion through the local object's terminate
  // handler.
  std::atomic<bool> ended_{false};
};

// One connection: the local object the peer calls and the peer's.
class TqrCOMConnectionProxy : public std::enable_shared_from_this<TqrCOMConnectionProxy> {
 public:
  // Holds the transport proxy by shared pointer, so that one cannot vanish while a connection
  // still refers to it.
  TqrCOMConnectionProxy(TqrBaseCOMTransport& transport, std::shared_ptr<TqrCOMTransportProxy> tp)
      : Transport(transport), TransportProxy(std::move(tp)) {}
  TqrBaseCOMTransport& Transport;
  std::shared_ptr<TqrCOMTransportProxy> TransportProxy;
  std::atomic<uint32_t> Handle{0};  // set once listed
  // True only on the side that accepted the login. The connecting side leaves it false, so ending
  // its proxy never removes a session.
  bool HasSession = false;
  uint32_t SessionId = 0;
  IntfPtr<TqrAutoConnection> Local;

  // Returns a counted copy, so the caller can use the peer outside the lock even if End takes it
  // away meanwhile.
  IntfPtr<IqrConnection> GetPeer() {
    std::lock_guard<std::mutex> l(lock_);
    return peer_;
  }
  void SetPeer(IntfPtr<IqrConnection> peer) {
    std::lock_guard<std::mutex> l(lock_);
    peer_ = std::move(peer);
  }
  // Ends the session, the local object and the peer's connection; once.
  void End();
  int32_t ServeRequest(int32_t& msgId, const Variant& data, Variant& reply);
  void ServePost(int32_t msgId, const Variant& data);

 private:
  // Hands the message to the command handler with the thread's reply
  // slots set to these (all null for a post), putting back the slots and
  // the thread's current transport after.
  void Dispatch(int32_t msgId, const Variant& data, int32_t* replyId, int32_t* result, Variant* reply);
  // Guards peer_ alone; the fields set before the proxy is listed are read without it.
  std::mutex lock_;
  IntfPtr<IqrConnection> peer_;
  std::atomic<bool> ended_{false};
};

namespace {

// Where the reply of the request this thread serves goes.
struct ComReplySlots {
  // Null here marks that no reply is wanted or that it has already been given; ReplyToRequest
  // tests this slot for all three.
  int32_t* MsgId = nullptr;
  int32_t* Result = nullptr;
  Variant* Value = nullptr;
};
// Per thread, because the command handler answers through ReplyToRequest on the thread that serves
// the request.
thread_local ComReplySlots tComReply;

// Copies the bytes, so the caller's buffer need not outlive the call. A null pointer or a zero
// length gives Null, not an empty array.
Variant ComBody(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return Variant::Null();
  const auto* p = static_cast<const uint8_t*>(data);
  return Variant::FromBytes(std::vector<uint8_t>(p, p + length), 0);
}

// A value that is no byte array is an empty body.
const std::vector<uint8_t>* ComBytes(const Variant& v) {
  // The returned pointer looks into the variant itself and is good only while that variant lives
  // unchanged.
  if (v.VarType() != (varArray | varByte)) return nullptr;
  return &v.Bytes();
}

}  // namespace

// A call from the peer: the transport counts it so that its destruction
// waits for the calls in progress.
class TqrCOMCallScope {
 public:
  // Counting in the constructor and uncounting in the destructor keeps the count right when a
  // handler raises.
  explicit TqrCOMCallScope(TqrBaseCOMTransport& t) : t_(t) { t_.EnterCall(); }
  ~TqrCOMCallScope() { t_.LeaveCall(); }
  TqrCOMCallScope(const TqrCOMCallScope&) = delete;
  TqrCOMCallScope& operator=(const TqrCOMCallScope&) = delete;

 private:
  TqrBaseCOMTransport& t_;
};

// The accepting side of a login: adds the session, then builds the connection the client will
// call. A refusal still yields a connection, with its code as the result, and the client's Login
// terminates it.
int32_t TqrCOMTransportProxy::Connect(const TqrCOMConnectArgs& args, uint32_t& serverVersion,
                                      IntfPtr<IqrConnection>& out) {
  uint32_t sessionId = 0;
  const int32_t r = Transport.AddSession(args.UserName, args.Password, "", args.Timeout, args.ClientVersion,
                                         sessionId, serverVersion);
  // Whatever the result, the client gets a connection to end; a refused
  // login's proxy carries no session, so its end removes none.
  try {
    std::shared_ptr<TqrCOMConnectionProxy> c =
        Transport.NewConnectionProxy(shared_from_this(), r == 0, sessionId, args.Callback);
    out = IntfPtr<IqrConnection>(c->Local.get());
  } catch (...) {
    // No proxy exists to end the session that was just added, so it is removed here or it would
    // stay behind.
    if (r == 0) (void)Transport.RemoveSession(sessionId);
    return qrConvertException();
  }
  return r;
}

// Works from the outside in: connections, local object, peer, then the transport's list. The first
// line makes it run once, although it is reached from Stop, from the peer's Terminate and from its
// own local object.
void TqrCOMTransportProxy::End() {
  if (ended_.exchange(true)) return;
  std::vector<uint32_t> connections;
  {
    std::lock_guard<std::mutex> l(Lock);
    // Swapped out before the loop because each connection's End calls RemoveConnection, which
    // takes this same lock.
    connections.swap(connections_);
  }
  for (uint32_t h : connections) {
    // A handle may already be gone if the connection ended by itself; then there is nothing to do.
    if (std::shared_ptr<TqrCOMConnectionProxy> c = Transport.connections_.Find(h)) {
      try {
        c->End();
      } catch (...) {
        (void)qrConvertException();
      }
    }
  }
  if (Local) (void)Local->Terminate();
  // Taken out under the lock and called after it, since the peer's Terminate may come back into
  // this transport on the same thread.
  IntfPtr<IqrTransport> peer;
  {
    std::lock_guard<std::mutex> l(Lock);
    if (PeerCookie != 0) {
      IntfPtr<IInterface> o = qrInterfaceTableGet(PeerCookie);
      if (o) (void)o->QueryInterface(peer);
      // The local reference was obtained above, so revoking the cookie cannot free the peer before
      // its Terminate call.
      qrInterfaceTableRevoke(PeerCookie);
      PeerCookie = 0;
    }
    if (Peer) peer = std::move(Peer);
    Peer.reset();
  }
  if (peer) (void)peer->Terminate();
  // Gives up the list's reference last; the caller still holds a shared pointer, so the proxy
  // survives the rest of this call.
  Transport.ForgetTransportProxy(Handle);
}

// Unlisted first, so no new request finds the connection; then the session, the local object and
// the peer go. Both sides may start this, and the exchange stops the echo when the peer's
// Terminate calls back.
void TqrCOMConnectionProxy::End() {
  if (ended_.exchange(true)) return;
  Transport.ForgetConnectionProxy(Handle, HasSession, SessionId);
  if (TransportProxy) TransportProxy->RemoveConnection(Handle);
  if (HasSession) {
    try {
      (void)Transport.RemoveSession(SessionId);
    } catch (...) {
      (void)qrConvertException();
    }
  }
  // Runs this proxy's own End again through the terminate handler, which returns at once; what
  // remains is that the local object drops its handlers.
  if (Local) (void)Local->Terminate();
  IntfPtr<IqrConnection> peer;
  {
    std::lock_guard<std::mutex> l(lock_);
    peer = std::move(peer_);
    peer_.reset();
  }
  // Outside the lock, because ending its own side makes the peer call Terminate on our local
  // object.
  if (peer) (void)peer->Terminate();
}

// The preset values are the answer when no one replies: qrErrUnknownMessage with a Null body.
// ReplyToRequest overwrites them, and msgId, through the slots Dispatch sets.
int32_t TqrCOMConnectionProxy::ServeRequest(int32_t& msgId, const Variant& data, Variant& reply) {
  int32_t result = qrErrUnknownMessage;
  reply = Variant::Null();
  Dispatch(msgId, data, &msgId, &result, &reply);
  return result;
}

void TqrCOMConnectionProxy::ServePost(int32_t msgId, const Variant& data) {
  Dispatch(msgId, data, nullptr, nullptr, nullptr);
}

void TqrCOMConnectionProxy::Dispatch(int32_t msgId, const Variant& data, int32_t* replyId, int32_t* result,
                                     Variant* reply) {
  // Saved because a handler may call the peer and be called back on this thread. The inner request
  // gets its own slots, and the outer one finds its own again afterwards.
  const ComReplySlots saved = tComReply;
  tComReply = {replyId, result, reply};
  // A destructor does the restoring, so the outer request's slots also return when the dispatch
  // raises.
  struct Restore {
    ComReplySlots s;
    ~Restore() { tComReply = s; }
  } restore{saved};
  // Read before the dispatch, to be put back after it.
  TqrBaseTransport* current = TqrBaseTransport::CurrentTransport();
  const std::vector<uint8_t>* bytes = ComBytes(data);
  TqrDataMessage m;
  m.MessageId = static_cast<uint32_t>(msgId);
  m.SessionHandle = SessionId;
  if (bytes != nullptr && !bytes->empty()) {
    // Points into the variant without a copy, so the body is valid only until the dispatch
    // returns.
    m.Data = bytes->data();
    m.DataLength = static_cast<int32_t>(bytes->size());
  }
  Transport.DispatchToCommandHandler(m);
  // The thread may be serving a request of another transport further out.
  if (current != nullptr) current->SetCurrentTransport();
}

// ---- the base transport ---------------------------------------------------------------

TqrBaseCOMTransport::TqrBaseCOMTransport(TComponent* owner) : TqrBaseTransport(owner) {}

// Ends everything first and waits second: terminated local objects turn new calls away, so the
// count can only run down. The transport must not be destroyed from inside a call it serves, for
// that call would never leave the count.
TqrBaseCOMTransport::~TqrBaseCOMTransport() {
  // A derived transport stops itself first (its own end needs its
  // overrides); this one finishes what is left.
  StopBeforeDestruction();
  EndAll();
  std::unique_lock<std::mutex> l(callsLock_);
  callsDone_.wait(l, [this] { return calls_ == 0; });
}

void TqrBaseCOMTransport::EnterCall() {
  std::lock_guard<std::mutex> l(callsLock_);
  ++calls_;
}

void TqrBaseCOMTransport::LeaveCall() {
  std::lock_guard<std::mutex> l(callsLock_);
  // Notified with the lock held, so the destructor cannot wake, finish and free the condition
  // variable while it is still in use here.
  if (--calls_ == 0) callsDone_.notify_all();
}

// Virtual in effect: the custom and registered transports throw their own exception classes from
// the same call sites.
void TqrBaseCOMTransport::Raise(int32_t code, const std::string& text) const {
  throw EqrCOMTransportException(code, text);
}

// Starts by mode: listening opens the way in for clients, sending attaches to one peer. startLock_
// is held throughout, so a start and a stop cannot interleave.
void TqrBaseCOMTransport::DoStart() {
  std::lock_guard<std::mutex> l(startLock_);
  if (IsStarted()) return;
  if (Mode == qrtmListen) {
    // Set before listening begins, because a client may attach as soon as the server is registered
    // and CreateTransportProxy refuses while the transport is not started.
    started_.store(true, std::memory_order_release);
    try {
      DoStartListening();
    } catch (...) {
      started_.store(false);
      throw;
    }
    return;
  }
  started_.store(true, std::memory_order_release);
  try {
    Connect();
  } catch (...) {
    started_.store(false);
    // A failed attach may already have created proxies, so they are ended before the error goes
    // on.
    EndAll();
    throw;
  }
  // Internal consistency: a client is attached to exactly one peer.
  if (transports_.Count() != 1) {
    // The count is off when, for instance, the peer ended the connection during the attach; a
    // half-attached client is taken down rather than left started.
    started_.store(false);
    EndAll();
    Raise(qrErrLostConnection, "The transport did not attach to exactly one peer");
  }
}

void TqrBaseCOMTransport::DoStop() {
  std::lock_guard<std::mutex> l(startLock_);
  if (!IsStarted()) return;
  // Cleared first, so an attach that races with the stop sees it in CreateTransportProxy and ends
  // its own proxy.
  started_.store(false, std::memory_order_release);
  if (Mode == qrtmListen) {
    try {
      // Closing the way in comes before EndAll, so clients do not keep arriving while the present
      // ones are ended. A failure here does not keep EndAll from running.
      DoStopListening();
    } catch (...) {
      (void)qrConvertException();
    }
  }
  EndAll();
}

void TqrBaseCOMTransport::EndAll() {
  // Iterates over snapshots, since each End removes its own entry from the table. Transport
  // proxies take their connections with them; the second loop catches those left over.
  for (const std::shared_ptr<TqrCOMTransportProxy>& tp : transports_.Snapshot()) tp->End();
  for (const std::shared_ptr<TqrCOMConnectionProxy>& c : connections_.Snapshot()) c->End();
  std::lock_guard<std::mutex> l(sessionsLock_);
  sessions_.clear();
}

void TqrBaseCOMTransport::Connect() {
  // Made before the attach because the peer needs our local object to call back. Its own peer is
  // still unknown, hence the null.
  std::shared_ptr<TqrCOMTransportProxy> tp = NewTransportProxy(nullptr);
  try {
    IntfPtr<IqrTransport> peer;
    AttachTo(tp->Local.get(), peer);
    // The attach may succeed without giving a peer, for example when the OnAttachTo handler
    // returns null.
    if (!peer) Raise(qrErrCannotConnect, qrErrorCodeToMessage(qrErrCannotConnect));
    tp->SetPeer(std::move(peer), KeepsPeerByCookie());
  } catch (...) {
    tp->End();
    throw;
  }
}

std::shared_ptr<TqrCOMTransportProxy> TqrBaseCOMTransport::NewTransportProxy(IqrTransport* peer) {
  auto tp = std::make_shared<TqrCOMTransportProxy>(*this);
  // The proxy owns Local and Local owns these handlers, so a shared pointer in them would form a
  // cycle that never frees.
  std::weak_ptr<TqrCOMTransportProxy> weak = tp;
  tp->Local = IntfPtr<TqrAutoTransport>(create<TqrAutoTransport>(
      [this, weak](const TqrCOMConnectArgs& args, uint32_t& version, IntfPtr<IqrConnection>& out) -> int32_t {
        // Entered before the weak pointer is tried, so the transport's destructor waits even for a
        // call that finds its proxy gone.
        TqrCOMCallScope scope(*this);
        std::shared_ptr<TqrCOMTransportProxy> p = weak.lock();
        if (!p) return qrErrLostConnection;
        return p->Connect(args, version, out);
      },
      [this, weak] {
        TqrCOMCallScope scope(*this);
        if (std::shared_ptr<TqrCOMTransportProxy> p = weak.lock()) p->End();
      }));
  // Set before the proxy is listed, so an EndAll that finds it in the table also finds the peer to
  // terminate.
  if (peer != nullptr) tp->SetPeer(IntfPtr<IqrTransport>(peer), false);
  tp->Handle = transports_.Add(tp);
  return tp;
}

// Builds and lists a connection for either side of a login. The accepting side passes the session
// and the client's callback object; the connecting side passes neither and sets the peer once the
// server has answered.
std::shared_ptr<TqrCOMConnectionProxy> TqrBaseCOMTransport::NewConnectionProxy(
    const std::shared_ptr<TqrCOMTransportProxy>& tp, bool hasSession, uint32_t sessionId, IqrConnection* peer) {
  auto c = std::make_shared<TqrCOMConnectionProxy>(*this, tp);
  c->HasSession = hasSession;
  c->SessionId = sessionId;
  // Weak for the same reason as in NewTransportProxy: the proxy owns the object that owns the
  // handlers.
  std::weak_ptr<TqrCOMConnectionProxy> weak = c;
  c->Local = IntfPtr<TqrAutoConnection>(create<TqrAutoConnection>(
      IntfPtr<IqrTransport>(tp->Local.get()),
      [this, weak](int32_t& msgId, const Variant& data, Variant& reply) -> int32_t {
        TqrCOMCallScope scope(*this);
        std::shared_ptr<TqrCOMConnectionProxy> p = weak.lock();
        if (!p) {
          reply = Variant::Null();
          return qrErrLostConnection;
        }
        return p->ServeRequest(msgId, data, reply);
      },
      [this, weak](int32_t msgId, const Variant& data) {
        TqrCOMCallScope scope(*this);
        if (std::shared_ptr<TqrCOMConnectionProxy> p = weak.lock()) p->ServePost(msgId, data);
      },
      [this, weak] {
        TqrCOMCallScope scope(*this);
        if (std::shared_ptr<TqrCOMConnectionProxy> p = weak.lock()) p->End();
      }));
  if (peer != nullptr) c->SetPeer(IntfPtr<IqrConnection>(peer));
  c->Handle = connections_.Add(c);
  tp->AddConnection(c->Handle);
  if (hasSession) {
    std::lock_guard<std::mutex> l(sessionsLock_);
    // Lets a server address a client by session id; FindConnection reads this map.
    sessions_[sessionId] = c->Handle;
  }
  return c;
}

void TqrBaseCOMTransport::ForgetTransportProxy(uint32_t handle) { (void)transports_.Remove(handle); }

void TqrBaseCOMTransport::ForgetConnectionProxy(uint32_t handle, bool hasSession, uint32_t sessionId) {
  (void)connections_.Remove(handle);
  if (!hasSession) return;
  std::lock_guard<std::mutex> l(sessionsLock_);
  auto it = sessions_.find(sessionId);
  // Erased only if the entry is still this connection's: if session 7 was listed for handle 3 and
  // then for handle 5, ending 3 leaves 7 mapped to 5.
  if (it != sessions_.end() && it->second == handle) sessions_.erase(it);
}

// The server's half of an attach, called through the registered object. It pairs the client's
// transport with a new local object and returns that object to the client.
void TqrBaseCOMTransport::CreateTransportProxy(IqrTransport* peer, IntfPtr<IqrTransport>& local) {
  local.reset();
  CheckStarted();
  if (Mode != qrtmListen) Raise(qrErrInvalidParameter, "The transport must be listening to attach a client");
  std::shared_ptr<TqrCOMTransportProxy> tp = NewTransportProxy(peer);
  // A stop that ran meanwhile ends what it could see; this one too.
  if (!IsStarted()) {
    // Whichever of this and the stop comes second finds the proxy already ended, and End runs
    // once.
    tp->End();
    Raise(qrErrLostConnection, qrErrorCodeToMessage(qrErrLostConnection));
  }
  local = IntfPtr<IqrTransport>(tp->Local.get());
}

size_t TqrBaseCOMTransport::TransportProxyCount() const { return transports_.Count(); }

// Counts the sessions accepted on this side; connections made by Login carry none and are not
// counted.
size_t TqrBaseCOMTransport::SessionCount() const {
  std::lock_guard<std::mutex> l(sessionsLock_);
  return sessions_.size();
}

std::vector<uint32_t> TqrBaseCOMTransport::TransportProxies() const {
  std::vector<uint32_t> out;
  // Handles from a snapshot: one may have ended by the time the caller uses it, and Login then
  // returns qrErrLostConnection.
  for (const auto& tp : transports_.Snapshot()) out.push_back(tp->Handle);
  return out;
}

// Logs in at a peer and returns failures as codes. A listening transport names the peer by its
// proxy handle; a client passes 0 for its single peer, and any other value finds none.
int32_t TqrBaseCOMTransport::Login(uint32_t remoteTransport, const std::string& userName,
                                   const std::string& password, uint32_t timeout, uint32_t clientVersion,
                                   uint32_t& serverVersion, uint32_t& sessionHandle) {
  sessionHandle = 0;
  if (!IsStarted()) return qrErrLostConnection;
  std::shared_ptr<TqrCOMTransportProxy> tp;
  if (Mode == qrtmListen) {
    tp = transports_.Find(remoteTransport);
  } else if (remoteTransport == 0) {
    std::vector<std::shared_ptr<TqrCOMTransportProxy>> all = transports_.Snapshot();
    if (all.size() > 1) {
      try {
        // Raised and converted on the spot, so the caller still gets a code instead of an
        // exception.
        Raise(qrErrLostConnection, "A client transport has more than one peer");
      } catch (...) {
        return qrConvertException();
      }
    }
    if (!all.empty()) tp = all.front();
  }
  if (!tp) return qrErrLostConnection;
  IntfPtr<IqrTransport> peer = tp->GetPeer();
  if (!peer) return qrErrLostConnection;
  std::shared_ptr<TqrCOMConnectionProxy> c;
  try {
    // Built before the call because its local object travels along as the callback. It holds no
    // session: that belongs to the server, which removes it.
    c = NewConnectionProxy(tp, false, 0, nullptr);
    int32_t version = 0, error = 0;
    IntfPtr<IqrConnection> peerConnection;
    qrOleCheck(peer->EstablishConnection(qrStringToWideString(userName), qrStringToWideString(password),
                                         static_cast<int32_t>(timeout), c->Local.get(),
                                         static_cast<int32_t>(clientVersion), version, peerConnection, error));
    if (error != 0) {
      // The server made a connection for the refused login; it is ours to end.
      if (peerConnection) (void)peerConnection->Terminate();
      c->End();
      return error;
    }
    // Success without a connection cannot be used, so it counts as a lost one.
    if (!peerConnection) {
      c->End();
      return qrErrLostConnection;
    }
    c->SetPeer(std::move(peerConnection));
    serverVersion = static_cast<uint32_t>(version);
    // The caller's session handle is the local connection's table handle, not the session id the
    // server assigned.
    sessionHandle = c->Handle;
    return 0;
  } catch (...) {
    (void)qrConvertException();
    if (c) c->End();
    // Whatever was raised, the caller sees qrErrLostConnection; the proxy made for the attempt is
    // ended first.
    return qrErrLostConnection;
  }
}

// Reads sessionHandle in one of two ways. A listening transport given no remote transport takes it
// as a session id, so session 12 mapped to handle 3 finds connection 3; in the other cases it is
// the connection handle itself.
std::shared_ptr<TqrCOMConnectionProxy> TqrBaseCOMTransport::FindConnection(uint32_t remoteTransport,
                                                                           uint32_t sessionHandle,
                                                                           bool bySessionId) const {
  std::shared_ptr<TqrCOMConnectionProxy> c;
  if (bySessionId && Mode == qrtmListen && remoteTransport == 0) {
    uint32_t handle = 0;
    {
      std::lock_guard<std::mutex> l(sessionsLock_);
      auto it = sessions_.find(sessionHandle);
      if (it == sessions_.end()) return nullptr;
      handle = it->second;
    }
    return connections_.Find(handle);
  }
  c = connections_.Find(sessionHandle);
  // With a remote transport named, a connection that belongs to another one counts as not found.
  if (c && remoteTransport != 0 && (!c->TransportProxy || c->TransportProxy->Handle != remoteTransport)) return nullptr;
  return c;
}

// Synchronous on this medium: the peer serves the request on this thread and the callback runs
// before the method returns.
void TqrBaseCOMTransport::Request(uint32_t remoteTransport, uint32_t sessionHandle, int32_t, uint32_t msgId,
                                  uint32_t timeout, const void* data, uint32_t length, TqrReplyCallback callback,
                                  void* cookie) {
  // Preset so that a missing connection or peer reaches the callback as a lost connection, with
  // the request's own id and no body.
  int32_t result = qrErrLostConnection;
  int32_t replyId = static_cast<int32_t>(msgId);
  Variant reply = Variant::Null();
  try {
    std::shared_ptr<TqrCOMConnectionProxy> c = FindConnection(remoteTransport, sessionHandle, true);
    IntfPtr<IqrConnection> peer = c ? c->GetPeer() : nullptr;
    if (peer) {
      int32_t error = 0;
      qrOleCheck(peer->Request(replyId, static_cast<int32_t>(timeout), ComBody(data, length), reply, error));
      result = error;
    }
  } catch (const EqrOleException&) {
    result = qrConvertException();
    // The peer may have written part of a reply before it failed, so that is discarded.
    reply = Variant::Null();
  }
  if (callback == nullptr) return;
  // Borrowed from reply, so the callback must copy what it wants to keep.
  const std::vector<uint8_t>* bytes = ComBytes(reply);
  if (bytes != nullptr && !bytes->empty())
    callback(static_cast<uint32_t>(replyId), result, bytes->data(), static_cast<uint32_t>(bytes->size()), cookie);
  else
    callback(static_cast<uint32_t>(replyId), result, nullptr, 0, cookie);
}

void TqrBaseCOMTransport::Post(uint32_t remoteTransport, uint32_t sessionHandle, int32_t, uint32_t msgId,
                               const void* data, uint32_t length, uint32_t timeout) {
  try {
    // A post has no one to report to: without a connection nothing is sent, and a failure is
    // converted and dropped.
    std::shared_ptr<TqrCOMConnectionProxy> c = FindConnection(remoteTransport, sessionHandle, true);
    IntfPtr<IqrConnection> peer = c ? c->GetPeer() : nullptr;
    if (peer) qrOleCheck(peer->Post(static_cast<int32_t>(msgId), static_cast<int32_t>(timeout), ComBody(data, length)));
  } catch (...) {
    (void)qrConvertException();
  }
}

void TqrBaseCOMTransport::CloseSession(uint32_t remoteTransport, uint32_t sessionHandle, uint32_t) {
  if (!IsStarted()) return;
  try {
    // Passes false, so the handle is taken as a connection handle even on a listening transport.
    if (std::shared_ptr<TqrCOMConnectionProxy> c = FindConnection(remoteTransport, sessionHandle, false)) c->End();
  } catch (...) {
    (void)qrConvertException();
  }
}

// Writes the answer straight into the waiting ServeRequest's variables. It must therefore be
// called on the serving thread before the dispatch returns; after that the slots no longer point
// there.
void TqrBaseCOMTransport::ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) {
  TqrBaseTransport::ReplyToRequest(msgId, errorCode, data, length);
  if (tComReply.MsgId == nullptr) return;  // serving a post, or nothing: the reply is dropped
  *tComReply.MsgId = static_cast<int32_t>(msgId);
  *tComReply.Result = errorCode;
  *tComReply.Value = ComBody(data, length);
  // A request has one reply, as on every medium: a second one is dropped.
  tComReply = {};
}

namespace {
std::string ComRatioText(uint64_t uncompressed, uint64_t actual) {
  // Values below 2 count as 1, which rules out a division by zero: 1000 and 400 give 2.5, while 0
  // and 0 give 1.
  const double u = uncompressed < 2 ? 1.0 : static_cast<double>(uncompressed);
  const double a = actual < 2 ? 1.0 : static_cast<double>(actual);
  return Format("%.2n", {u / a});
}
}  // namespace

std::vector<std::pair<std::string, std::string>> TqrBaseCOMTransport::Statistics() const {
  TqrTrafficCounters t = Counters();
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Total Connections", std::to_string(SessionCount()));
  out.emplace_back("Connected Transports", std::to_string(TransportProxyCount()));
  qrAppendTrafficLines(out, t, ComRatioText);
  return out;
}

// ---- custom ------------------------------------------------------------------------------

std::string TqrCustomCOMTransport::NormalizeServerName(const std::string& name) const {
  return name.empty() ? name : "Internal";
}

void TqrCustomCOMTransport::DoActivate() {
  // A listener needs a name, so an empty one gets the fixed one; a sender with no OnAttachTo has
  // no server to name.
  if (Mode == qrtmListen && ServerName.empty()) ServerName = "Internal";
  if (Mode == qrtmSend && !OnAttachTo) ServerName.clear();
}

void TqrCustomCOMTransport::AttachTo(IqrTransport* local, IntfPtr<IqrTransport>& peer) {
  if (!OnAttachTo) Raise(qrErrCannotConnect, "OnAttachTo must be assigned");
  // The handler is given our local object and returns the peer's; a null result is refused by
  // Connect.
  peer = OnAttachTo(local);
}

std::vector<std::string> TqrCustomCOMTransport::GetServerNames(uint32_t) {
  // The fixed name is offered only when there is a way to attach to it.
  if (!OnAttachTo) return {};
  return {"Internal"};
}

std::unique_ptr<IqrActiveBroadcast> TqrCustomCOMTransport::CreateActiveBroadcast(IqrBroadcastReplyHandler& handler,
                                                                                  uint32_t) {
  TqrBroadcastReply reply;
  reply.ServerName = "Internal";
  // The single answer is delivered during this call, so the caller's handler must be ready
  // beforehand; nothing remains to run afterwards.
  handler.HandleReply(reply);
  return std::make_unique<TqrNullActiveBroadcast>();
}

void TqrCustomCOMTransport::Raise(int32_t code, const std::string& text) const {
  throw EqrCustomCOMTransportException(code, text);
}

// ---- registered ---------------------------------------------------------------------------

namespace {

// The registered server names, in the registry's order, with their objects.
std::vector<std::pair<std::string, IntfPtr<IInterface>>> ComRegisteredServers() {
  const std::string prefix = qrCOMServerPrefix;
  std::vector<std::pair<std::string, IntfPtr<IInterface>>> out;
  // Works on a copy of the registry. The size test leaves out an entry that is the bare prefix, so
  // no empty name is returned.
  for (auto& [name, object] : qrRunningObjects())
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
      out.emplace_back(name.substr(prefix.size()), object);
  return out;
}

}  // namespace

TqrRegisteredCOMTransport::~TqrRegisteredCOMTransport() {
  StopBeforeDestruction();
  // Stopped here because DoStopListening and server_ belong to this class and are gone by the time
  // the base destructor runs.
  DoStop();
}

// Takes the first registered server whose name matches. A match that is no server raises instead
// of letting the search go on to a later entry.
void TqrRegisteredCOMTransport::AttachTo(IqrTransport* local, IntfPtr<IqrTransport>& peer) {
  for (auto& [name, object] : ComRegisteredServers()) {
    if (!qrSameText(name, ServerName)) continue;
    IntfPtr<IqrServer> server;
    if (object->QueryInterface(server) != S_OK)
      Raise(qrErrCannotConnect, "The registered object \"" + name + "\" is no server");
    qrOleCheck(server->AttachTransport(local, peer));
    return;
  }
  Raise(qrErrCannotConnect, qrErrorCodeToMessage(qrErrCannotConnect));
}

void TqrRegisteredCOMTransport::DoStartListening() {
  // The handler holds a plain pointer to this transport; Terminate in DoStopListening drops it,
  // which is why the listening must be stopped before the transport goes.
  IntfPtr<TqrAutoServer> server(create<TqrAutoServer>(
      [this](IqrTransport* peer, IntfPtr<IqrTransport>& local) { CreateTransportProxy(peer, local); }));
  // The registry's cookie is handed to the server object, so that its Terminate can take the entry
  // out again.
  server->SetRegistration(
      qrRunningObjectRegister(qrCOMServerPrefix + ServerName, IntfPtr<IInterface>(static_cast<IqrServer*>(server.get()))));
  std::lock_guard<std::mutex> l(serverLock_);
  server_ = std::move(server);
}

void TqrRegisteredCOMTransport::DoStopListening() {
  IntfPtr<TqrAutoServer> server;
  {
    std::lock_guard<std::mutex> l(serverLock_);
    // Taken out under the lock and terminated after it; a second stop finds null and does nothing.
    server = std::move(server_);
    server_.reset();
  }
  if (server) (void)server->Terminate();
}

// Answers at once from the registry, so the timeout is not needed.
std::vector<std::string> TqrRegisteredCOMTransport::GetServerNames(uint32_t) {
  std::vector<std::string> names;
  for (auto& [name, object] : ComRegisteredServers()) names.push_back(name);
  return names;
}

std::unique_ptr<IqrActiveBroadcast> TqrRegisteredCOMTransport::CreateActiveBroadcast(
    IqrBroadcastReplyHandler& handler, uint32_t interval) {
  // Every registered name goes to the handler each interval until stopped.
  return std::make_unique<TqrPeriodicBroadcast>(interval, [&handler] {
    // The registry is read afresh in each pass, so servers registered after the start are reported
    // too. The handler is captured by reference and must outlive the returned broadcast.
    for (auto& [name, object] : ComRegisteredServers()) {
      TqrBroadcastReply reply;
      reply.ServerName = name;
      handler.HandleReply(reply);
    }
  });
}

void TqrRegisteredCOMTransport::Raise(int32_t code, const std::string& text) const {
  throw EqrRegisteredCOMTransportException(code, text);
}

}  // namespace qr
