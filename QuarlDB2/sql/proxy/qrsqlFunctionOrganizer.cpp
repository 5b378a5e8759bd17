// Function resolution over the routine dictionary: resolvers, hubs, storages
// and the process-wide hub.  Declared beside the nodes (tree/), which bind
// their calls through it; defined here, where loading, storing and dropping
// a stored routine reach the database proxy's routine dictionary.
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include <algorithm>
#include <atomic>

namespace qr {

namespace {

// Finds SQL routines by name through a tree of resolvers. A hub passes the lookup to its children
// in the order they were added, and the first routine found ends the search; the leaves either
// keep records in memory or read stored routines from the database's routine dictionary on each
// call. Hubs and children point at each other, so both ends are updated together, with the hub's
// childrenLock_ taken before the child's hubsLock_. The process-wide hub has to be created before
// database hubs are constructed, because they pick it up in their constructor.
constexpr const char* kOrganizerModule = "QuarlDB2/qrsqlFunctionOrganizer";

// Null until qrCreateServerWideResolverHub has run and again once qrFreeServerWideResolverHub
// starts, so users test the result of qrServerWideResolverHub for null.
std::atomic<TqrServerWideResolverHub*> gServerWideHub{nullptr};

// Folds only a to z: 'a' (97) becomes 'A' (65), while digits, underscores and bytes outside ASCII
// come back unchanged. FoldedLess builds the name order on this.
char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Map keys and dictionary names are narrow strings while most callers pass UTF-16, so adding and
// removing both convert here and arrive at the same key.
std::string Narrow(std::u16string_view text) { return Variant(std::u16string(text)).AsString(); }

// A null database fails the check here, before it would be dereferenced. Callers for which null is
// a normal case test for it first.
TqrSqlPSMDictionary* DictionaryOf(TqrSqlDatabaseProxy* database) {
  QR_CHECK(database != nullptr, kOrganizerModule);
  return database->RoutineDictionary();
}

// Reads the one node of a stored routine's stream; the stream goes back to
// the dictionary on every path.
qrOwned<TqrSqlCREATE> ReadStored(TqrSqlPSMDictionary* dictionary, TqrSqlRoutineKind kind, const std::string& name,
                                 const ClassInfo& required) {
  TqrMemoryStream* stream = dictionary->Load(kind, name);
  qrOwned<TqrSqlNode> node;
  try {
    TqrSqlPSMReader reader(stream);
    // The node is held by an owning pointer from here on, so a failed class check below also
    // releases it.
    node = reader.ReadNode(nullptr);
  } catch (...) {
    dictionary->LoadEnd(kind, stream);
    throw;
  }
  // The stream is handed back before the class check, so a wrong node type cannot leave a Load
  // without its LoadEnd.
  dictionary->LoadEnd(kind, stream);
  // The static_cast below does no checking of its own. An entry filed as a procedure whose stream
  // holds some other node is stopped here with EInvalidCast.
  if (!node->InheritsFrom(required)) throw EInvalidCast("Invalid class typecast");
  return qrOwned<TqrSqlCREATE>(static_cast<TqrSqlCREATE*>(node.release()));
}

// Writes the routine node into a new entry of the kind.
void StoreRoutine(TqrSqlDatabaseProxy* database, TqrSqlRoutineKind kind, std::string_view name,
                  const TqrSqlNode& routine, std::u16string_view source, std::u16string_view description,
                  std::string_view target) {
  TqrSqlPSMDictionary* dictionary = DictionaryOf(database);
  const std::string key(name);
  // Opens the entry and yields the stream to write into. AddBegin is matched by one AddEnd on
  // either path, and it is AddEnd that receives the description, source and target.
  TqrMemoryStream* stream = dictionary->AddBegin(kind, key);
  try {
    TqrSqlPSMWriter writer(stream);
    writer.WriteNode(routine);
  } catch (...) {
    dictionary->AddEnd(kind, key, std::u16string(description), stream, std::u16string(source), std::string(target));
    throw;
  }
  dictionary->AddEnd(kind, key, std::u16string(description), stream, std::u16string(source), std::string(target));
}

}  // namespace

// ---------------------------------------------------------------------------
// Function record

TqrBaseSqlFunction::TqrBaseSqlFunction(TqrBaseSqlFunctionResolver* storage, TqrSqlAbstractFunc* routine,
                                       std::u16string_view extra3, std::u16string_view extra2,
                                       std::u16string_view extra1, std::u16string_view description,
                                       std::u16string_view name)
    : Description(description), Name(name), Extra3(extra3), Extra2(extra2), Extra1(extra1), routine_(routine),
      storage_(storage) {
  // The routine may be null. When there is one, it takes over the record's name and description,
  // so that node and record agree whatever name the node had before.
  if (routine_) {
    routine_->SetName(Narrow(Name));
    routine_->SetDescription(Description);
  }
}

// ---------------------------------------------------------------------------
// Resolver base

TqrBaseSqlFunctionResolver::TqrBaseSqlFunctionResolver(TComponent* owner) : TqrComponent(owner) {}

TqrBaseSqlFunctionResolver::~TqrBaseSqlFunctionResolver() = default;

// Detaches this resolver from each hub that lists it, so no hub keeps a pointer to a dead child.
// The loop picks one hub under the lock and releases the lock before RemoveResolver, which takes
// childrenLock_ and then hubsLock_; holding hubsLock_ across the call would reverse that order.
// RemoveResolver erases the hub from hubs_, which is what ends the loop.
void TqrBaseSqlFunctionResolver::BeforeDestruction() {
  for (;;) {
    TqrBaseResolverHub* hub = nullptr;
    {
      PadlockGuard guard(hubsLock_);
      if (hubs_.empty()) break;
      hub = hubs_.back();
    }
    hub->RemoveResolver(this);
  }
  // Goes through the setter so that UnlinkFrom runs while the linked component is still known.
  SetLinkedComponent(nullptr);
  TqrComponent::BeforeDestruction();
}

void TqrBaseSqlFunctionResolver::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  // The linked component is already being destroyed, so the pointer is just cleared, without
  // calling UnlinkFrom on it.
  if (action == qrnaDestroying && sender == linked_) linked_ = nullptr;
  TqrComponent::HandleNotification(sender, action, data);
}

// Joins or leaves the process-wide hub. An unchanged value returns early, which matters because
// RemoveResolver fails its check for a resolver that is not a child. Without a hub only the flag
// is recorded.
void TqrBaseSqlFunctionResolver::SetServerWide(bool value) {
  if (value == serverWide_) return;
  serverWide_ = value;
  TqrServerWideResolverHub* hub = qrServerWideResolverHub();
  if (hub == nullptr) return;
  if (value)
    hub->AddResolver(this);
  else
    hub->RemoveResolver(this);
}

// Swaps the link in a fixed order: UnlinkFrom runs while linked_ still holds the old component,
// and LinkTo runs once it holds the new one. Null just unlinks, and setting the same component
// again does nothing.
void TqrBaseSqlFunctionResolver::SetLinkedComponent(TqrComponent* component) {
  if (component == linked_) return;
  if (linked_ != nullptr) UnlinkFrom(linked_);
  linked_ = component;
  if (linked_ != nullptr) LinkTo(linked_);
}

// The base holds no routines and so reports not found. Overrides keep the same convention: a null
// result goes with a null resolver.
TqrSqlCREATE* TqrBaseSqlFunctionResolver::FindFunction(std::string_view, TqrBaseSqlFunctionResolver*& resolver) {
  resolver = nullptr;
  return nullptr;
}

qrOwned<TqrSqlCREATE> TqrBaseSqlFunctionResolver::LoadRoutine(TqrSqlDatabaseProxy* database, std::string_view name,
                                                               bool quiet) {
  TqrSqlPSMDictionary* dictionary = DictionaryOf(database);
  // Held from the Exists tests through the read, so that the entry found is the entry loaded.
  TqrSqlPSMDictionaryLock lock(dictionary);
  const std::string key(name);
  // Procedures are tried before functions, so if both kinds have an entry under one name, the
  // procedure is returned.
  if (dictionary->Exists(TqrSqlRoutineKind::Procedure, key))
    return ReadStored(dictionary, TqrSqlRoutineKind::Procedure, key, TqrSqlCREATEPROC::StaticClass());
  if (dictionary->Exists(TqrSqlRoutineKind::Function, key))
    return ReadStored(dictionary, TqrSqlRoutineKind::Function, key, TqrSqlCREATEFUNC::StaticClass());
  // Quiet callers get null for a missing name. Quiet does not cover other failures: a read error
  // or a wrong node class still throws.
  if (quiet) return nullptr;
  throw Exception(Format("A stored procedure with the name %s does not exist", {key}));
}

// Returns a copy made under the lock, so the caller can walk it without holding hubsLock_. The
// list may be out of date by then.
std::vector<TqrBaseResolverHub*> TqrBaseSqlFunctionResolver::Hubs() const {
  PadlockGuard guard(hubsLock_);
  return hubs_;
}

// ---------------------------------------------------------------------------
// Hubs

TqrBaseResolverHub::TqrBaseResolverHub(TComponent* owner) : TqrBaseSqlFunctionResolver(owner) {
  SetName("TqrBaseResolverHub");
  SetDisplayName("");
  SetDisplayCategory("Sql Engine");
}

// Empties the hub from the front, then lets the base class detach the hub from its own parents.
// The children are unlinked, not freed. The lock is dropped before RemoveResolver because that
// call takes it again.
void TqrBaseResolverHub::BeforeDestruction() {
  for (;;) {
    TqrBaseSqlFunctionResolver* first = nullptr;
    {
      PadlockGuard guard(childrenLock_);
      if (children_.empty()) break;
      first = children_.front();
    }
    RemoveResolver(first);
  }
  TqrBaseSqlFunctionResolver::BeforeDestruction();
}

void TqrBaseResolverHub::AddResolver(TqrBaseSqlFunctionResolver* resolver) {
  // A hub that was its own child would make FindFunction and the broadcasts call themselves
  // without end.
  QR_CHECK(resolver != nullptr && resolver != this, kOrganizerModule);
  PadlockGuard guard(childrenLock_);
  // Adding the same child twice is a no-op. It therefore appears once in children_ and this hub
  // once in its hubs_, and a single RemoveResolver undoes both.
  if (std::find(children_.begin(), children_.end(), resolver) != children_.end()) return;
  children_.push_back(resolver);
  {
    PadlockGuard hubs(resolver->hubsLock_);
    resolver->hubs_.push_back(this);
  }
  // The child inherits the hub's linked component only if it has none; a link set earlier is kept.
  if (resolver->LinkedComponent() == nullptr) resolver->SetLinkedComponent(LinkedComponent());
}

// Removes both directions of the link. The resolver must be a child of this hub, otherwise the
// check fails, so callers that are unsure look in Children() first.
void TqrBaseResolverHub::RemoveResolver(TqrBaseSqlFunctionResolver* resolver) {
  PadlockGuard guard(childrenLock_);
  auto it = std::find(children_.begin(), children_.end(), resolver);
  QR_CHECK(it != children_.end(), kOrganizerModule);
  children_.erase(it);
  PadlockGuard hubs(resolver->hubsLock_);
  auto at = std::find(resolver->hubs_.begin(), resolver->hubs_.end(), this);
  if (at != resolver->hubs_.end()) resolver->hubs_.erase(at);
}

// Asks the children in insertion order and stops at the first routine, so an earlier child hides a
// later one with the same name.
TqrSqlCREATE* TqrBaseResolverHub::FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver) {
  PadlockGuard guard(childrenLock_);
  for (TqrBaseSqlFunctionResolver* child : children_) {
    TqrBaseSqlFunctionResolver* answered = nullptr;
    if (TqrSqlCREATE* routine = child->FindFunction(name, answered)) {
      // The hub names itself, not the child that answered, so with nested hubs the caller sees the
      // outermost one it asked.
      resolver = this;
      return routine;
    }
  }
  resolver = nullptr;
  return nullptr;
}

// Parent first, then children. BroadcastUp runs the opposite way and reaches this hub after its
// children.
void TqrBaseResolverHub::BroadcastDown(int32_t value) {
  TqrBaseSqlFunctionResolver::BroadcastDown(value);
  PadlockGuard guard(childrenLock_);
  for (TqrBaseSqlFunctionResolver* child : children_) child->BroadcastDown(value);
}

void TqrBaseResolverHub::BroadcastUp(int32_t value) {
  {
    PadlockGuard guard(childrenLock_);
    for (TqrBaseSqlFunctionResolver* child : children_) child->BroadcastUp(value);
  }
  TqrBaseSqlFunctionResolver::BroadcastUp(value);
}

// Passes the database down to each child, and nested hubs pass it on in turn. The hub marks itself
// loaded first if it was not loaded yet.
void TqrBaseResolverHub::AttachDatabase(TqrSqlDatabaseProxy* database) {
  if (!loaded_) MarkLoaded();
  PadlockGuard guard(childrenLock_);
  for (TqrBaseSqlFunctionResolver* child : children_) child->AttachDatabase(database);
}

// The callback runs while childrenLock_ is held and children_ is being iterated, so it must not
// add resolvers to this hub or remove them from it.
void TqrBaseResolverHub::ForEachFunction(const TForEachFunction& callback) {
  PadlockGuard guard(childrenLock_);
  for (TqrBaseSqlFunctionResolver* child : children_) child->ForEachFunction(callback);
}

// Visits depth first, each child before its own children. A resolver that hangs under two hubs of
// the tree is reported once for each. The callback is bound by the same rule as in
// ForEachFunction.
void TqrBaseResolverHub::ForEachResolver(const TForEachResolver& callback) {
  PadlockGuard guard(childrenLock_);
  for (TqrBaseSqlFunctionResolver* child : children_) {
    callback(*child);
    if (child->Is<TqrBaseResolverHub>()) static_cast<TqrBaseResolverHub*>(child)->ForEachResolver(callback);
  }
}

std::vector<TqrBaseSqlFunctionResolver*> TqrBaseResolverHub::Children() const {
  PadlockGuard guard(childrenLock_);
  return children_;
}

TqrDatabaseResolverHub::TqrDatabaseResolverHub(TComponent* owner) : TqrBaseResolverHub(owner) {
  // Added during construction, the process-wide hub is the first child, so its routines are found
  // ahead of those in resolvers added later. If the hub does not exist yet, it is not attached
  // afterwards by this class.
  if (TqrServerWideResolverHub* hub = qrServerWideResolverHub()) AddResolver(hub);
}

// Leaves the process-wide hub while it still exists. Membership is tested first because this hub
// may have been built before the process-wide one, or been detached already, and RemoveResolver
// accepts only current children.
void TqrDatabaseResolverHub::BeforeDestruction() {
  TqrServerWideResolverHub* hub = qrServerWideResolverHub();
  if (hub != nullptr) {
    const std::vector<TqrBaseSqlFunctionResolver*> children = Children();
    if (std::find(children.begin(), children.end(), hub) != children.end()) RemoveResolver(hub);
  }
  TqrBaseResolverHub::BeforeDestruction();
}

TqrServerWideResolverHub::TqrServerWideResolverHub(TComponent* owner) : TqrBaseResolverHub(owner) {
  StorageNameText = "ServerWideResolver";
}

void TqrServerWideResolverHub::AfterConstruction() {
  TqrBaseResolverHub::AfterConstruction();
  // Created without an owner, so this hub frees it in BeforeDestruction. Being added right here,
  // it is also the first child searched.
  internal_ = create<TqrInternalSqlFunctionResolver>(nullptr);
  AddResolver(internal_);
}

// The internal resolver is removed and freed before the base call. The base empties children_,
// after which RemoveResolver(internal_) would fail its check.
void TqrServerWideResolverHub::BeforeDestruction() {
  if (internal_ != nullptr) {
    RemoveResolver(internal_);
    qrFreeAndNil(internal_);
  }
  TqrBaseResolverHub::BeforeDestruction();
}

// ---------------------------------------------------------------------------
// In-memory storage

bool TqrMultiFunctionResolver::FoldedLess::operator()(const std::string& a, const std::string& b) const {
  // Orders names with ASCII case folded, so "abs" and "ABS" are one key: lookup ignores case and
  // the second of the two counts as a duplicate.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return FoldAscii(x) < FoldAscii(y); });
}

// Moves the records to a local map and clears the member first, so a lookup made while a record is
// being freed finds an empty map instead of a dangling pointer.
void TqrMultiFunctionResolver::BeforeDestruction() {
  auto records = std::move(functions_);
  functions_.clear();
  for (auto& [name, record] : records) free(record);
  TqrBaseFunctionStorage::BeforeDestruction();
}

TqrBaseSqlFunction* TqrMultiFunctionResolver::AddFunction(TqrSqlDatabaseProxy*, std::u16string_view name, bool,
                                                          TqrSqlAbstractFunc* routine, int32_t,
                                                          std::u16string_view extra3, std::u16string_view extra2,
                                                          std::u16string_view extra1, std::u16string_view,
                                                          std::u16string_view description) {
  const std::string key = Narrow(name);
  // A taken name returns null and leaves the existing record alone. The routine passed in was not
  // attached to anything, so it remains the caller's to dispose of, as RegisterBuiltin does.
  if (functions_.count(key) != 0) return nullptr;
  qrOwned<TqrBaseSqlFunction> record(
      create<TqrBaseSqlFunction>(this, routine, extra3, extra2, extra1, description, name));
  TqrBaseSqlFunction* added = record.get();
  functions_.emplace(key, record.release());
  return added;
}

// Removes the record from memory and, when a database is given, also drops the function entry of
// that name from its dictionary. An unknown name throws before anything is changed.
void TqrMultiFunctionResolver::RemoveFunction(TqrSqlDatabaseProxy* database, std::u16string_view name) {
  // The key is a separate string, so it stays valid for Drop even after the record and its Name
  // are freed.
  const std::string key = Narrow(name);
  auto it = functions_.find(key);
  if (it == functions_.end()) throw Exception(Format("Function %s does not exist", {key}));
  TqrBaseSqlFunction* record = it->second;
  functions_.erase(it);
  free(record);
  if (database != nullptr) {
    TqrSqlPSMDictionary* dictionary = DictionaryOf(database);
    TqrSqlPSMDictionaryLock lock(dictionary);
    dictionary->Drop(TqrSqlRoutineKind::Function, key);
  }
}

TqrBaseSqlFunction* TqrMultiFunctionResolver::FindRecord(std::string_view name) const {
  auto it = functions_.find(std::string(name));
  return it == functions_.end() ? nullptr : it->second;
}

TqrSqlCREATE* TqrMultiFunctionResolver::FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver) {
  TqrBaseSqlFunction* record = FindRecord(name);
  // A disabled record is reported like a missing one, so a hub moves on to its next child and a
  // routine of the same name there can answer instead.
  if (record == nullptr || !record->Enabled) {
    resolver = nullptr;
    return nullptr;
  }
  resolver = this;
  return record->Routine();
}

void TqrMultiFunctionResolver::ForEachFunction(const TForEachFunction& callback) {
  for (auto& [name, record] : functions_) callback(*record);
}

void TqrMultiFunctionResolver::EnableAll() {
  for (auto& [name, record] : functions_) record->Enabled = true;
}

void TqrMultiFunctionResolver::DisableAll() {
  for (auto& [name, record] : functions_) record->Enabled = false;
}

// Writes one line per record, such as "ABS=1" for enabled or "ABS=0" for disabled, in map order.
// Earlier content of the list is discarded.
void TqrMultiFunctionResolver::SaveEnabledStates(std::vector<std::string>& lines) {
  lines.clear();
  for (auto& [name, record] : functions_) lines.push_back(Narrow(record->Name) + (record->Enabled ? "=1" : "=0"));
}

// Sets the state of each record from name=value lines. A record with no line ends up disabled, not
// unchanged, so a partial list switches the rest off. Lines for unknown names have no effect.
void TqrMultiFunctionResolver::LoadEnabledStates(const std::vector<std::string>& lines) {
  for (auto& [key, record] : functions_) {
    const std::string name = Narrow(record->Name);
    bool enabled = false;
    // The first line of the name decides, as a name=value list reads.
    for (const std::string& line : lines) {
      const size_t eq = line.find('=');
      // Lines without an equals sign are skipped. Given "ABS=0" and then "ABS=1", the search stops
      // at the first and ABS stays disabled.
      if (eq == std::string::npos || !qrSameText(line.substr(0, eq), name)) continue;
      // Only the exact text "1" enables: "ABS=1" does, while "ABS=true" or "ABS= 1" leaves the
      // function disabled.
      enabled = line.substr(eq + 1) == "1";
      break;
    }
    record->Enabled = enabled;
  }
}

TqrInternalSqlFunctionResolver::TqrInternalSqlFunctionResolver(TComponent* owner) : TqrMultiFunctionResolver(owner) {
  StorageNameText = "InternalStorage";
  StorageDescriptionText = "QuarlDB Core";
  SetDisplayName("(Internal)");
}

TqrBaseSqlFunction* TqrInternalSqlFunctionResolver::AddFunction(
    TqrSqlDatabaseProxy* database, std::u16string_view name, bool persist, TqrSqlAbstractFunc* routine, int32_t kind,
    std::u16string_view extra3, std::u16string_view extra2, std::u16string_view extra1, std::u16string_view source,
    std::u16string_view description) {
  TqrBaseSqlFunction* record = TqrMultiFunctionResolver::AddFunction(database, name, persist, routine, kind, extra3,
                                                                     extra2, extra1, source, description);
  // Enables a new record at once, so an internal function can be found without LoadEnabledStates
  // having run. Null means the name was taken, and the existing record keeps its state.
  if (record != nullptr) record->Enabled = true;
  return record;
}

void TqrInternalSqlFunctionResolver::RegisterBuiltin(TqrSqlDatabaseProxy* database, std::u16string_view name,
                                                     TqrSqlAbstractFunc* routine) {
  // A name already taken keeps its routine: this one is not needed.
  qrOwned<TqrSqlAbstractFunc> held(routine);
  TqrBaseSqlFunction* record = AddFunction(database, name, false, routine, 0, u"", u"", u"", u"", u"");
  if (record == nullptr) return;
  // Given up only once a record holds the routine. On the early return above, the owning pointer
  // still has it and frees it.
  held.release();
  record->Enabled = true;
}

void TqrInternalSqlFunctionResolver::UnregisterBuiltin(TqrSqlDatabaseProxy* database, std::u16string_view name) {
  RemoveFunction(database, name);
}

// The callback captures this resolver by pointer, so it must not be called after the resolver is
// destroyed. The same goes for the unregister callback.
TqrInternalSqlFunctionResolver::TRegisterCallback TqrInternalSqlFunctionResolver::GetRegisterCallback() {
  return [this](TqrSqlDatabaseProxy* database, std::u16string_view name, TqrSqlAbstractFunc* routine) {
    RegisterBuiltin(database, name, routine);
  };
}

TqrInternalSqlFunctionResolver::TUnregisterCallback TqrInternalSqlFunctionResolver::GetUnregisterCallback() {
  return [this](TqrSqlDatabaseProxy* database, std::u16string_view name) { UnregisterBuiltin(database, name); };
}

// ---------------------------------------------------------------------------
// Stored routines

TqrStoredProcsResolver::TqrStoredProcsResolver(TComponent* owner) : TqrBaseFunctionStorage(owner) {
  StorageNameText = "StoredProcs";
  StorageDescriptionText = "Stored Procedure Storage";
  SetDisplayName("StoredProcs");
}

// Reads the routine from the dictionary on each call and caches nothing, so a changed entry is
// seen by the next lookup. With no database attached, or no entry of that name, the answer is
// simply not found.
TqrSqlCREATE* TqrStoredProcsResolver::FindFunction(std::string_view name, TqrBaseSqlFunctionResolver*& resolver) {
  resolver = nullptr;
  if (Database() == nullptr) return nullptr;
  qrOwned<TqrSqlCREATE> node = LoadRoutine(Database(), name, true);
  if (node) resolver = this;
  // Releases the freshly read node to the caller. This resolver keeps no pointer to it, unlike the
  // in-memory storage, which returns the routine its record still holds.
  return node.release();
}

TqrBaseSqlFunction* TqrStoredProcsResolver::AddFunction(TqrSqlDatabaseProxy* database, std::u16string_view name,
                                                        bool persist, TqrSqlAbstractFunc* routine, int32_t,
                                                        std::u16string_view, std::u16string_view, std::u16string_view,
                                                        std::u16string_view source, std::u16string_view description) {
  // Writes the routine only when persist is set and a routine is given. No record is kept in
  // memory, so the result is null even after a successful store and must not be read as a
  // duplicate name.
  if (persist && routine != nullptr) StoreFunction(database, Narrow(name), *routine, source, description);
  return nullptr;
}

void TqrStoredProcsResolver::RemoveFunction(TqrSqlDatabaseProxy* database, std::u16string_view name) {
  // Nothing is held in memory here, so without a database there is nothing to remove. This test
  // also keeps null away from the check in DictionaryOf.
  if (database == nullptr) return;
  TqrSqlPSMDictionaryLock lock(DictionaryOf(database));
  // Drops the function kind only; procedures and triggers go through DropProcedure and
  // DropTrigger.
  DictionaryOf(database)->Drop(TqrSqlRoutineKind::Function, Narrow(name));
}

void TqrStoredProcsResolver::StoreFunction(TqrSqlDatabaseProxy* database, std::string_view name,
                                           const TqrSqlNode& routine, std::u16string_view source,
                                           std::u16string_view description) {
  // Functions and procedures pass an empty target; StoreTrigger is the one that supplies a value
  // for it.
  StoreRoutine(database, TqrSqlRoutineKind::Function, name, routine, source, description, {});
}

void TqrStoredProcsResolver::StoreProcedure(TqrSqlDatabaseProxy* database, std::string_view name,
                                            const TqrSqlNode& routine, std::u16string_view source,
                                            std::u16string_view description) {
  StoreRoutine(database, TqrSqlRoutineKind::Procedure, name, routine, source, description, {});
}

void TqrStoredProcsResolver::StoreTrigger(TqrSqlDatabaseProxy* database, std::string_view name,
                                          const TqrSqlNode& routine, std::u16string_view source,
                                          std::u16string_view description, std::string_view target) {
  // Held until the entry is complete, covering AddBegin, the write and AddEnd as one step.
  TqrSqlPSMDictionaryLock lock(DictionaryOf(database));
  StoreRoutine(database, TqrSqlRoutineKind::Trigger, name, routine, source, description, target);
}

void TqrStoredProcsResolver::DropProcedure(TqrSqlDatabaseProxy* database, std::string_view name) {
  TqrSqlPSMDictionaryLock lock(DictionaryOf(database));
  DictionaryOf(database)->Drop(TqrSqlRoutineKind::Procedure, std::string(name));
}

void TqrStoredProcsResolver::DropTrigger(TqrSqlDatabaseProxy* database, std::string_view name) {
  TqrSqlPSMDictionaryLock lock(DictionaryOf(database));
  DictionaryOf(database)->Drop(TqrSqlRoutineKind::Trigger, std::string(name));
}

// ---------------------------------------------------------------------------
// The process-wide hub

TqrServerWideResolverHub* qrServerWideResolverHub() { return gServerWideHub.load(std::memory_order_acquire); }

// Does nothing if the hub already exists. The pointer is published after create has returned, and
// the release store pairs with the acquire load in qrServerWideResolverHub, so a thread that sees
// the pointer also sees the constructed hub.
void qrCreateServerWideResolverHub() {
  if (qrServerWideResolverHub() != nullptr) return;
  gServerWideHub.store(create<TqrServerWideResolverHub>(nullptr), std::memory_order_release);
}

// The pointer is set to null before the hub is freed, so new lookups no longer find it while it
// goes down. The hub's own BeforeDestruction then detaches it from database hubs that still list
// it, and those see null when they are destroyed later.
void qrFreeServerWideResolverHub() { free(gServerWideHub.exchange(nullptr, std::memory_order_acq_rel)); }

}  // namespace qr
