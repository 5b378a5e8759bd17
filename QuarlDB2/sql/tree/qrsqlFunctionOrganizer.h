// Function resolution: how a routine name written in SQL becomes something
// a column reference can call.  A resolver either holds routines (a
// storage) or asks an ordered list of other resolvers (a hub).  One
// process-wide hub holds the built-in functions; every routine dictionary
// has a hub whose first child is that process-wide hub and whose second is
// the dictionary's stored-routine storage, so a built-in name wins over a
// stored routine of the same name.
//
// Owns: a hub owns nothing but its child list (the process-wide hub also
// owns its internal storage); a multi-function storage owns its records and
// each record owns its routine.  The stored-routine storage hands out a new
// node per lookup, which the caller frees.
// Invariants:
//  1. A resolver is in the hub list of every hub that has it as a child,
//     and only there; destroying either side removes both entries.
//  2. A hub's FindFunction answers the hub itself as the resolver, whichever
//     child found the routine.
//  3. The internal storage's list is written only while the engine starts
//     and stops, and only read in between: it takes no lock.
#pragma once

#include "foundation/component.h"
#include "foundation/qrllSync.h"
#include "foundation/variant.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrsqlDataDef.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrSqlContext;
class TqrSqlDatabaseProxy;
class TqrSqlFieldRef;
class TqrBaseSqlFunctionResolver;

// One argument value of a call, with its type and locale (0: none).
struct TqrSqlCallArgument {
  Variant Value;
  TqrFieldType DataType = TqrFieldType::qrtInt32;
  uint32_t Locale = 0;
};
using TqrSqlCallArguments = std::vector<TqrSqlCallArgument>;

// The routine a function call reaches: a built-in or a user-defined
// function.  Carries the result description and the formal parameters.
class TqrSqlAbstractFunc : public TqrSqlCREATE {
  QR_CLASS(TqrSqlAbstractFunc, TqrSqlCREATE)
 public:
  // Where a call's result type comes from.
  enum TResultRule : uint8_t { DeclaredType = 0, FirstArgumentType = 1, SecondArgumentType = 2 };
  explicit TqrSqlAbstractFunc(TqrSqlNode* parent) : TqrSqlCREATE(parent) {}

  // The number of formal parameters a call must match.
  virtual int32_t GetParamCount() const { return static_cast<int32_t>(Parameters.size()); }
  // True when a call counts as a reference to the column of its first
  // argument.
  virtual bool IsColumnTransparent() const { return false; }
  // True when a call whose arguments are all constant is itself constant.
  virtual bool IsDeterministic() const = 0;
  // The value of one call: args holds the argument values with their types
  // and locales.
  virtual void Evaluate(const TqrSqlCallArguments& args, TqrSqlFieldRef* caller, Variant& result,
                        TqrSqlContext* context) = 0;
  // Lets go of the routine after a call that held it: a routine built for
  // the call frees itself, a shared one stays.
  virtual void ReleaseRoutine() {}
  // ReleaseRoutine of a non-null routine.
  static void Release(TqrSqlAbstractFunc* routine) {
    if (routine) routine->ReleaseRoutine();
  }

  const TqrSqlParmDef& GetParam(int32_t index) const { return *Parameters.at(static_cast<size_t>(index)); }
  void AddParam(qrOwned<TqrSqlParmDef> parameter) { Parameters.push_back(std::move(parameter)); }
  std::string GetName() const { return Name.Get(); }
  void SetName(std::string_view name) { Name.Set(name); }
  const std::u16string& GetDescription() const { return Description; }
  void SetDescription(std::u16string_view text) { Description = std::u16string(text); }

  std::string ResultCodePageName;
  int32_t ResultCodePage = 0;
  std::string ResultLocaleName;
  int32_t ResultLocale = 0;
  TqrSqlParmDefs Parameters;
  TqrSqlName Name;
  std::u16string Description;
  TqrFieldType ResultType = TqrFieldType::qrtInt32;
  uint8_t ResultRule = DeclaredType;
  int32_t ResultDecimals = 0;
  int32_t ResultSize = 0;
};

// One registered name of a storage: the routine called under it, owned.
class TqrBaseSqlFunction : public TqrObject {
  QR_CLASS(TqrBaseSqlFunction, TqrObject)
 public:
  // Takes the routine over and gives it the record's name and description.
  TqrBaseSqlFunction(TqrBaseSqlFunctionResolver* storage, TqrSqlAbstractFunc* routine, std::u16string_view extra3,
                     std::u16string_view extra2, std::u16string_view extra1, std::u16string_view description,
                     std::u16string_view name);

  const std::u16string& GetName() const { return Name; }
  const std::u16string& GetDescription() const { return Description; }
  TqrSqlAbstractFunc* Routine() const { return routine_.get(); }
  TqrBaseSqlFunctionResolver* Storage() const { return storage_; }

  std::u16string Description;
  std::u16string Name;
  std::u16string Extra3;
  std::u16string Extra2;
  std::u16string Extra1;
  bool Enabled = false;

 private:
  qrOwned<TqrSqlAbstractFunc> routine_;
  TqrBaseSqlFunctionResolver* storage_;
};

class TqrBaseResolverHub;

// Base of every resolver.
class TqrBaseSqlFunctionResolver : public TqrComponent {
  QR_CLASS(TqrBaseSqlFunctionResolver, TqrComponent)
 public:
  explicit TqrBaseSqlFunctionResolver(TComponent* owner);
  ~TqrBaseSqlFunctionResolver() override;
  // Leaves every hub it is in, last first.
  void BeforeDestruction() override;
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

  // Joins (true) or leaves (false) the process-wide hub when the flag
  // changes.
  virtual void SetServerWide(bool value);
  virtual void SetLinkedComponent(TqrComponent* component);
  // The routine of that name or null; resolver receives who answered.  A
  // node that is no TqrSqlAbstractFunc (a stored procedure) belongs to the
  // caller.
  virtual TqrSqlCREATE* FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver);
  virtual void BroadcastDown(int32_t) {}
  virtual void BroadcastUp(int32_t) {}
  virtual void AttachDatabase(TqrSqlDatabaseProxy*) {}
  // Under the dictionary's lock: the stored procedure of that name, else
  // the stored function, else null when quiet; otherwise "A stored
  // procedure with the name %s does not exist".  The caller owns the node.
  virtual qrOwned<TqrSqlCREATE> LoadRoutine(TqrSqlDatabaseProxy* database, std::string_view name, bool quiet);
  using TForEachFunction = std::function<void(TqrBaseSqlFunction&)>;
  virtual void ForEachFunction(const TForEachFunction&) {}

  TqrComponent* LinkedComponent() const { return linked_; }
  const std::string& StorageName() const { return StorageNameText; }
  const std::string& StorageDescription() const { return StorageDescriptionText; }
  TqrSqlDatabaseProxy* Database() const { return Database_; }
  void SetDatabase(TqrSqlDatabaseProxy* database) { Database_ = database; }
  bool ServerWide() const { return serverWide_; }
  // The hubs this resolver is a child of, in joining order (a copy).
  std::vector<TqrBaseResolverHub*> Hubs() const;

  bool Attribute = false;
  std::string StorageNameText;
  std::string StorageDescriptionText;
  TqrSqlDatabaseProxy* Database_ = nullptr;

 private:
  friend class TqrBaseResolverHub;
  TqrComponent* linked_ = nullptr;
  bool serverWide_ = false;
  // Unranked: held only around the list's own updates and copies.
  mutable TqrPadlock hubsLock_{TqrLockLevel::Unranked};
  std::vector<TqrBaseResolverHub*> hubs_;
};

// An ordered list of child resolvers.
class TqrBaseResolverHub : public TqrBaseSqlFunctionResolver {
  QR_CLASS(TqrBaseResolverHub, TqrBaseSqlFunctionResolver)
 public:
  explicit TqrBaseResolverHub(TComponent* owner);
  // Removes every child first.
  void BeforeDestruction() override;

  // Nothing when already a child; a child without a linked component gets
  // the hub's.
  void AddResolver(TqrBaseSqlFunctionResolver* resolver);
  // The resolver must be a child (a consistency check).
  void RemoveResolver(TqrBaseSqlFunctionResolver* resolver);
  // Children in order; the first answer wins and names the hub.
  TqrSqlCREATE* FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver) override;
  void BroadcastDown(int32_t value) override;
  void BroadcastUp(int32_t value) override;
  void AttachDatabase(TqrSqlDatabaseProxy* database) override;
  void ForEachFunction(const TForEachFunction& callback) override;
  virtual void MarkLoaded() { loaded_ = true; }
  using TForEachResolver = std::function<void(TqrBaseSqlFunctionResolver&)>;
  // Each child, and below a child hub its own children, depth first.
  virtual void ForEachResolver(const TForEachResolver& callback);

  bool Loaded() const { return loaded_; }
  std::vector<TqrBaseSqlFunctionResolver*> Children() const;

 private:
  bool loaded_ = false;
  // Unranked: held across calls into children, which take their own
  // children's locks only further down the same tree.
  mutable TqrPadlock childrenLock_{TqrLockLevel::Unranked};
  std::vector<TqrBaseSqlFunctionResolver*> children_;
};

// The hub of one routine dictionary: the process-wide hub first.
class TqrDatabaseResolverHub : public TqrBaseResolverHub {
  QR_CLASS(TqrDatabaseResolverHub, TqrBaseResolverHub)
 public:
  explicit TqrDatabaseResolverHub(TComponent* owner);
  void BeforeDestruction() override;
};

class TqrInternalSqlFunctionResolver;

// The process-wide hub; owns the storage of the built-in functions.
class TqrServerWideResolverHub : public TqrBaseResolverHub {
  QR_CLASS(TqrServerWideResolverHub, TqrBaseResolverHub)
 public:
  explicit TqrServerWideResolverHub(TComponent* owner);
  void AfterConstruction() override;
  void BeforeDestruction() override;
  TqrInternalSqlFunctionResolver* Internal() const { return internal_; }

 private:
  TqrInternalSqlFunctionResolver* internal_ = nullptr;  // owned
};

// Base of the resolvers that hold routines.
class TqrBaseFunctionStorage : public TqrBaseSqlFunctionResolver {
  QR_CLASS(TqrBaseFunctionStorage, TqrBaseSqlFunctionResolver)
 public:
  using TqrBaseSqlFunctionResolver::TqrBaseSqlFunctionResolver;
  // Persist, kind and source matter only to the stored-routine storage.
  virtual TqrBaseSqlFunction* AddFunction(TqrSqlDatabaseProxy* database, std::u16string_view name, bool persist,
                                          TqrSqlAbstractFunc* routine, int32_t kind, std::u16string_view extra3,
                                          std::u16string_view extra2, std::u16string_view extra1,
                                          std::u16string_view source, std::u16string_view description) = 0;
  virtual void RemoveFunction(TqrSqlDatabaseProxy* database, std::u16string_view name) = 0;
};

// Function records in memory, by name without case (ASCII folding).
class TqrMultiFunctionResolver : public TqrBaseFunctionStorage {
  QR_CLASS(TqrMultiFunctionResolver, TqrBaseFunctionStorage)
 public:
  using TqrBaseFunctionStorage::TqrBaseFunctionStorage;
  void BeforeDestruction() override;

  // A new record under a name not there yet (it takes the routine over);
  // nil, with nothing registered, when the name is taken.
  TqrBaseSqlFunction* AddFunction(TqrSqlDatabaseProxy* database, std::u16string_view name, bool persist,
                                  TqrSqlAbstractFunc* routine, int32_t kind, std::u16string_view extra3,
                                  std::u16string_view extra2, std::u16string_view extra1, std::u16string_view source,
                                  std::u16string_view description) override;
  // "Function %s does not exist" for a name not held; with a database the
  // stored function of that name is dropped too.
  void RemoveFunction(TqrSqlDatabaseProxy* database, std::u16string_view name) override;
  // The enabled record's routine, the storage as resolver; else null.
  TqrSqlCREATE* FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver) override;
  void ForEachFunction(const TForEachFunction& callback) override;
  virtual void EnableAll();
  virtual void DisableAll();
  // One "NAME=1" or "NAME=0" line per record, in name order.
  virtual void SaveEnabledStates(std::vector<std::string>& lines);
  // A record is enabled when its name's value is exactly "1".
  virtual void LoadEnabledStates(const std::vector<std::string>& lines);

  TqrBaseSqlFunction* FindRecord(std::string_view name) const;
  int32_t Count() const { return static_cast<int32_t>(functions_.size()); }

 private:
  struct FoldedLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, TqrBaseSqlFunction*, FoldedLess> functions_;  // owned records
};

// The storage of the built-in functions.
class TqrInternalSqlFunctionResolver : public TqrMultiFunctionResolver {
  QR_CLASS(TqrInternalSqlFunctionResolver, TqrMultiFunctionResolver)
 public:
  explicit TqrInternalSqlFunctionResolver(TComponent* owner);
  // As the parent, and the new record is enabled.
  TqrBaseSqlFunction* AddFunction(TqrSqlDatabaseProxy* database, std::u16string_view name, bool persist,
                                  TqrSqlAbstractFunc* routine, int32_t kind, std::u16string_view extra3,
                                  std::u16string_view extra2, std::u16string_view extra1, std::u16string_view source,
                                  std::u16string_view description) override;
  void RegisterBuiltin(TqrSqlDatabaseProxy* database, std::u16string_view name, TqrSqlAbstractFunc* routine);
  void UnregisterBuiltin(TqrSqlDatabaseProxy* database, std::u16string_view name);
  using TRegisterCallback = std::function<void(TqrSqlDatabaseProxy*, std::u16string_view, TqrSqlAbstractFunc*)>;
  using TUnregisterCallback = std::function<void(TqrSqlDatabaseProxy*, std::u16string_view)>;
  TRegisterCallback GetRegisterCallback();
  TUnregisterCallback GetUnregisterCallback();
};

// The stored functions and procedures of one database.
class TqrStoredProcsResolver : public TqrBaseFunctionStorage {
  QR_CLASS(TqrStoredProcsResolver, TqrBaseFunctionStorage)
 public:
  explicit TqrStoredProcsResolver(TComponent* owner);
  // A node read anew from the dictionary on every lookup; the caller owns it
  // (a TqrSqlAbstractFunc frees itself through Release).
  TqrSqlCREATE* FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver) override;
  // With persist, stores the routine (a CREATE FUNCTION node); answers nil.
  TqrBaseSqlFunction* AddFunction(TqrSqlDatabaseProxy* database, std::u16string_view name, bool persist,
                                  TqrSqlAbstractFunc* routine, int32_t kind, std::u16string_view extra3,
                                  std::u16string_view extra2, std::u16string_view extra1, std::u16string_view source,
                                  std::u16string_view description) override;
  void RemoveFunction(TqrSqlDatabaseProxy* database, std::u16string_view name) override;
  // Writes the routine's statement tree into the dictionary; the caller
  // holds the dictionary's lock.
  virtual void StoreFunction(TqrSqlDatabaseProxy* database, std::string_view name, const TqrSqlNode& routine,
                             std::u16string_view source, std::u16string_view description);
  void StoreProcedure(TqrSqlDatabaseProxy* database, std::string_view name, const TqrSqlNode& routine,
                      std::u16string_view source, std::u16string_view description);
  // Takes the dictionary's lock itself.
  void StoreTrigger(TqrSqlDatabaseProxy* database, std::string_view name, const TqrSqlNode& routine,
                    std::u16string_view source, std::u16string_view description, std::string_view target);
  void DropProcedure(TqrSqlDatabaseProxy* database, std::string_view name);
  void DropTrigger(TqrSqlDatabaseProxy* database, std::string_view name);
};

// The same class data, used to store and drop triggers; in no hub.
class TqrTriggerResolver : public TqrStoredProcsResolver {
  QR_CLASS(TqrTriggerResolver, TqrStoredProcsResolver)
 public:
  using TqrStoredProcsResolver::TqrStoredProcsResolver;
};

// The process-wide hub, or null before the built-ins are registered.
TqrServerWideResolverHub* qrServerWideResolverHub();
void qrCreateServerWideResolverHub();
void qrFreeServerWideResolverHub();

}  // namespace qr
