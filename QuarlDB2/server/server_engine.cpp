// The server engine component: properties, activation, statistics, the
// binary settings block, sessions and the folder registry.
#include "server/server_engine.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/class_registry.h"
#include "foundation/little_endian.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/reader_writer.h"
#include "foundation/settings_store.h"
#include "foundation/variant.h"
#include "server/server_folder.h"
#include "server/server_platform.h"
#include "server/server_root_table.h"
#include "server/server_session.h"
#include "server/server_statement.h"
#include "storage/file_system.h"
#include "storage/qrseJournalEngine.h"
#include "storage/storage_transaction.h"
#include <algorithm>
#include <cstring>
#include <exception>

namespace qr {
namespace {

const char* const kOptionNames[] = {"seoReadOnly",  "seoForceFailSafe", "seoCloseInactiveFolders",
                                    "seoCloseInactiveTables", "seoInMemOnly", "seoIsSecure"};
constexpr int kOptionCount = 6;

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

bool TqrNoCaseLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

const char* qrServerEngineOptionName(TqrServerEngineOption o) {
  return static_cast<int>(o) < kOptionCount ? kOptionNames[o] : "";
}

bool qrFindServerEngineOption(std::string_view name, TqrServerEngineOption& o) {
  for (int i = 0; i < kOptionCount; ++i) {
    std::string_view full = kOptionNames[i];
    if (qrSameText(name, full) || qrSameText(name, full.substr(3))) {
      o = static_cast<TqrServerEngineOption>(i);
      return true;
    }
  }
  return false;
}

uint8_t qrTaskPercent(uint8_t current, uint32_t read, uint32_t total) {
  if (read >= 0x1000000u) {
    read /= 128;
    total /= 128;
  }
  if (total == 0) return current;
  const uint64_t p = uint64_t{read} * 100 / total;
  return static_cast<uint8_t>(std::min<uint64_t>(p, 100));
}

void TqrTaskStatusRecord::ToBytes(TqrTaskStatus& status) const {
  uint8_t* b = status.Bytes;
  qrPutLE32(b + 0, StartTick);
  qrPutLE32(b + 4, LastTick);
  qrPutLE32(b + 8, Total);
  qrPutLE32(b + 12, Read);
  qrPutLE32(b + 16, Written);
  qrPutLE32(b + 20, static_cast<uint32_t>(Result));
  b[24] = Percent;
  b[25] = Finished ? 1 : 0;
}

// --- TqrServerEngine ---------------------------------------------------------------------------

TqrServerEngine::TqrServerEngine(TComponent* owner) : TqrBaseServerEngine(owner) {
  qrNewGuid(guid_.Bytes);
  folderPadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::EngineFolders));
  PhysicalMemorySource = [](uint64_t& bytes) { return qrGetPhysicalMemory(bytes); };
  FreeSpaceSource = [](const std::string& path, uint64_t& bytes) { return qrGetFreeDiskSpace(path, bytes); };
}

TqrServerEngine::~TqrServerEngine() = default;

void TqrServerEngine::AfterConstruction() {
  TqrBaseServerEngine::AfterConstruction();
  aliasHandler_ = qr::create<TqrSimpleAliasHandler>(nullptr);
  aliasHandler_->SetDisplayName("Aliases");
  // Linked both ways: the handler is one of the server's components (its
  // settings load and save with the engine's).
  LinkTo(aliasHandler_);
}

void TqrServerEngine::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  TqrBaseServerEngine::HandleNotification(sender, action, data);
  if (action == qrnaDestroying && sender && sender == aliasHandler_) {
    SetActive(false);
    aliasHandler_ = nullptr;
  }
}

void TqrServerEngine::BeforeDestruction() {
  TqrBaseServerEngine::BeforeDestruction();
  bufferManager_.reset();
  TqrBaseAliasHandler* handler = aliasHandler_;
  aliasHandler_ = nullptr;
  if (handler) qr::free(handler);
}

void TqrServerEngine::SetName(std::string_view name) {
  TqrBaseServerEngine::SetName(name);
  if (aliasHandler_) aliasHandler_->SetName(name.empty() ? std::string() : std::string(name) + "_AliasHandler");
}

void TqrServerEngine::GetServerGUID(TqrServerGUID& guid) { guid = guid_; }

void TqrServerEngine::SetMaxRAM(int32_t megabytes) {
  if (megabytes == maxRAM_) return;
  CheckInactive();
  maxRAM_ = megabytes;
}

void TqrServerEngine::SetTempStorePath(std::string_view path) {
  if (path == tempStorePath_) return;
  CheckInactive();
  tempStorePath_ = path;
}

void TqrServerEngine::SetTempStoreSize(int32_t megabytes) {
  if (megabytes == tempStoreSize_) return;
  CheckInactive();
  tempStoreSize_ = megabytes;
}

void TqrServerEngine::SetOptions(TqrServerEngineOptions options) {
  options &= (1u << kOptionCount) - 1;
  if (options == options_) return;
  CheckInactive();
  options_ = options;
}

void TqrServerEngine::SetTableExtension(std::string_view extension) {
  if (extension == tableExtension_) return;
  CheckInactive();
  if (qrCheckIdentifier(extension, qrErrInvalidFileExtension, false, true) != 0) RaiseError(qrErrInvalidFileExtension);
  tableExtension_ = extension;
}

std::string TqrServerEngine::GetJournalEngineClass() const {
  return JournalEngineClass ? std::string(JournalEngineClass->Name()) : std::string();
}

void TqrServerEngine::SetJournalEngineClass(std::string_view name) {
  const ClassInfo* cls = qrGetClass(name);
  if (cls && cls->InheritsFrom(TqrBaseJournalEngine::StaticClass())) JournalEngineClass = cls;
}

void TqrServerEngine::DoActivate() {
  std::string temp = TrimBlanks(tempStorePath_);
  if (temp.empty()) temp = qrSystemTempFolder();
  uint64_t physical = 0;
  if (!PhysicalMemorySource || !PhysicalMemorySource(physical)) physical = 0;
  const uint32_t cache = maxRAM_ >= 1 ? static_cast<uint32_t>(maxRAM_) : static_cast<uint32_t>(physical >> 21);
  uint32_t tempStore = 0;
  uint64_t free = 0;
  if (tempStoreSize_ >= 0) {
    tempStore = static_cast<uint32_t>(tempStoreSize_);
  } else if (FreeSpaceSource && FreeSpaceSource(temp, free)) {
    uint64_t t = uint64_t{cache} * 10;
    t = std::min<uint64_t>(t, free / 0x300000);
    const uint64_t maxFile = qrGetFileSystem()->GetMaxFileSize(temp);
    if (maxFile) t = std::min<uint64_t>(t, maxFile / 0x300000);
    tempStore = static_cast<uint32_t>(std::min<uint64_t>(t, UINT32_MAX));
  }
  qrOwned<TqrBufferManager> bm(qr::create<TqrBufferManager>(temp));
  bm->SetMaxRam(std::max<uint32_t>(cache, 1));
  bm->SetTempStoreSize(uint64_t{tempStore} << 20);
  bufferManager_ = std::move(bm);
  tempFolder_ = temp;
  // What a crashed run kept of its folders in memory goes now, before
  // this run makes folders of its own there.
  qrRemoveStaleMemoryFolders(temp);
  cacheMB_ = cache;
  tempStoreMB_ = tempStore;
  TqrBaseServerEngine::DoActivate();
}

void TqrServerEngine::DoDeactivate() {
  TqrBaseServerEngine::DoDeactivate();
  bufferManager_.reset();
  tempFolder_.clear();
  cacheMB_ = tempStoreMB_ = 0;
}

void TqrServerEngine::DoStop() {
  if (IqrServerSqlEngine* sql = GetSqlEngine()) sql->ServerEngineStopping();
  TqrBaseServerEngine::DoStop();
  PadlockGuard g(*folderPadlock_);
  while (!folders_.empty()) {
    TqrServerFolder* f = std::prev(folders_.end())->second;
    try {
      TqrAbstractServerObject::SafeFree(f);
    } catch (...) {
      (void)ExceptionToResult(std::current_exception(), f);
    }
    // A folder that failed to leave the registry is dropped from it anyway.
    if (!folders_.empty() && std::prev(folders_.end())->second == f) folders_.erase(std::prev(folders_.end()));
  }
}

int32_t TqrServerEngine::SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                              std::string_view password, std::string_view connectedFrom,
                                              uint32_t timeout, int32_t clientVersion) {
  session = nullptr;
  try {
    CheckStarted();
    qrSetThreadTimeout(timeout);
    auto* s = qr::create<TqrServerSession>(this, std::string(userName), std::string(password),
                                           std::string(connectedFrom), timeout, clientVersion);
    if (HasOption(seoIsSecure) && !s->GetAuthenticated()) {
      TqrAbstractServerObject::SafeFree(s);
      return EqrBaseException::ReturnPendingError(qrErrUnknownUser, "");
    }
    session = s;
    return 0;
  } catch (...) {
    return ExceptionToResult(std::current_exception(), nullptr);
  }
}

void TqrServerEngine::GetStatisticsNames(TqrStrings& list) {
  TqrBaseServerEngine::GetStatisticsNames(list);
  list.push_back("Folders");
  list.push_back("Tables");
  std::vector<std::string> names;
  if (bufferManager_) {
    bufferManager_->GetStatNames(names);
  } else {
    qrOwned<TqrBufferManager> idle(qr::create<TqrBufferManager>());
    idle->GetStatNames(names);
  }
  list.insert(list.end(), names.begin(), names.end());
}

void TqrServerEngine::GetStatisticsValues(TqrStrings& list) {
  TqrBaseServerEngine::GetStatisticsValues(list);
  list.push_back(qrFormatInt64(folderCount_.load()));
  list.push_back(qrFormatInt64(tableCount_.load()));
  std::vector<std::string> values;
  if (bufferManager_) {
    bufferManager_->GetStatValues(values);
  } else {
    qrOwned<TqrBufferManager> idle(qr::create<TqrBufferManager>());
    idle->GetEmptyStatValues(values);
  }
  list.insert(list.end(), values.begin(), values.end());
}

void TqrServerEngine::WriteSettings(TqrWriter& writer) {
  TqrBaseServerEngine::WriteSettings(writer);
  writer.WriteInteger(int32_t{1});
  writer.WriteString(serverName_);
  writer.WriteInteger(maxRAM_);
  writer.WriteInteger(tempStoreSize_);
  writer.WriteString(tempStorePath_);
  writer.WriteString(GetJournalEngineClass());
  writer.WriteListBegin();
  for (int i = 0; i < kOptionCount; ++i)
    if (options_ & (1u << i)) writer.WriteString(kOptionNames[i]);
  writer.WriteListEnd();
}

void TqrServerEngine::ReadSettings(TqrReader& reader) {
  TqrBaseServerEngine::ReadSettings(reader);
  if (reader.ReadInteger() != 1) throw EqrComponentException(this, qrErrStreamVersion);
  serverName_ = reader.ReadString();
  SetMaxRAM(reader.ReadInteger());
  SetTempStoreSize(reader.ReadInteger());
  SetTempStorePath(reader.ReadString());
  const std::string journal = reader.ReadString();
  if (!journal.empty()) {
    const ClassInfo* cls = qrGetClass(journal);
    if (!cls) throw EqrComponentException(this, Format("Class %s not found", {journal}));
    if (cls->InheritsFrom(TqrBaseJournalEngine::StaticClass())) JournalEngineClass = cls;
  }
  TqrServerEngineOptions options = 0;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    TqrServerEngineOption o;
    if (qrFindServerEngineOption(reader.ReadString(), o)) options |= qrEngineOption(o);
  }
  reader.ReadListEnd();
  SetOptions(options);
}

void TqrServerEngine::DefineSettings(TqrBaseSettings& settings) {
  TqrBaseServerEngine::DefineSettings(settings);
  settings.AddSetting("ServerName", "ServerName", Variant("QuarlDB"), qrSettingKindText);
  TqrBaseSetting* maxRam = settings.AddSetting("MaxRam", "MaxRam", Variant(int32_t{-1}), qrSettingKindInteger);
  maxRam->Spare1 = Variant(int32_t{-1});
  maxRam->Spare2 = Variant(int32_t{65536});
  settings.AddSetting("TempStoreSize", "TempStoreSize", Variant(int32_t{-1}), qrSettingKindInteger)->Spare1 =
      Variant(int32_t{-1});
  settings.AddSetting("TempStorePath", "TempStorePath", Variant(""), qrSettingKindText);
  settings.AddSetting("JournalEngineClass", "JournalEngineClass", Variant(""), qrSettingKindText);
  settings.AddSetting("Options", "Options", Variant(""), qrSettingKindNameSet)->ValueList =
      "ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure";
}

void TqrServerEngine::LoadSettings(TqrBaseComponentConfiguration& configuration) {
  TqrBaseServerEngine::LoadSettings(configuration);
  Variant v;
  configuration.ReadValue("ServerName", Variant(serverName_), v);
  serverName_ = v.AsString();
  configuration.ReadValue("MaxRAM", Variant(maxRAM_), v);
  SetMaxRAM(v.AsInteger());
  configuration.ReadValue("TempStorePath", Variant(tempStorePath_), v);
  SetTempStorePath(v.AsString());
  configuration.ReadValue("TempStoreSize", Variant(tempStoreSize_), v);
  SetTempStoreSize(v.AsInteger());
  configuration.ReadValue("JournalEngineClass", Variant(GetJournalEngineClass()), v);
  SetJournalEngineClass(v.AsString());
  // A file without the options (a settings file holding only aliases)
  // keeps the engine's, as every other setting keeps its current value.
  configuration.ReadValue("OptionsCount", Variant(int32_t{-1}), v);
  const int32_t count = v.AsInteger();
  if (count < 0) return;
  TqrServerEngineOptions options = 0;
  for (int32_t i = 1; i <= count; ++i) {
    configuration.ReadValue("Options" + std::to_string(i), Variant(""), v);
    TqrServerEngineOption o;
    if (qrFindServerEngineOption(v.AsString(), o)) options |= qrEngineOption(o);
  }
  SetOptions(options);
}

void TqrServerEngine::SaveSettings(TqrBaseComponentConfiguration& configuration) {
  TqrBaseServerEngine::SaveSettings(configuration);
  configuration.WriteValue("ServerName", Variant(serverName_));
  configuration.WriteValue("MaxRAM", Variant(maxRAM_));
  configuration.WriteValue("TempStorePath", Variant(tempStorePath_));
  configuration.WriteValue("TempStoreSize", Variant(tempStoreSize_));
  configuration.WriteValue("JournalEngineClass", Variant(GetJournalEngineClass()));
  Variant old;
  configuration.ReadValue("OptionsCount", Variant(int32_t{0}), old);
  // Entries of an earlier, longer list are emptied.
  for (int32_t i = 1; i <= old.AsInteger(); ++i) configuration.WriteValue("Options" + std::to_string(i), Variant(""));
  int32_t written = 0;
  for (int i = 0; i < kOptionCount; ++i)
    if (options_ & (1u << i)) configuration.WriteValue("Options" + std::to_string(++written), Variant(kOptionNames[i]));
  configuration.WriteValue("OptionsCount", Variant(written));
}

// --- folders ------------------------------------------------------------------------------------

namespace {

// Directories are told apart exactly (their canonical paths); in-memory
// spaces ("#" names) without regard to case.
std::string FolderLookupKey(const std::string& path) {
  if (path.empty() || path[0] != '#') return path;
  std::string k = path;
  for (char& c : k) c = FoldAscii(c);
  return k;
}

}  // namespace

TqrServerFolder* TqrServerEngine::FindFolder(const std::string& key) {
  qrAssertHeld(*folderPadlock_);
  auto it = folders_.find(FolderLookupKey(key));
  return it == folders_.end() ? nullptr : it->second;
}

void TqrServerEngine::AddFolder(TqrServerFolder* folder) {
  PadlockGuard g(*folderPadlock_);
  if (!folders_.emplace(FolderLookupKey(folder->GetPath()), folder).second)
    throw EqrServerEngineException(qrErrNameNotUnique);
}

void TqrServerEngine::RemoveFolder(TqrServerFolder* folder) {
  PadlockGuard g(*folderPadlock_);
  auto it = folders_.find(FolderLookupKey(folder->GetPath()));
  if (it != folders_.end() && it->second == folder) folders_.erase(it);
}

int32_t TqrServerEngine::CloseInactiveFolders() {
  PadlockGuard g(*folderPadlock_);
  int32_t result = 0;
  std::vector<TqrServerFolder*> walk;
  for (auto& [key, f] : folders_) walk.push_back(f);
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    try {
      if ((*it)->IsInactive()) TqrAbstractServerObject::SafeFree(*it);
    } catch (...) {
      result = ExceptionToResult(std::current_exception(), *it);
    }
  }
  return result;
}

int32_t TqrServerEngine::CloseInactiveTables() {
  // Without seoCloseInactiveTables a persistent table stays open after its
  // last cursor (its blocks stay cached); this is where it goes.
  PadlockGuard g(*folderPadlock_);
  std::vector<TqrServerFolder*> walk;
  for (auto& [key, f] : folders_) walk.push_back(f);
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    PadlockGuard t((*it)->TableListPadlock());
    qrCloseIdleRootTables(**it, true);
  }
  return 0;
}

}  // namespace qr
