// The base server component: treats a server engine and every component
// linked to it as one server.  It loads and saves their settings file and
// starts, stops, suspends and resumes all of them together.
//
// Owns: the default configuration (the default settings file as read when
// the component was made, plus what SaveConfig stored since); it is never
// read from the disk again.  The server engine and SQL engine are borrowed;
// the server-engine reference is cleared when that engine is destroyed.
// Every operation builds a fresh list of the linked components
// (CollectLinkedComponents of the engine, in display-name order) and frees
// it when done.
// Invariants:
//   1. Without a server engine every operation does nothing.
//   2. A component that fails to start, stop, suspend or resume, or to
//      become active after LoadConfig, is reset to enabled and Inactive and
//      the loop goes on; only the first failure of a start, stop, suspend or
//      resume call reaches OnError.
//   3. SaveConfig never deletes the file first: the content is built in
//      memory and replaces the file in one step (ini_file.h, invariant 3),
//      also when a component failed midway (what was stored so far is
//      written, then the failure goes on).
//   4. A settings file that is empty or starts with "[" (any byte from 10
//      up) is an INI file; one whose first byte is below 10 is the old
//      binary form, which is only read.
#pragma once

#include "contract/linked_transport.h"
#include "foundation/component.h"
#include "foundation/component_base.h"
#include "foundation/qrllMemoryManager.h"
#include "server/settings/qrConfigSettings.h"
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qr {

class TqrBaseServerEngine;
class TqrStateComponent;

class TqrBaseServer;
using TqrLoginCallback = std::function<void(TqrBaseServer* sender, std::string& userName, std::string& password)>;
using TqrNotifyEvent = std::function<void(TComponent* sender)>;
// A failed start, stop, suspend or resume: the component and the message.
using TNotifyErrorEvent = std::function<void(TComponent* sender, const std::string& message)>;

class TqrBaseServer : public TComponent {
  QR_CLASS(TqrBaseServer, TComponent)
 public:
  explicit TqrBaseServer(TComponent* owner = nullptr);
  ~TqrBaseServer() override;
  // InitializeServer, the default file name, the default configuration
  // (which reads the default file now; an unreadable one raises).
  void AfterConstruction() override;
  // Frees the default configuration without saving.
  void BeforeDestruction() override;

  // Published properties.  The login ones serve a login dialogue against a
  // user-management component; the system has none, so CheckLogin only
  // applies the user-count rule.
  bool AutoSaveConfig = true;
  int32_t LoginTries = 3;
  TqrLoginCallback OnShowLogin;
  TqrNotifyEvent OnLoginError;
  std::string Username;
  std::string Password;
  int32_t MaxUserCount = -1;  // -1: no limit
  TNotifyErrorEvent OnError;

  // True when an engine is set and active and a linked transport is active.
  bool IsServerActive();
  TqrBaseServerConfiguration* ServerConfiguration() const { return defaultConfiguration_.get(); }
  const std::string& DefaultFileName() const { return defaultFileName_; }
  // What the last LoadConfig read from the engine's section.
  bool Secure() const { return secure_; }
  const std::string& ServerName() const { return serverName_; }

  TqrBaseServerEngine* GetServerEngine() const { return serverEngine_; }
  void SetServerEngine(TqrBaseServerEngine* engine);
  TqrComponent* GetSqlEngine() const { return sqlEngine_; }
  void SetSqlEngine(TqrComponent* engine);

  // False without an engine; else SaveConfig(default file) first when
  // AutoSaveConfig, then the secure flag.
  virtual bool GetSecure();
  // True when MaxUserCount is -1 or not below the engine's live sessions;
  // False without an engine when a limit is set.
  virtual bool CheckLogin();
  virtual void InitializeServer() {}
  // Every enabled linked state component, in list order: SetActive(true /
  // false).  See invariant 2.
  virtual void StartServer();
  virtual void StopServer();
  // Each enabled linked state component: ApplyPendingActive; a failure
  // deactivates it (and a failure of that resets and reports it).
  virtual void ResumeServer();
  // Each enabled linked state component remembers whether it is active
  // (its pending activation), then all are stopped as StopServer does.
  virtual void SuspendServer();
  // Creates the file's folder, then stores every linked component's
  // definitions and values (and the SQL engine's) and writes the file.  The
  // default file continues the default configuration; any other file starts
  // empty.
  virtual void SaveConfig(const std::string& fileName);
  // Reads the settings into every linked component (old binary form or INI,
  // invariant 4), then lets each linked state component become active as
  // its settings ask (transports first get the server name).
  virtual void LoadConfig(const std::string& fileName);

 private:
  class EngineWatch;
  // The steps a failure leaves: enabled, Inactive; errors inside are
  // swallowed.
  static void ResetComponent(TqrStateComponent* component);
  void Report(bool& reported, TqrStateComponent* component, const std::string& message);
  void SwitchAll(bool active);
  void StoreComponent(TqrINIServerConfiguration& configuration, TqrComponent* component);

  std::string defaultFileName_;
  qrOwned<TqrINIServerConfiguration> defaultConfiguration_;
  TqrBaseServerEngine* serverEngine_ = nullptr;
  TqrComponent* sqlEngine_ = nullptr;
  qrOwned<EngineWatch> watch_;  // links to the engine
  bool secure_ = false;
  std::string serverName_;
};

}  // namespace qr
