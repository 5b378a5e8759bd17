/*
 * Joins transports to the command handler that serves them and gives both their shared default
 * behaviour. A received message goes through DispatchToCommandHandler, which notes the transport
 * in a thread-local slot and calls the handler's Process; the handler answers with the static
 * Reply, which finds the transport in that slot on the same thread. Session calls go to the
 * transport's own events first, else to the handler, which can pass session events on to its
 * started plug-ins under a shared lock. On the requesting side DeliverReply counts a successful
 * reply, runs its callback, such as qrStoreReply, and then throttles.
 */
#include "transport/qrllTransport.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/settings_store.h"
#include "foundation/thread_deadline.h"
#include "transport/qrllPluginBase.h"
#include "transport/wire/frame.h"
#include <algorithm>
#include <chrono>
#include <thread>

namespace qr {

namespace {
thread_local TqrBaseTransport* tCurrentTransport = nullptr;
}  // namespace

TqrBaseCommandHandler::TqrBaseCommandHandler(TComponent* owner) : TqrStateComponent(owner) {}

TqrBaseCommandHandler::~TqrBaseCommandHandler() {
  // A handler freed through BeforeDestruction has told everyone already
  // (the notice goes out once).
  try {
    // Failures stop here because an exception leaving a destructor would end the program.
    NotifyLinks(qrnaDestroying, nullptr, nullptr);
  } catch (...) {
  }
}

void TqrBaseCommandHandler::AddNotifyLink(TqrComponent* component) {
  TqrStateComponent::AddNotifyLink(component);
  if (auto* p = dynamic_cast<TqrBasePluginCommandHandler*>(component)) LinkPlugin(p);
}

void TqrBaseCommandHandler::RemoveNotifyLink(TqrComponent* component) {
  // The cast finds the plug-in type only until that class's destructor has finished. A link
  // removed later, from one of its base destructors, would leave a dangling pointer in plugins_.
  if (auto* p = dynamic_cast<TqrBasePluginCommandHandler*>(component)) UnlinkPlugin(p);
  TqrStateComponent::RemoveNotifyLink(component);
}

size_t TqrBaseCommandHandler::PluginCount() {
  std::shared_lock<std::shared_mutex> l(pluginsLock_);
  return plugins_.size();
}

int32_t TqrBaseCommandHandler::AddSession(TqrBaseTransport&, const std::string&, const std::string&,
                                          const std::string&, uint32_t, uint32_t, uint32_t&, uint32_t&) {
  return qrErrNotSupported;
}
int32_t TqrBaseCommandHandler::RemoveSession(TqrBaseTransport&, uint32_t) { return 0; }
void TqrBaseCommandHandler::SessionFailed(TqrBaseTransport&, uint32_t) {}

void TqrBaseCommandHandler::LinkPlugin(TqrBasePluginCommandHandler* plugin) {
  std::unique_lock<std::shared_mutex> l(pluginsLock_);
  // Linking the same plug-in twice keeps one entry, so it hears each event once and a single
  // unlink takes it out.
  if (std::find(plugins_.begin(), plugins_.end(), plugin) == plugins_.end()) plugins_.push_back(plugin);
}

void TqrBaseCommandHandler::UnlinkPlugin(TqrBasePluginCommandHandler* plugin) {
  std::unique_lock<std::shared_mutex> l(pluginsLock_);
  plugins_.erase(std::remove(plugins_.begin(), plugins_.end(), plugin), plugins_.end());
}

template <class F>
void TqrBaseCommandHandler::EachPlugin(const char* what, F f) {
  // Held for reading through all the calls, so no plug-in can leave the list while it is being
  // told. For the same reason a plug-in must not link or unlink itself here from within its
  // notification: that needs the lock exclusively and would wait for this one.
  std::shared_lock<std::shared_mutex> l(pluginsLock_);
  for (TqrBasePluginCommandHandler* p : plugins_) {
    if (p->State() != qrcsStarted) continue;
    try {
      // Only engine exceptions are logged and passed over; any other type leaves the loop and
      // reaches the caller, and later plug-ins are not told.
      f(*p);
    } catch (const EqrBaseException& e) {
      p->LogEvent(std::string("Exception while sending ") + what + " notifications to plugins: " +
                  std::string(e.ClassName()) + ": " + e.GetErrorText());
    }
  }
}

void TqrBaseCommandHandler::NotifySessionAdded(TqrBaseTransport& t, const std::string& userName, uint32_t id) {
  EachPlugin("AddSession", [&](TqrBasePluginCommandHandler& p) { p.SessionAdded(t, userName, id); });
}
void TqrBaseCommandHandler::NotifySessionRemoved(TqrBaseTransport& t, uint32_t id) {
  EachPlugin("RemoveSession", [&](TqrBasePluginCommandHandler& p) { p.SessionRemoved(t, id); });
}
void TqrBaseCommandHandler::NotifySessionLost(TqrBaseTransport& t, uint32_t id) {
  EachPlugin("SessionFailed", [&](TqrBasePluginCommandHandler& p) { p.SessionLost(t, id); });
}

bool TqrBaseCommandHandler::ProcessPlugins(TqrDataMessage& message) {
  std::shared_lock<std::shared_mutex> l(pluginsLock_);
  // Link order decides who is asked first, and the first plug-in to set handled ends the search.
  // False means that no started plug-in took the message, so it is still the caller's to process.
  for (TqrBasePluginCommandHandler* p : plugins_) {
    if (p->State() != qrcsStarted) continue;
    bool handled = false;
    p->Process(message, handled);
    if (handled) return true;
  }
  return false;
}

TqrBaseTransport::TqrBaseTransport(TComponent* owner) : TqrStateComponent(owner) {
  SetDisplayCategory("Transports");
}

TqrBaseTransport::~TqrBaseTransport() {
  // Only the destroying thread's slot can be cleared from here. Another thread that dispatched for
  // this transport keeps its pointer, so it must not call Reply once the transport is gone.
  if (tCurrentTransport == this) tCurrentTransport = nullptr;
}

void TqrBaseTransport::SetCommandHandler(TqrBaseCommandHandler* handler) {
  TqrBaseCommandHandler* old = commandHandler_.load();
  if (old == handler) return;
  // A running transport may change hands (a client that starts serving
  // its server's requests); what it depends on is then started too.
  if (old != nullptr) UnlinkFrom(old);
  commandHandler_.store(handler);
  if (handler != nullptr) {
    LinkTo(handler);
    // Linked before it is started, so the transport already hears of anything that happens to the
    // handler during its start. A null handler leaves a running transport started, and its
    // messages are then dropped in DispatchToCommandHandler.
    if (State() == qrcsStarted) handler->SetActive(true);
  }
}

void TqrBaseTransport::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender != nullptr && sender == commandHandler_.load()) {
    // Forgotten first, so that no request reaches it while the media close.
    commandHandler_.store(nullptr);
    UnlinkFrom(sender);
    Deactivate();
  }
  TqrStateComponent::HandleNotification(sender, action, data);
}

void TqrBaseTransport::StopBeforeDestruction() noexcept {
  try {
    // Has to run while the derived object still exists: once the base destructor is reached,
    // virtual calls no longer arrive at the derived class's DoStop.
    Stop();
  } catch (...) {
  }
}

void TqrBaseTransport::SetServerName(std::string_view name) {
  std::string normal = NormalizeServerName(std::string(name));
  // Compared after normalizing, so setting an equal name again is accepted even on an active
  // transport. For a real change the check comes before the assignment, and a refused call leaves
  // the old name.
  if (normal == ServerName) return;
  CheckInactive();
  ServerName = std::move(normal);
}

uint32_t TqrBaseTransport::GetMaxBytesPerSecond() const { return maxBytesPerSecond_.load(std::memory_order_relaxed); }
void TqrBaseTransport::SetMaxBytesPerSecond(uint32_t value) {
  // ThrottleWait tests the limit for zero and then divides by it under this same lock; a store
  // without the lock could set it to zero in between.
  std::lock_guard<std::mutex> l(statsLock_);
  maxBytesPerSecond_.store(value, std::memory_order_relaxed);
}
uint32_t TqrBaseTransport::GetPingTime() const {
  std::lock_guard<std::mutex> l(statsLock_);
  return pingTime_;
}
void TqrBaseTransport::SetPingTime(uint32_t value) {
  std::lock_guard<std::mutex> l(statsLock_);
  pingTime_ = value;
}

int32_t TqrBaseTransport::AddSession(const std::string& userName, const std::string& password,
                                     const std::string& address, uint32_t timeout, uint32_t clientVersion,
                                     uint32_t& sessionId, uint32_t& serverVersion) {
  // The event replaces the handler altogether, and it is not given the client's address.
  if (OnAddSession) return OnAddSession(userName, password, timeout, clientVersion, sessionId, serverVersion);
  if (TqrBaseCommandHandler* h = commandHandler_.load())
    return h->AddSession(*this, userName, password, address, timeout, clientVersion, sessionId, serverVersion);
  return qrErrNotSupported;
}

int32_t TqrBaseTransport::RemoveSession(uint32_t sessionId) {
  if (OnRemoveSession) return OnRemoveSession(sessionId);
  if (TqrBaseCommandHandler* h = commandHandler_.load()) return h->RemoveSession(*this, sessionId);
  return qrErrNotSupported;
}

void TqrBaseTransport::SessionFailed(uint32_t sessionId) {
  if (TqrBaseCommandHandler* h = commandHandler_.load()) h->SessionFailed(*this, sessionId);
}

void TqrBaseTransport::DispatchToCommandHandler(TqrDataMessage& message) {
  TqrBaseCommandHandler* h = commandHandler_.load();
  // Without a handler the message is neither counted nor answered here.
  if (h == nullptr) return;
  // Must come before Process, which answers through Reply on this thread. The slot stays set
  // afterwards, until another transport dispatches on the thread or this one is destroyed on it.
  SetCurrentTransport();
  dispatched_.fetch_add(1);
  h->Process(message);
}

TqrGuid TqrBaseTransport::GetServerGUID() const {
  // The link list held for reading: the handler cannot be unlinked meanwhile.
  ListReadGuard<> g(NotifyLinkLock());
  TqrBaseCommandHandler* h = commandHandler_.load();
  return h != nullptr ? h->GetServerGUID() : TqrGuid{};
}

int32_t TqrBaseTransport::Login(uint32_t, const std::string&, const std::string&, uint32_t, uint32_t, uint32_t&,
                                uint32_t& sessionHandle) {
  sessionHandle = 0;
  return qrErrNotSupported;
}

void TqrBaseTransport::Request(uint32_t, uint32_t, int32_t, uint32_t msgId, uint32_t, const void*, uint32_t,
                               TqrReplyCallback callback, void* cookie) {
  // Even a transport that carries no requests calls back once, with an error and no body, so a
  // caller waiting for its reply gets an outcome.
  if (callback != nullptr) callback(msgId, qrErrNotSupported, nullptr, 0, cookie);
}

void TqrBaseTransport::Post(uint32_t, uint32_t, int32_t, uint32_t, const void*, uint32_t, uint32_t) {}
void TqrBaseTransport::CloseSession(uint32_t, uint32_t, uint32_t) {}

void TqrBaseTransport::CheckStarted() const {
  if (!IsStarted())
    throw EqrBaseException(qrErrInvalidParameter, "This component must be started when performing this operation.");
}

// The base sends nothing; it only raises the error when the medium is not started. A transport
// that can answer overrides it.
void TqrBaseTransport::ReplyToRequest(uint32_t, int32_t, const void*, uint32_t) { CheckStarted(); }

void TqrBaseTransport::Reply(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) {
  if (tCurrentTransport != nullptr) tCurrentTransport->ReplyToRequest(msgId, errorCode, data, length);
}

void TqrBaseTransport::SetCurrentTransport() { tCurrentTransport = this; }
TqrBaseTransport* TqrBaseTransport::CurrentTransport() { return tCurrentTransport; }

int32_t TqrBaseTransport::ClampPriority(int32_t priority) const {
  // std::clamp needs its lower bound not to exceed the upper one, and both are plain fields that
  // can be set in any order. With a minimum of 5 and a maximum of 2 the upper bound becomes 5, so
  // each request gets 5; with the defaults a priority of 20 becomes 15.
  return std::clamp(priority, ThreadPriorityMin, std::max(ThreadPriorityMin, ThreadPriorityMax));
}

void TqrBaseTransport::RecordStats(uint64_t messagesSent, uint64_t uncompressedSent, uint64_t bytesSent,
                                   uint64_t messagesReceived, uint64_t uncompressedReceived,
                                   uint64_t bytesReceived) {
  if (!KeepStats) return;
  auto add = [](std::atomic<uint64_t>& counter, uint64_t n) {
    if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
  };
  add(counters_.MessagesSent, messagesSent);
  add(counters_.BytesSent, bytesSent);
  // A message sent with 50 actual bytes and an uncompressed count of 0 adds 50 to both counters,
  // which keeps the ratio meaningful for uncompressed traffic.
  add(counters_.UncompressedSent, uncompressedSent != 0 ? uncompressedSent : bytesSent);
  add(counters_.MessagesReceived, messagesReceived);
  add(counters_.BytesReceived, bytesReceived);
  add(counters_.UncompressedReceived, uncompressedReceived != 0 ? uncompressedReceived : bytesReceived);
}

TqrTrafficCounters TqrBaseTransport::Counters() const {
  // Each counter is loaded on its own, so a message recorded meanwhile may show in some fields and
  // not yet in others.
  TqrTrafficCounters t;
  t.MessagesSent = counters_.MessagesSent.load(std::memory_order_relaxed);
  t.BytesSent = counters_.BytesSent.load(std::memory_order_relaxed);
  t.UncompressedSent = counters_.UncompressedSent.load(std::memory_order_relaxed);
  t.MessagesReceived = counters_.MessagesReceived.load(std::memory_order_relaxed);
  t.BytesReceived = counters_.BytesReceived.load(std::memory_order_relaxed);
  t.UncompressedReceived = counters_.UncompressedReceived.load(std::memory_order_relaxed);
  return t;
}

void TqrBaseTransport::ResetStatistics() {
  for (std::atomic<uint64_t>* c : {&counters_.MessagesSent, &counters_.BytesSent, &counters_.UncompressedSent,
                                   &counters_.MessagesReceived, &counters_.BytesReceived,
                                   &counters_.UncompressedReceived})
    c->store(0, std::memory_order_relaxed);
}

uint32_t TqrBaseTransport::ThrottleWait(bool send, uint32_t bytes, uint64_t now) {
  std::lock_guard<std::mutex> l(statsLock_);
  // No limit means no wait at all, ping time included, and the direction's state stays as it was.
  // It also keeps zero out of the division below.
  if (maxBytesPerSecond_ == 0) return 0;
  uint64_t& last = send ? lastSend_ : lastReceive_;
  uint64_t& counted = send ? countedSend_ : countedReceive_;
  bool& any = send ? anySend_ : anyReceive_;
  uint64_t wait = 0;
  // Ticks 5200 and 5900 fall in the same second, 5900 and 6010 do not. The flag keeps a first
  // message at a tick below 1000 from being matched with the initial last tick of 0.
  if (any && now / 1000 == last / 1000) {
    counted += bytes;
    if (counted > maxBytesPerSecond_) wait = now % 1000;
    uint64_t seconds = counted / maxBytesPerSecond_;
    // Each whole limit's worth beyond the first adds a second: with a limit of 1000, 3500 counted
    // bytes give 3 and add 2000 ms.
    if (seconds > 1) wait += (seconds - 1) * 1000;
  } else {
    counted = 0;  // the first message of a second is not counted
  }
  // Half the ping time is the least wait while a limit is set: a ping time of 80 gives 40 ms even
  // for the uncounted first message of a second.
  wait = std::max<uint64_t>(wait, pingTime_ / 2);
  last = now;
  any = true;
  return static_cast<uint32_t>(std::min<uint64_t>(wait, 0xFFFFFFFFu));
}

void TqrBaseTransport::ThrottleSend(uint32_t bytes) {
  // The send direction's delay is a no-op in every transport here.
  (void)ThrottleWait(true, bytes, qrTickCount64());
}

void TqrBaseTransport::ThrottleReceive(uint32_t bytes) {
  uint32_t wait = ThrottleWait(false, bytes, qrTickCount64());
  // ThrottleWait has released the statistics lock by now, so the sleep holds up this thread alone.
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

void TqrBaseTransport::WriteSettings(TStream& stream) const {
  int32_t version = 1;
  // The block is five bytes, the version and then one flag byte; ReadSettings must take them in
  // the same order.
  stream.WriteBuffer(&version, 4);
  uint8_t b = RespondToBroadcasts ? 1 : 0;
  stream.WriteBuffer(&b, 1);
}

void TqrBaseTransport::ReadSettings(TStream& stream) {
  int32_t version = 0;
  stream.ReadBuffer(&version, 4);
  // Checked before the flag is read, so an unknown version leaves RespondToBroadcasts unchanged.
  if (version != 1) throw EqrBaseException(qrErrStreamVersion);
  uint8_t b = 0;
  stream.ReadBuffer(&b, 1);
  RespondToBroadcasts = b != 0;
}

void TqrBaseTransport::DefineSettings(TqrBaseSettings& settings) {
  TqrStateComponent::DefineSettings(settings);
  settings.AddSetting("RespondToBroadCasts", "RespondToBroadCasts", Variant("false"), qrSettingKindBoolean);
}

void TqrBaseTransport::LoadSettings(TqrBaseComponentConfiguration& configuration) {
  TqrStateComponent::LoadSettings(configuration);
  Variant value;
  // The current value serves as the default.
  configuration.ReadValue("RespondToBroadcasts", Variant(RespondToBroadcasts), value);
  const bool respond = value.AsBoolean();
  // Only a real change needs an inactive transport; loading the value it already has works on a
  // running one.
  if (respond != RespondToBroadcasts) {
    CheckInactive();
    RespondToBroadcasts = respond;
  }
}

void TqrBaseTransport::SaveSettings(TqrBaseComponentConfiguration& configuration) {
  TqrStateComponent::SaveSettings(configuration);
  configuration.WriteValue("RespondToBroadcasts", Variant(RespondToBroadcasts));
}

void TqrBaseTransport::DeliverReply(TqrReplyCallback callback, uint32_t msgId, int32_t errorCode, const void* data,
                                    uint32_t length, void* cookie, uint32_t compressedLength) {
  if (errorCode == 0) {
    // Both sizes include the frame header. A body of 100 bytes that arrived as 40 counts 100 plus
    // the header as uncompressed and 40 plus the header as actual; without compression the 0 makes
    // RecordStats use the actual size for both.
    if (compressedLength > 0)
      RecordStats(0, 0, 0, 1, uint64_t{length} + qrFrameHeaderSize, uint64_t{compressedLength} + qrFrameHeaderSize);
    else
      RecordStats(0, 0, 0, 1, 0, uint64_t{length} + qrFrameHeaderSize);
  }
  callback(msgId, errorCode, length > 0 ? data : nullptr, length, cookie);
  // The callback has already finished with the data, so the sleep delays the thread's next step
  // and not this reply. Testing the limit first spares unthrottled replies the clock and the lock.
  if (GetMaxBytesPerSecond() > 0) ThrottleReceive(length);
}

void qrStoreReply(uint32_t msgId, int32_t errorCode, const void* replyData, uint32_t replyLength, void* cookie) {
  auto* c = static_cast<TqrStreamReplyCookie*>(cookie);
  if (msgId != c->ExpectedId) {
    c->Result = qrErrUnknownMessage;
    return;
  }
  // Code and length are stored before the body is looked at, so a failed or empty reply still
  // reports both. An empty one leaves the block or stream as it was; the caller must not take old
  // contents for a new body.
  c->Result = errorCode;
  if (c->Length != nullptr) *c->Length = replyLength;
  if (replyLength == 0 || replyData == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(replyData);
  if (c->Mode == 0) {
    if (c->Block != nullptr) c->Block->assign(bytes, bytes + replyLength);
  } else if (c->Stream != nullptr) {
    c->Stream->WriteBuffer(bytes, static_cast<int32_t>(replyLength));
    // Mode 1 leaves the stream at its start, ready to be read; mode 2 leaves it behind the written
    // bytes, so that further replies can be appended.
    if (c->Mode == 1) c->Stream->SetPosition(0);
  }
}

void qrAppendTrafficLines(std::vector<std::pair<std::string, std::string>>& out, const TqrTrafficCounters& t,
                          std::string (*ratio)(uint64_t, uint64_t)) {
  out.emplace_back("Messages sent", std::to_string(t.MessagesSent));
  out.emplace_back("Actual bytes sent", std::to_string(t.BytesSent));
  out.emplace_back("Uncompressed bytes sent", std::to_string(t.UncompressedSent));
  // The ratio function must cope with zeros: before any traffic both of its arguments are 0.
  out.emplace_back("Ratio sent", ratio(t.UncompressedSent, t.BytesSent));
  out.emplace_back("Messages received", std::to_string(t.MessagesReceived));
  out.emplace_back("Actual bytes received", std::to_string(t.BytesReceived));
  out.emplace_back("Uncompressed bytes received", std::to_string(t.UncompressedReceived));
  out.emplace_back("Ratio received", ratio(t.UncompressedReceived, t.BytesReceived));
}

}  // namespace qr
