// Sessions and aliases of the in-process engine.
#include "server/server_session.h"
#include "contract/object_call.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/simple_lock.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_names.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/class_registry.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/reader_writer.h"
#include "foundation/settings_store.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_platform.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include <algorithm>
#include <cstdlib>

namespace qr {
namespace {

// AliasAdd and AliasModify ask this before a path reaches the handler, because LoadAliasText cuts
// the saved text at each semicolon. An alias x with the path C:\a;b would be saved as "x=C:\a;b;"
// and come back as x=C:\a, with "b" dropped for having no equals sign. An empty path passes, and
// AliasModify relies on that.
bool PathFitsSettings(std::string_view path) {
  return path.find_first_of(";\r\n") == std::string_view::npos;
}

}  // namespace

// --- alias handlers ------------------------------------------------------------------------------

TqrBaseAliasHandler::TqrBaseAliasHandler(TComponent* owner) : TqrComponent(owner) {
  // The base class only creates the padlock. Methods of the simple handler such as Add, Modify and
  // GetList take it around their work on the map, while the text and stream code here reaches the
  // entries through those virtual methods.
  padlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::AliasHandler));
}

TqrBaseAliasHandler::~TqrBaseAliasHandler() = default;

void TqrBaseAliasHandler::DefineSettings(TqrBaseSettings& settings) {
  TqrComponent::DefineSettings(settings);
  settings.AddSetting("Aliases", "Aliases", Variant(""), qrSettingKindText);
}

void TqrBaseAliasHandler::LoadSettings(TqrBaseComponentConfiguration& configuration) {
  TqrComponent::LoadSettings(configuration);
  Variant value;
  configuration.ReadValue("Aliases", Variant(""), value);
  LoadAliasText(value.AsString());
}

void TqrBaseAliasHandler::SaveSettings(TqrBaseComponentConfiguration& configuration) {
  TqrComponent::SaveSettings(configuration);
  configuration.WriteValue("Aliases", Variant(AliasText()));
}

std::string TqrBaseAliasHandler::AliasText() {
  TqrAliasList list;
  (void)GetList(list);
  std::string text;
  // The semicolon follows the last entry too, so one alias a on C:\x gives "a=C:\x;".
  // LoadAliasText accepts text with or without that final semicolon.
  for (const TqrAliasDescriptor& a : list) text += a.Name + "=" + a.Path + ";";
  return text;
}

// Adds the entries of the text to those already held. For "a=C:\x;b=D:\y;" the first pass finds
// end 6 and adds a with C:\x, the next starts at 7 and ends at 13, and start 14 equals the size,
// which stops the loop.
void TqrBaseAliasHandler::LoadAliasText(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(start, end - start);
    const size_t eq = entry.find('=');
    // The split is at the first equals sign, so a path may contain more of them. An entry without
    // one is skipped, as is the empty entry between two adjacent semicolons. The result of Add is
    // dropped, so a refused entry does not stop the rest.
    if (eq != std::string_view::npos) (void)Add(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
}

void TqrBaseAliasHandler::WriteSettings(TqrWriter& writer) {
  TqrComponent::WriteSettings(writer);
  // The format number that ReadSettings compares before it touches the list. A change to the
  // layout below has to change both methods together.
  writer.WriteInteger(int32_t{1});
  writer.WriteListBegin();
  TqrAliasList list;
  (void)GetList(list);
  // Entries go out last to first. The order has no effect on the simple handler when it reads them
  // back, since its map sorts by name again.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    writer.WriteString(it->Name);
    writer.WriteString(it->Path);
  }
  writer.WriteListEnd();
}

void TqrBaseAliasHandler::ReadSettings(TqrReader& reader) {
  TqrComponent::ReadSettings(reader);
  // The stream replaces the list instead of adding to it. Without this, Add would refuse a
  // streamed name that is already present and the old path would stay.
  ClearAll();
  if (reader.ReadInteger() != 1) throw EqrComponentException(this, qrErrStreamVersion);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    // Name and path must be read in the order WriteSettings wrote them, two strings for each entry
    // until the list end.
    const std::string name = reader.ReadString();
    const std::string path = reader.ReadString();
    (void)Add(name, path);
  }
  reader.ReadListEnd();
}

void TqrSimpleAliasHandler::ClearAll() { aliases_.clear(); }

int32_t TqrSimpleAliasHandler::Add(std::string_view name, std::string_view path) {
  PadlockGuard g(*padlock_);
  // emplace leaves an existing entry untouched, so a refused add never overwrites the path already
  // stored under that name.
  return aliases_.emplace(std::string(name), std::string(path)).second ? 0 : qrErrNameNotUnique;
}

int32_t TqrSimpleAliasHandler::Delete(std::string_view name) {
  PadlockGuard g(*padlock_);
  return aliases_.erase(std::string(name)) ? 0 : qrErrUnknownDatabase;
}

int32_t TqrSimpleAliasHandler::Modify(std::string_view name, std::string_view newName, std::string_view newPath) {
  PadlockGuard g(*padlock_);
  auto it = aliases_.find(std::string(name));
  if (it == aliases_.end()) return qrErrUnknownDatabase;
  // An empty new path means keep the old one. The path is copied here because the erase below
  // destroys the entry that holds it.
  const std::string path = newPath.empty() ? it->second : std::string(newPath);
  if (!newName.empty() && newName != it->first) {
    // Checked before anything changes: a clash keeps the alias as it was.
    auto other = aliases_.find(std::string(newName));
    // The map compares names without case, so renaming "data" to "Data" finds the entry itself.
    // That is no clash, and the erase and emplace below then store the new spelling; a map key
    // can't be changed in place.
    if (other != aliases_.end() && other != it) return qrErrNameNotUnique;
    aliases_.erase(it);
    aliases_.emplace(std::string(newName), path);
    return 0;
  }
  it->second = path;
  return 0;
}

int32_t TqrSimpleAliasHandler::GetList(TqrAliasList& list) {
  PadlockGuard g(*padlock_);
  // Appends to the caller's list without clearing it.
  for (const auto& [name, path] : aliases_) list.push_back({name, path});
  return 0;
}

int32_t TqrSimpleAliasHandler::GetPath(std::string_view name, std::string& path) {
  PadlockGuard g(*padlock_);
  auto it = aliases_.find(std::string(name));
  if (it == aliases_.end()) return qrErrUnknownDatabase;
  path = it->second;
  return 0;
}

// --- TqrServerSession -----------------------------------------------------------------------------

TqrServerSession::TqrServerSession(TqrServerEngine* engine, std::string userName, std::string password,
                                   std::string connectedFrom, uint32_t timeout, int32_t clientVersion)
    : TqrAbstractSession(engine, timeout, std::move(userName), std::move(password), std::move(connectedFrom)),
      engine_(engine),
      clientVersion_(clientVersion) {}

TqrServerSession::~TqrServerSession() = default;

// The base teardown runs first, so the password list and the default locale are still in place
// while it works.
void TqrServerSession::DoDestroy() {
  TqrAbstractSession::DoDestroy();
  passwords_.clear();
  if (defaultLocale_) qr::free(defaultLocale_);
  defaultLocale_ = nullptr;
}

void TqrServerSession::CleanupAfterFailure() {
  Tasks().ShutdownAll(this);
  Tasks().FreeAll();
  TqrAbstractSession::CleanupAfterFailure();
}

// The alias methods share one pattern: validate, fetch the handler, notify extenders with true, do
// the work, then notify with false. A nonzero answer to the first notification cancels the
// operation; the second is sent only after success and its answer is ignored. The notifications
// are raised inside the body, not passed to qrObjectCall, so they come after the arguments have
// been checked.
int32_t TqrServerSession::AliasAdd(std::string_view alias, std::string_view path) {
  TqrNotifyArg args[] = {std::string(alias), std::string(path)};
  return qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    // The flag is false for a name about to be created and true in the methods that look up an
    // existing alias.
    if (int32_t r = qrValidateAliasName(alias, false)) return r;
    if (!PathFitsSettings(path)) return qrErrInvalidParameter;
    TqrBaseAliasHandler* h = Engine()->GetAliasHandler();
    if (!h) return qrErrNotSupported;
    if (int32_t r = NotifyExtenders(qreaAliasAdd, true, args)) return r;
    int32_t r = h->Add(alias, path);
    if (r == 0) (void)NotifyExtenders(qreaAliasAdd, false, args);
    return r;
  });
}

int32_t TqrServerSession::AliasDelete(std::string_view alias) {
  TqrNotifyArg args[] = {std::string(alias)};
  return qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    if (int32_t r = qrValidateAliasName(alias, true)) return r;
    TqrBaseAliasHandler* h = Engine()->GetAliasHandler();
    if (!h) return qrErrNotSupported;
    if (int32_t r = NotifyExtenders(qreaAliasDelete, true, args)) return r;
    int32_t r = h->Delete(alias);
    if (r == 0) (void)NotifyExtenders(qreaAliasDelete, false, args);
    return r;
  });
}

int32_t TqrServerSession::AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) {
  TqrNotifyArg args[] = {std::string(alias), std::string(newAlias), std::string(newPath)};
  return qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    if (int32_t r = qrValidateAliasName(alias, true)) return r;
    // An empty new alias means the name stays, so it must not go through name validation.
    if (!newAlias.empty())
      if (int32_t r = qrValidateAliasName(newAlias, false)) return r;
    if (!PathFitsSettings(newPath)) return qrErrInvalidParameter;
    TqrBaseAliasHandler* h = Engine()->GetAliasHandler();
    if (!h) return qrErrNotSupported;
    if (int32_t r = NotifyExtenders(qreaAliasModify, true, args)) return r;
    int32_t r = h->Modify(alias, newAlias, newPath);
    if (r == 0) (void)NotifyExtenders(qreaAliasModify, false, args);
    return r;
  });
}

int32_t TqrServerSession::AliasGetList(TqrAliasList& list) {
  // Extenders get a pointer to the caller's own list, so the closing notification shows them the
  // filled and filtered result.
  TqrNotifyArg args[] = {static_cast<const void*>(&list)};
  return qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    TqrBaseAliasHandler* h = Engine()->GetAliasHandler();
    if (!h) return qrErrNotSupported;
    if (int32_t r = NotifyExtenders(qreaAliasGetList, true, args)) return r;
    const int32_t r = h->GetList(list);
    // Names that are not valid identifiers are left out of the answer but stay in the handler.
    // They can get there because LoadAliasText and ReadSettings call Add without the name check
    // that AliasAdd makes.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const TqrAliasDescriptor& a) {
                                return qrCheckIdentifier(a.Name, qrErrInvalidAliasName, false, true) != 0;
                              }),
               list.end());
    if (r == 0) (void)NotifyExtenders(qreaAliasGetList, false, args);
    return r;
  });
}

int32_t TqrServerSession::AliasGetPath(std::string_view alias, std::string& path) {
  // Emptied before any check, so a call that fails early does not leave the caller with an old
  // path.
  path.clear();
  TqrNotifyArg args[] = {std::string(alias), static_cast<const void*>(&path)};
  return qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    if (int32_t r = qrValidateAliasName(alias, true)) return r;
    TqrBaseAliasHandler* h = Engine()->GetAliasHandler();
    if (!h) return qrErrNotSupported;
    if (int32_t r = NotifyExtenders(qreaAliasGetPath, true, args)) return r;
    const int32_t r = h->GetPath(alias, path);
    if (r == 0) (void)NotifyExtenders(qreaAliasGetPath, false, args);
    return r;
  });
}

int32_t TqrServerSession::PasswordAdd(std::string_view password) {
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    if (password.empty()) return qrErrInvalidParameter;
    // The comparison is exact, so "Key" and "key" can both be held.
    if (std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end()) return qrErrNameNotUnique;
    passwords_.emplace_back(password);
    return 0;
  });
}

int32_t TqrServerSession::PasswordRemove(std::string_view password) {
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    if (password.empty()) return qrErrInvalidParameter;
    auto it = std::find(passwords_.begin(), passwords_.end(), password);
    if (it == passwords_.end()) return qrErrObjectNotFound;
    passwords_.erase(it);
    return 0;
  });
}

int32_t TqrServerSession::PasswordRemoveAll() {
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    passwords_.clear();
    return 0;
  });
}

int32_t TqrServerSession::CloseInactiveFolders() {
  // Nothing needs checking beforehand, so the event goes to qrObjectCall instead of being raised
  // in the body as the alias methods do.
  return qrObjectCall(*this, qrSessionEngineCall, {qreaCloseInactiveFolders, {}},
                      [&] { return Engine()->CloseInactiveFolders(); });
}

int32_t TqrServerSession::CloseInactiveTables() {
  return qrObjectCall(*this, qrSessionEngineCall, {qreaCloseInactiveTables, {}},
                      [&] { return Engine()->CloseInactiveTables(); });
}

// Turns an alias or a path into a folder key, finds or makes the folder object for that key, and
// lets CreateDatabase attach a database to it. The caller's pointer is null until the whole call
// has succeeded.
int32_t TqrServerSession::DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType,
                                       std::string_view aliasOrPath, TqrAbstractTransContext* transContext,
                                       TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout) {
  database = nullptr;
  TqrServerDatabase* made = nullptr;
  const int32_t r = qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    // A transaction context can only be used with databases of the session that owns it. Null is
    // allowed.
    if (transContext && transContext->GetOwningSession() != this) return qrErrInvalidHandle;
    std::string path, aliasName;
    if (qrSameText(aliasType, "Name")) {
      if (int32_t v = qrValidateAliasName(aliasOrPath, true)) return v;
      TqrBaseAliasHandler* h = Engine()->GetAliasHandler();
      if (!h) return qrErrNotSupported;
      if (int32_t v = h->GetPath(aliasOrPath, path)) return v;
      aliasName = aliasOrPath;
    } else if (qrSameText(aliasType, "Path")) {
      path = aliasOrPath;
    } else {
      return qrErrNotSupported;
    }
    // Trims spaces only, not tabs. For two spaces, C:\db and one space, b stops at 2 and e at 7,
    // and the five characters between remain. A path of spaces alone becomes empty.
    size_t b = 0, e = path.size();
    while (b < e && path[b] == ' ') ++b;
    while (e > b && path[e - 1] == ' ') --e;
    path = path.substr(b, e - b);
    std::string key;
    // An empty path or one that starts with # serves as the key unchanged and skips the directory
    // lookup. Any other path is made canonical first, and an empty result is reported as a missing
    // directory.
    if (path.empty() || path[0] == '#') {
      key = path;
    } else {
      key = qrCanonicalFolder(path);
      if (key.empty())
        return EqrBaseException::ReturnPendingError(
            qrErrNoSuchDirectory, Format("%s (\"%s\")", {qrErrorCodeToMessage(qrErrNoSuchDirectory), path}));
    }
    TqrServerFolder* folder;
    {
      // The search and the creation share one hold of the padlock, so two sessions opening the
      // same directory can't each make a folder for it. BeginOpening also runs inside it, before
      // another thread can find the new folder with no database and no opening in progress.
      PadlockGuard g(Engine()->FolderPadlock());
      folder = Engine()->FindFolder(key);
      if (!folder) folder = qr::create<TqrServerFolder>(Engine(), key);
      // Held by the database below; a folder left without one is freed when
      // the engine closes inactive folders or stops.
      folder->BeginOpening();
    }
    int32_t v = CreateDatabase(folder, transContext, openMode, shareMode, timeout, aliasName, true, made);
    // Ends the mark only after CreateDatabase is done; on success the database is attached to the
    // folder by then.
    folder->EndOpening();
    if (v == 0) return 0;
    if (Engine()->HasOption(seoCloseInactiveFolders)) {
      PadlockGuard g(Engine()->FolderPadlock());
      // Tested again under the padlock, because another session may have started to use the folder
      // while this open was failing.
      if (folder->IsInactive()) TqrAbstractServerObject::SafeFree(folder);
    }
    return v;
  });
  if (r != 0) {
    // CreateDatabase leaves made null when it fails, so there is a database to free here only if
    // the call fails after the body has made one.
    TqrAbstractServerObject::SafeFree(made);
    return r;
  }
  database = made;
  return 0;
}

int32_t TqrServerSession::CreateDatabase(TqrServerFolder* folder, TqrAbstractTransContext* transContext,
                                         TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout,
                                         const std::string& aliasName, bool checkShare, TqrServerDatabase*& database) {
  database = nullptr;
  // The mode is settled before the share check, which has to judge the effective mode. A shared
  // read-write request on a read-only folder becomes read-only and so doesn't clash with databases
  // open as smShareRead.
  if (openMode == omWriteOnly) openMode = omReadWrite;
  if (folder->IsReadOnly()) openMode = omReadOnly;
  // The database is made (and linked into the session) first; the share
  // check and its attachment to the folder then happen under the folder's
  // database-list padlock alone, so that padlock is never held while a
  // session list is taken (the order destruction takes them in).
  TqrServerDatabase* made =
      qr::create<TqrServerDatabase>(this, transContext, timeout, folder, openMode, shareMode, aliasName);
  int32_t code = 0;
  {
    PadlockGuard g(folder->DatabaseListPadlock());
    const auto& open = folder->Databases();
    // The first database on a folder gets any share mode it asks for.
    if (checkShare && !open.empty()) {
      // Looking at the first entry is enough among checked opens: an exclusive database gets in
      // only when the list is empty, and later ones are refused while it is there.
      if (open.front()->GetShareMode() == smExclusive || shareMode == smExclusive) code = qrErrNoExclusiveUse;
      for (TqrServerDatabase* d : open) {
        if (shareMode == smShared && openMode != omReadOnly && d->GetShareMode() == smShareRead)
          code = qrErrNoExclusiveUse;
        // A share-read request fails if an open database can write. It also fails if the request
        // itself wants to write and an open one is smShareRead. With a read-only smShareRead
        // database open, a second read-only smShareRead passes and a read-write one is refused.
        if (shareMode == smShareRead &&
            (d->GetOpenMode() != omReadOnly || (openMode != omReadOnly && d->GetShareMode() == smShareRead)))
          code = qrErrNoExclusiveUse;
      }
    }
    // Attached under the same hold of the padlock as the check, so two conflicting opens can't
    // both pass.
    if (code == 0) made->AttachToFolder();
  }
  if (code != 0) {
    // Freed only after the folder's padlock is released, since destruction takes the session's
    // list as well.
    TqrAbstractServerObject::SafeFree(made);
    return code;
  }
  database = made;
  return 0;
}

int32_t TqrServerSession::TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) {
  transContext = nullptr;
  return qrObjectCall(*this, qrSessionEngineCall, {}, [&]() -> int32_t {
    // A session whose lock is marked as failed gets no new transaction contexts.
    if (GetLock()->GetFailed()) return qrErrInvalidHandle;
    transContext = qr::create<TqrServerTransContext>(this, timeout);
    return 0;
  });
}

int32_t TqrServerSession::GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) {
  list.clear();
  TqrNotifyArg args[] = {static_cast<int32_t>(kind), static_cast<const void*>(&list)};
  return qrObjectCall(*this, qrSessionEngineCall, {qreaGetRegisteredEngines, args}, [&]() -> int32_t {
    TqrClassRegistry** registry = nullptr;
    switch (kind) {
      case setAutoIncEngines:
        registry = TqrBaseAutoIncDescriptor::GetRegistry();
        break;
      case setBlobEngines:
        registry = TqrBaseBlobDescriptor::GetRegistry();
        break;
      case setEncryptionEngines:
        // Fills the list directly and leaves registry null, so the loop after the switch adds
        // nothing. Empty names are then removed.
        ListEncryptionEngines(list, 0);
        list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
        break;
      case setDefaultDescriptors:
        registry = TqrBaseDefaultValueDescriptor::GetRegistry();
        break;
      case setValidationDescriptors:
        registry = TqrBaseFieldValidationDescriptor::GetRegistry();
        break;
      case setRecordDescriptors:
        registry = TqrBaseRecordDescriptor::GetRegistry();
        break;
      case setRIActionDescriptors:
        registry = TqrBaseActionDescriptor::GetRegistry();
        break;
      default:
        return qrErrObjectNotFound;
    }
    // Either pointer may be null; the call then succeeds with an empty list. An unknown kind has
    // already returned qrErrObjectNotFound.
    if (registry && *registry)
      for (size_t i = 0; i < (*registry)->Count(); ++i) list.push_back((*registry)->Name(i));
    return 0;
  });
}

TqrLocaleDescriptor* TqrServerSession::GetDefaultLocale() {
  if (defaultLocale_ || localeTried_) return defaultLocale_;
  // Set before the option is read, so a missing or bad value is remembered too and later calls
  // return null without another lookup.
  localeTried_ = true;
  std::string text;
  if (OptionFindEffective(qrOptionSqlDefaultLocale, text) != 0) return nullptr;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a positive number. "1031" leaves end at the terminator and is accepted;
  // "1031x" leaves it at the x and gives null, as do "0" and empty text.
  if (text.empty() || !end || *end != 0 || v <= 0) return nullptr;
  defaultLocale_ = qrNewItem<TqrLocaleDescriptor>(nullptr);
  defaultLocale_->SetLocale(static_cast<uint32_t>(v));
  return defaultLocale_;
}

std::vector<std::string> TqrServerSession::GetPasswordList(std::string_view password) const {
  if (!password.empty()) return {std::string(password)};
  return passwords_;
}

void TqrServerSession::DescribeForLockReport(TqrLockFailureReason& reason) const {
  TqrStrings lines;
  // The cast is needed because this method is const and GetInfo is called on a non-const session.
  const_cast<TqrServerSession*>(this)->GetInfo(lines);
  for (const std::string& line : lines) reason.Add(line);
}

}  // namespace qr
