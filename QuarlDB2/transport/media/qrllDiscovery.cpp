/*
 * Searches for servers and settles on one: a periodic pass runs on its own thread, reply handlers
 * gather the answers, and the transport sleeps out the timeout before it reads them.
 * GetServerNames ties these together and ChooseServer narrows its result to one name. The base
 * transport's discovery does nothing, so a medium must override CreateActiveBroadcast or
 * GetServerNames to find anything. Stop has to finish before a handler goes away, because a pass
 * may still be delivering to it.
 */
#include "transport/media/qrllDiscovery.h"
#include "foundation/qrllExceptions.h"
#include "foundation/value_conversion.h"
#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <tuple>

namespace qr {

TqrBroadcastReply TqrBroadcastReply::FromTexts(std::string serverName, std::string_view versionText,
                                               std::string_view guidText) {
  TqrBroadcastReply r;
  r.ServerName = std::move(serverName);
  int32_t version = 0;
  auto [end, ec] = std::from_chars(versionText.data(), versionText.data() + versionText.size(), version);
  // Both tests are needed: from_chars stops at the first odd character without an error, so "12a"
  // parses as 12 but leaves end short of the text and gives 0.
  r.ServerVersion = ec == std::errc() && end == versionText.data() + versionText.size() ? version : 0;
  if (!guidText.empty() && !qrTryTextToGuid(guidText, r.ServerGUID.data())) r.ServerGUID = {};
  return r;
}

void TqrGetServerNamesHandler::HandleReply(const TqrBroadcastReply& reply) {
  std::lock_guard<std::mutex> l(lock_);
  names_.insert(reply.ServerName);
}

void TqrGetServerNamesHandler::Clear() {
  std::lock_guard<std::mutex> l(lock_);
  names_.clear();
}

std::vector<std::string> TqrGetServerNamesHandler::Names() const {
  std::lock_guard<std::mutex> l(lock_);
  return {names_.begin(), names_.end()};
}

TqrPeriodicBroadcast::TqrPeriodicBroadcast(uint32_t interval, std::function<void()> pass)
    : interval_(interval == 0 ? 1 : interval), pass_(std::move(pass)) {
  // Started in the body, once the members Run reads are initialised.
  thread_ = std::thread([this] { Run(); });
}

TqrPeriodicBroadcast::~TqrPeriodicBroadcast() { Stop(); }

void TqrPeriodicBroadcast::Pause() {
  std::lock_guard<std::mutex> l(lock_);
  ++pauses_;
}

void TqrPeriodicBroadcast::Resume() {
  {
    std::lock_guard<std::mutex> l(lock_);
    --pauses_;
  }
  wake_.notify_all();
}

void TqrPeriodicBroadcast::Stop() {
  {
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // The join waits for a pass in progress, so the pass itself must not call Stop; a second Stop
  // finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void TqrPeriodicBroadcast::Run() {
  std::unique_lock<std::mutex> l(lock_);
  while (!stop_) {
    if (pauses_ <= 0) {
      // Unlocked for the pass, so that Pause and Stop can take the lock during a slow one.
      l.unlock();
      try {
        pass_();
      } catch (...) {
        (void)qrConvertException();
      }
      l.lock();
    }
    wake_.wait_for(l, std::chrono::milliseconds(interval_), [this] { return stop_; });
  }
}

namespace {
auto ReplyKey(const TqrBroadcastReply& r) { return std::tie(r.ServerName, r.ServerGUID, r.ServerVersion); }
}  // namespace

void TqrBroadcastReplyCollector::HandleReply(const TqrBroadcastReply& reply) {
  std::lock_guard<std::mutex> l(lock_);
  // One search of the sorted list gives both the duplicate test and the place to insert.
  auto at = std::lower_bound(replies_.begin(), replies_.end(), reply,
                             [](const TqrBroadcastReply& a, const TqrBroadcastReply& b) { return ReplyKey(a) < ReplyKey(b); });
  if (at != replies_.end() && ReplyKey(*at) == ReplyKey(reply)) return;
  replies_.insert(at, reply);
}

std::vector<TqrBroadcastReply> TqrBroadcastReplyCollector::Replies() const {
  std::lock_guard<std::mutex> l(lock_);
  return replies_;
}

std::unique_ptr<IqrActiveBroadcast> TqrBaseTransport::CreateActiveBroadcast(IqrBroadcastReplyHandler&, uint32_t) {
  return std::make_unique<TqrNullActiveBroadcast>();
}

std::vector<std::string> TqrBaseTransport::GetServerNames(uint32_t timeout) {
  TqrGetServerNamesHandler handler;
  // A quarter of the wait leaves room for several passes: 2000 ms gives an interval of 500.
  std::unique_ptr<IqrActiveBroadcast> broadcast = CreateActiveBroadcast(handler, timeout / 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
  broadcast->Stop();
  return handler.Names();
}

std::string TqrBaseTransport::ChooseServer() {
  if (OnFindServers) OnFindServers(true);
  std::vector<std::string> names;
  try {
    names = GetServerNames(Timeout);
  } catch (...) {
    if (OnFindServers) OnFindServers(false);
    throw;
  }
  if (OnFindServers) OnFindServers(false);
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  std::string chosen;
  if (OnChooseServer && OnChooseServer(names, chosen)) return chosen;
  return names.front();
}

}  // namespace qr
