// The client session: one engine session on a server engine (in-process or
// remote, both behind the engine contract), with login retries, the
// thread's default session, and the implicit databases opened by alias.
//
// States (the state component's): the engine session exists exactly while
// Started.  Databases and transaction contexts link to the session and depend
// on it, so they stop before it stops.
// Invariants:
//   1. a thread's default-session slot holds at most one session, and that
//      session remembers the slot; reading Default from another thread
//      raises `qrErrIllegalReentry` (8455);
//   2. implicit databases are owned by their session, listed under their
//      alias (compared without case), and leave the list when they unlink.
#pragma once

#include "client/client_errors.h"
#include "contract/base_server_engine.h"
#include "contract/plugin_engine_base.h"
#include "contract/server_contract.h"
#include "transport/qrllSessionNotifications.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qr {

// The time-out of a session whose own is negative, in milliseconds.
constexpr int32_t qrDefaultSessionTimeoutMs = 10'000;

class TqrDatabase;
class TqrTransContext;
class TqrBaseSession;

// The login event: asked after a rejected login; set result True to try
// again with the (changed) name and password.
using TqrLoginEvent =
    std::function<void(TqrBaseSession* sender, std::string& userName, std::string& password, bool& result)>;

// The system beep; silent unless a program sets a sink.
void qrSetSystemBeepSink(std::function<void()> sink);
void qrSystemBeep();

// Plug-in requests and session notifications pass between the application's
// plug-in components and the engine session: the requests are forwarded to
// an engine session that offers IqrSessionRequests (a time-out of 0 becomes
// the session's effective one), and the session's notifiers hear
// SessionClosing when the session stops or the engine session closes.
class TqrBaseSession : public TqrDataAccessStateComponent,
                       public IqrSessionNotifier,
                       public IqrSessionRequests {
  QR_CLASS(TqrBaseSession, TqrDataAccessStateComponent)
 public:
  explicit TqrBaseSession(TComponent* owner);
  ~TqrBaseSession() override;
  void BeforeDestruction() override;

  // Made on first use, once even when two threads race for it; registered
  // with an engine session that offers notifications of its own.
  IqrSessionNotifications& SessionNotifications();
  // The engine session is closing: the session's notifiers hear of it.
  void SessionClosing() override;
  // `qrErrCannotConnect` (11278) without an engine session offering
  // IqrSessionRequests.
  int32_t Request(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                  std::vector<uint8_t>& reply, uint32_t timeout) override;
  int32_t RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                          TStream& reply, uint8_t mode, uint32_t timeout) override;
  // Nothing without an engine session offering IqrSessionRequests.
  void Post(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
            uint32_t timeout) override;

  TqrLoginEvent OnLogin;
  const std::string& CurrentUserName() const { return currentUserName_; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string_view value);
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view value);
  int32_t PasswordRetries = 3;
  bool BeepOnLoginError = true;
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  bool GetDefault() const;
  void SetDefault(bool value);
  bool ClientLocaleAsDefault() const { return clientLocaleAsDefault_; }
  void SetClientLocaleAsDefault(bool value);

  virtual TqrBaseServerEngine* GetServerEngine() const = 0;
  // Timeout, or 10000 when it is negative.
  virtual int32_t GetEffectiveTimeout() const { return timeout_ < 0 ? qrDefaultSessionTimeoutMs : timeout_; }
  virtual TqrBaseServerEngine* ServerEngineOrRaise();
  virtual void TimeoutChanged();
  // The implicit database of the alias, made and activated when missing.
  virtual TqrDatabase* OpenDatabase(std::string_view aliasName);
  // The implicit database of the alias, or null.
  virtual TqrDatabase* FindDatabase(std::string_view aliasName);

  int32_t GetAliasPathResult(std::string_view aliasName, std::string& path);
  std::string GetAliasPath(std::string_view aliasName);
  bool IsAlias(std::string_view aliasName);
  // Deactivates the active implicit databases, newest first, then asks the
  // engine session to close its inactive folders.
  void CloseInactiveFolders();
  void CloseInactiveTables();

  TqrDatabase* GetDefaultDatabase() const { return defaultDatabase_; }
  TqrTransContext* GetDefaultTransContext() const { return defaultTransContext_; }
  int32_t GetDatabaseCount() const { return static_cast<int32_t>(databases_.size()); }
  TqrDatabase* GetDatabase(int32_t i) const { return databases_[static_cast<size_t>(i)]; }
  int32_t GetTransContextCount() const { return static_cast<int32_t>(transContexts_.size()); }
  TqrTransContext* GetTransContext(int32_t i) const { return transContexts_[static_cast<size_t>(i)]; }
  // The engine session; null unless Started.
  TqrAbstractSession* EngineSession() const { return engineSession_; }

  void AddNotifyLink(TqrComponent* component) override;
  void RemoveNotifyLink(TqrComponent* component) override;

  // Used by the database and context components' Default properties.
  void SetDefaultDatabase(TqrDatabase* database) { defaultDatabase_ = database; }
  void SetDefaultTransContext(TqrTransContext* context) { defaultTransContext_ = context; }

 protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  void CheckAliasName(std::string_view aliasName);
  // Registers this session's notifier with the engine session when both
  // the notifications and an engine session that offers them exist.
  void RegisterWithEngineSession();
  IqrSessionRequests* EngineRequests() const;
  uint32_t RequestTimeout(uint32_t timeout) const;

  std::string currentUserName_, userName_, password_;
  int32_t timeout_ = -1;
  bool clientLocaleAsDefault_ = false;
  std::vector<TqrDatabase*> databases_;
  std::vector<TqrTransContext*> transContexts_;
  std::vector<std::pair<std::string, TqrDatabase*>> implicit_;
  TqrDatabase* defaultDatabase_ = nullptr;
  TqrTransContext* defaultTransContext_ = nullptr;
  TqrAbstractSession* engineSession_ = nullptr;
  TqrBaseSession** defaultSlot_ = nullptr;
  std::atomic<TqrSessionNotifications*> notifications_{nullptr};
  std::mutex engineNotifierLock_;
  IqrSessionNotifications* engineNotifications_ = nullptr;
  TqrSessionNotifierCookie engineNotifierCookie_;

 public:
  // The thread that registered this session as its default has ended: its
  // slot is gone, so the session forgets it.
  void DefaultSlotEnded(TqrBaseSession** slot) {
    if (defaultSlot_ == slot) defaultSlot_ = nullptr;
  }
};

class TqrSession : public TqrBaseSession {
  QR_CLASS(TqrSession, TqrBaseSession)
 public:
  explicit TqrSession(TComponent* owner = nullptr) : TqrBaseSession(owner) {}
  TqrBaseServerEngine* GetServerEngine() const override { return serverEngine_; }
  virtual void SetServerEngine(TqrBaseServerEngine* engine);
  bool DependsOn(TqrComponent* component) const override {
    return component && component == static_cast<TqrComponent*>(serverEngine_);
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 private:
  TqrBaseServerEngine* serverEngine_ = nullptr;
};

// The calling thread's default session, or null.
TqrBaseSession* qrGetDefaultSession();

}  // namespace qr
