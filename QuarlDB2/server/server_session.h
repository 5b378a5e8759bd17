// Sessions of the in-process engine and the alias handler.
//
// A session keeps its client's version and table passwords, resolves aliases
// through the engine's alias handler, opens databases on folders (one folder
// object per directory, shared by every database that opens it) and makes
// transaction contexts.  The alias handler maps alias names to folder paths.
//
// Owns: a session owns its password list and default locale (the contract's
// base owns its databases, contexts and tasks); the simple alias handler owns
// its entries.
// Invariants:
//   1. A failed operation changes nothing; a database made before a later
//      failure is freed.
//   2. Alias names are unique without regard to case; an alias path never
//      holds ";", CR or LF (the settings text splits at them).
//   3. Passwords are unique with regard to case, in insertion order.
#pragma once

#include "contract/server_contract.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/component.h"
#include "foundation/qrllSync.h"
#include "server/server_engine.h"
#include "storage/tables/qrsrTableLockContainer.h"
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrServerDatabase;
class TqrServerFolder;
class TqrLocaleDescriptor;

class TqrBaseAliasHandler : public TqrComponent {
  QR_CLASS(TqrBaseAliasHandler, TqrComponent)
 public:
  explicit TqrBaseAliasHandler(TComponent* owner = nullptr);
  ~TqrBaseAliasHandler() override;

  // "Aliases" as NAME=PATH; ... (settings text).
  void DefineSettings(TqrBaseSettings& settings) override;
  void LoadSettings(TqrBaseComponentConfiguration& configuration) override;
  void SaveSettings(TqrBaseComponentConfiguration& configuration) override;
  void WriteSettings(TqrWriter& writer) override;
  void ReadSettings(TqrReader& reader) override;
  // The settings text form: each entry NAME=PATH; a duplicate name keeps the
  // first path.
  std::string AliasText();
  void LoadAliasText(std::string_view text);

  virtual void ClearAll() = 0;
  [[nodiscard]] virtual int32_t Add(std::string_view name, std::string_view path) = 0;
  [[nodiscard]] virtual int32_t Delete(std::string_view name) = 0;
  [[nodiscard]] virtual int32_t Modify(std::string_view name, std::string_view newName, std::string_view newPath) = 0;
  [[nodiscard]] virtual int32_t GetList(TqrAliasList& list) = 0;
  [[nodiscard]] virtual int32_t GetPath(std::string_view name, std::string& path) = 0;

 protected:
  qrOwned<TqrPadlock> padlock_;
};

class TqrSimpleAliasHandler : public TqrBaseAliasHandler {
  QR_CLASS(TqrSimpleAliasHandler, TqrBaseAliasHandler)
 public:
  using TqrBaseAliasHandler::TqrBaseAliasHandler;

  void ClearAll() override;
  // `qrErrNameNotUnique` (10009) when the name is present.
  [[nodiscard]] int32_t Add(std::string_view name, std::string_view path) override;
  // `qrErrUnknownDatabase` (10014) when unknown.
  [[nodiscard]] int32_t Delete(std::string_view name) override;
  // The new name is checked before anything changes (`qrErrNameNotUnique` (10009), the list as it
  // was); a change of letter case only renames.
  [[nodiscard]] int32_t Modify(std::string_view name, std::string_view newName, std::string_view newPath) override;
  // In name order.
  [[nodiscard]] int32_t GetList(TqrAliasList& list) override;
  [[nodiscard]] int32_t GetPath(std::string_view name, std::string& path) override;

 private:
  std::map<std::string, std::string, TqrNoCaseLess> aliases_;
};

class TqrServerSession : public TqrAbstractSession, public IqrLockSession {
  QR_CLASS(TqrServerSession, TqrAbstractSession)
 public:
  // The lines of GetInfo: lock reports name the session in the way.
  void DescribeForLockReport(TqrLockFailureReason& reason) const override;
  TqrServerSession(TqrServerEngine* engine, std::string userName, std::string password, std::string connectedFrom,
                   uint32_t timeout, int32_t clientVersion);
  ~TqrServerSession() override;

  int32_t GetClientVersion() override { return clientVersion_; }
  // The tasks go first, each cancelled and its thread joined: their work
  // runs in the session's databases and transaction contexts.
  void CleanupAfterFailure() override;
  [[nodiscard]] int32_t AliasAdd(std::string_view alias, std::string_view path) override;
  [[nodiscard]] int32_t AliasDelete(std::string_view alias) override;
  [[nodiscard]] int32_t AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) override;
  [[nodiscard]] int32_t AliasGetList(TqrAliasList& list) override;
  [[nodiscard]] int32_t AliasGetPath(std::string_view alias, std::string& path) override;
  [[nodiscard]] int32_t PasswordAdd(std::string_view password) override;
  [[nodiscard]] int32_t PasswordRemove(std::string_view password) override;
  [[nodiscard]] int32_t PasswordRemoveAll() override;
  [[nodiscard]] int32_t CloseInactiveFolders() override;
  [[nodiscard]] int32_t CloseInactiveTables() override;
  [[nodiscard]] int32_t DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType,
                                     std::string_view aliasOrPath, TqrAbstractTransContext* transContext,
                                     TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout) override;
  [[nodiscard]] int32_t TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) override;
  [[nodiscard]] int32_t GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) override;

  TqrServerEngine* Engine() const { return static_cast<TqrServerEngine*>(engine_); }
  // The locale of option "SQL_DEFAULT_LOCALE" (a whole number above 0), read
  // once on the first call; null without one.
  TqrLocaleDescriptor* GetDefaultLocale();
  // The given password alone when not empty, else the session's passwords.
  std::vector<std::string> GetPasswordList(std::string_view password) const;
  // Makes a database on the folder; with checkShare, the share modes of the
  // databases open on it are respected (`qrErrNoExclusiveUse` (10253)).
  [[nodiscard]] int32_t CreateDatabase(TqrServerFolder* folder, TqrAbstractTransContext* transContext,
                                       TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout,
                                       const std::string& aliasName, bool checkShare, TqrServerDatabase*& database);

 protected:
  void DoDestroy() override;

 private:
  TqrBaseServerEngine* engine_;
  int32_t clientVersion_;
  std::vector<std::string> passwords_;
  TqrLocaleDescriptor* defaultLocale_ = nullptr;
  bool localeTried_ = false;
};

}  // namespace qr
