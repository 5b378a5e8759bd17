// The client database and transaction context components, and their base,
// the components a session owns.
//
// A database opens one engine database by alias name or by folder path while
// Started; it depends on its session and on its transaction context, so it
// stops before either.  A transaction context gives several databases one
// engine transaction context.
// Invariants:
//   1. AliasName and AliasPath exclude each other: setting one non-empty
//      clears the other;
//   2. an implicit database (made by its session for an alias) keeps its
//      alias, path and session.
#pragma once

#include "client/client_errors.h"
#include "client/client_session.h"
#include "contract/server_contract.h"
#include "dictionary/qrsdDataDictionary.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrCursor;
class TqrTable;

class TqrSessionOwnedDataAccessStateComponent : public TqrDataAccessStateComponent {
  QR_CLASS(TqrSessionOwnedDataAccessStateComponent, TqrDataAccessStateComponent)
 public:
  explicit TqrSessionOwnedDataAccessStateComponent(TComponent* owner) : TqrDataAccessStateComponent(owner) {}
  // Takes the thread's default session unless loading.
  void AfterConstruction() override;
  void Loaded() override;

  TqrBaseSession* Session() const { return session_; }
  virtual void SetSession(TqrBaseSession* session);
  // No session set: the calling thread's default session.
  virtual void ResolveSession();
  virtual void TimeoutChanged() = 0;
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  // Raises "No owning session" without a session.
  void CheckSession();
  // Timeout unless negative, else the session's effective time-out (10000
  // without a session).
  int32_t GetEffectiveTimeout() const;

  bool DependsOn(TqrComponent* component) const override {
    return component && component == static_cast<TqrComponent*>(session_);
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 protected:
  void DoActivate() override;
  // The base behaviour of SetSession: inactive, then relinked.
  void ChangeSession(TqrBaseSession* session);

 private:
  TqrBaseSession* session_ = nullptr;
  int32_t timeout_ = -1;
};

class TqrTransContext : public TqrSessionOwnedDataAccessStateComponent {
  QR_CLASS(TqrTransContext, TqrSessionOwnedDataAccessStateComponent)
 public:
  explicit TqrTransContext(TComponent* owner = nullptr) : TqrSessionOwnedDataAccessStateComponent(owner) {}
  void BeforeDestruction() override;

  bool FailSafe = false;
  bool GetDefault() const;
  void SetDefault(bool value);
  void TimeoutChanged() override;
  TqrAbstractTransContext* EngineTransContext() const { return engineContext_; }
  int32_t GetDatabaseCount() const { return static_cast<int32_t>(databases_.size()); }
  void AddNotifyLink(TqrComponent* component) override;
  void RemoveNotifyLink(TqrComponent* component) override;

 protected:
  void DoStart() override;
  void DoStop() override;

 private:
  TqrAbstractTransContext* engineContext_ = nullptr;
  std::vector<TqrDatabase*> databases_;
};

class TqrDatabase : public TqrSessionOwnedDataAccessStateComponent {
  QR_CLASS(TqrDatabase, TqrSessionOwnedDataAccessStateComponent)
 public:
  explicit TqrDatabase(TComponent* owner = nullptr) : TqrSessionOwnedDataAccessStateComponent(owner) {}
  void BeforeDestruction() override;

  TqrTransContext* TransContext() const { return transContext_; }
  void SetTransContext(TqrTransContext* context);
  const std::string& AliasName() const { return aliasName_; }
  void SetAliasName(std::string_view value);
  const std::string& AliasPath() const { return aliasPath_; }
  void SetAliasPath(std::string_view value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool FailSafe = false;
  bool GetDefault() const;
  void SetDefault(bool value);
  bool IsImplicit() const { return implicit_; }
  void MarkImplicit() { implicit_ = true; }

  void SetSession(TqrBaseSession* session) override;
  void ResolveSession() override;
  void TimeoutChanged() override;
  bool DependsOn(TqrComponent* component) const override;
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

  void TransactionStart(bool snapshot);
  // A transaction that takes the tables' engine cursors along; every table
  // must be open.
  void TransactionStartWith(const std::vector<TqrTable*>& tables, bool snapshot);
  void Commit();
  void Rollback();
  bool InTransaction();
  int32_t CreateTableResult(bool overwrite, std::string_view tableName, uint8_t tableKind, TqrDataDictionary* dictionary,
                            std::string_view password);
  void CreateTable(bool overwrite, std::string_view tableName, uint8_t tableKind, TqrDataDictionary* dictionary,
                   std::string_view password);
  // Task: the engine task of the running restructure or pack; the caller
  // polls and releases it.
  int32_t RestructureTableResult(std::string_view tableName, std::string_view password,
                                 TqrBaseTableMapperDescriptor* mapper, TqrDataDictionary* dictionary,
                                 TqrAbstractTaskInfo*& task);
  TqrAbstractTaskInfo* RestructureTable(std::string_view tableName, std::string_view password,
                                        TqrBaseTableMapperDescriptor* mapper, TqrDataDictionary* dictionary);
  int32_t PackTable(std::string_view tableName, std::string_view password, TqrAbstractTaskInfo*& task);
  void EmptyTable(std::string_view tableName, std::string_view password);
  void DeleteTable(std::string_view tableName, std::string_view password);
  bool TableExists(std::string_view tableName, std::string_view password);
  void GetTableNames(TqrStrings* list);
  std::string GetPath();
  bool Exists();

  // The engine database; null unless Started.
  TqrAbstractDatabase* EngineDatabase() const { return database_; }
  // The dataset cursor components linked to this database.
  int32_t GetCursorCount() const { return static_cast<int32_t>(cursors_.size()); }
  TqrCursor* GetCursor(int32_t i) const { return cursors_[static_cast<size_t>(i)]; }
  void AddNotifyLink(TqrComponent* component) override;
  void RemoveNotifyLink(TqrComponent* component) override;

 protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  TqrAbstractDatabase* database_ = nullptr;
  std::vector<TqrCursor*> cursors_;
  TqrTransContext* transContext_ = nullptr;
  std::string aliasName_, aliasPath_;
  bool readOnly_ = false, exclusive_ = false, implicit_ = false;
};

}  // namespace qr
