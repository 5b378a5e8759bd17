// The in-process server engine: the contract's engine working on table files
// in folders of this machine.  It holds no storage while Inactive, makes its
// buffer manager when activated (sizing the block cache and the temporary
// storage from the machine), opens sessions only while Started and frees
// every session and folder when it stops.
//
// Owns: the alias handler, the folder registry (folders by canonical path,
// each folder registers itself), the buffer manager between activation and
// deactivation.
// Invariants:
//   1. Properties change only while Inactive (the state component's error
//      otherwise).
//   2. The folder registry and every walk over it run under the folder
//      padlock; a folder locks its own lists inside it, never the reverse.
//   3. The "Folders" and "Tables" counters reflect live objects.
// States: Inactive --DoActivate (buffer manager)--> Stopped --> Started;
// DoStop frees sessions, then folders (last first); DoDeactivate frees the
// buffer manager.
#pragma once

#include "contract/base_server_engine.h"
#include "contract/server_contract.h"
#include "foundation/qrllSync.h"
#include "storage/qrsrBufferManager.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qr {

class IqrServerSqlEngine;

class TqrBaseAliasHandler;
class TqrServerFolder;
class TqrBufferManager;

QR_DECLARE_ENGINE_EXCEPTION(EqrServerEngineException, EqrServerException);

enum TqrServerEngineOption : uint8_t {
  seoReadOnly = 0,
  seoForceFailSafe = 1,
  seoCloseInactiveFolders = 2,
  seoCloseInactiveTables = 3,
  seoInMemOnly = 4,
  seoIsSecure = 5,
};
using TqrServerEngineOptions = uint8_t;  // bit n: option n
constexpr TqrServerEngineOptions qrEngineOption(TqrServerEngineOption o) { return uint8_t(1u << o); }
// "seoReadOnly" ... "seoIsSecure", in option order.
const char* qrServerEngineOptionName(TqrServerEngineOption o);
// The option of an identifier, with or without the "seo" prefix, any case;
// false when none.
bool qrFindServerEngineOption(std::string_view name, TqrServerEngineOption& o);

// Names (aliases, tables, folders of "#" spaces) compared with ASCII case
// folding.
struct TqrNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The sources of machine facts an engine uses at activation; the defaults ask
// the system (server_platform.h).  Tests and the script driver replace them.
using TqrPhysicalMemorySource = std::function<bool(uint64_t& bytes)>;
using TqrFreeSpaceSource = std::function<bool(const std::string& path, uint64_t& bytes)>;

class TqrServerEngine : public TqrBaseServerEngine {
  QR_CLASS(TqrServerEngine, TqrBaseServerEngine)
 public:
  explicit TqrServerEngine(TComponent* owner = nullptr);
  ~TqrServerEngine() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  void SetName(std::string_view name) override;
  // A destroyed alias handler deactivates the engine and is forgotten.
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;
  TqrExceptionClass GetExceptionClass() override { return qrExceptionClassOf<EqrServerEngineException>(); }
  void GetServerGUID(TqrServerGUID& guid) override;
  [[nodiscard]] int32_t SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                             std::string_view password, std::string_view connectedFrom,
                                             uint32_t timeout, int32_t clientVersion) override;
  void GetStatisticsNames(TqrStrings& list) override;
  void GetStatisticsValues(TqrStrings& list) override;
  void WriteSettings(TqrWriter& writer) override;
  void ReadSettings(TqrReader& reader) override;
  // Named settings: ServerName, MaxRam, TempStoreSize, TempStorePath,
  // JournalEngineClass and the options as "Options1".. with "OptionsCount".
  void DefineSettings(TqrBaseSettings& settings) override;
  void LoadSettings(TqrBaseComponentConfiguration& configuration) override;
  void SaveSettings(TqrBaseComponentConfiguration& configuration) override;

  // Properties (setters: nothing when unchanged, else CheckInactive first).
  int32_t GetMaxRAM() const { return maxRAM_; }
  void SetMaxRAM(int32_t megabytes);
  const std::string& GetTempStorePath() const { return tempStorePath_; }
  void SetTempStorePath(std::string_view path);
  int32_t GetTempStoreSize() const { return tempStoreSize_; }
  void SetTempStoreSize(int32_t megabytes);
  const std::string& GetServerName() const { return serverName_; }
  // The SQL engine that makes the databases' statements (borrowed; none:
  // statements are refused).
  IqrServerSqlEngine* GetSqlEngine() const { return sqlEngine_.load(); }
  void SetSqlEngine(IqrServerSqlEngine* engine) { sqlEngine_.store(engine); }
  void SetServerName(std::string_view name) { serverName_ = name; }
  TqrServerEngineOptions GetOptions() const { return options_; }
  void SetOptions(TqrServerEngineOptions options);
  bool HasOption(TqrServerEngineOption o) const { return (options_ & qrEngineOption(o)) != 0; }
  const std::string& GetTableExtension() const { return tableExtension_; }
  // `qrErrInvalidFileExtension` (10042) unless an identifier (a leading "$" allowed).
  void SetTableExtension(std::string_view extension);
  // The process's journal engine class; a name that is no registered journal
  // engine class is ignored.
  std::string GetJournalEngineClass() const;
  void SetJournalEngineClass(std::string_view name);
  TqrBaseAliasHandler* GetAliasHandler() const { return aliasHandler_; }

  // What activation computed (0 while Inactive).
  uint32_t GetCacheMegabytes() const { return cacheMB_; }
  uint32_t GetTempStoreMegabytes() const { return tempStoreMB_; }
  TqrBufferManager* GetBufferManager() const { return bufferManager_.get(); }
  // The folder temporary files go to: TempStorePath, else the system's.
  const std::string& GetTempFolder() const { return tempFolder_; }

  TqrPhysicalMemorySource PhysicalMemorySource;
  TqrFreeSpaceSource FreeSpaceSource;

  // Engine-wide folder operations (the session's operations call them).
  [[nodiscard]] int32_t CloseInactiveFolders();
  [[nodiscard]] int32_t CloseInactiveTables();

  // The folder registry.  A folder adds itself when made and removes itself
  // when freed; FindFolder and the additions run under the folder padlock.
  TqrPadlock& FolderPadlock() { return *folderPadlock_; }
  TqrServerFolder* FindFolder(const std::string& key);
  void AddFolder(TqrServerFolder* folder);
  void RemoveFolder(TqrServerFolder* folder);
  size_t FolderCount() const { return folders_.size(); }
  void CountFolder(int delta) { folderCount_.fetch_add(delta); }
  void CountTable(int delta) { tableCount_.fetch_add(delta); }

 protected:
  void DoActivate() override;
  void DoDeactivate() override;
  void DoStop() override;

 private:
  std::atomic<IqrServerSqlEngine*> sqlEngine_{nullptr};
  int32_t maxRAM_ = -1;
  std::string tempStorePath_;
  int32_t tempStoreSize_ = -1;
  std::string serverName_;
  TqrServerEngineOptions options_ = 0;
  std::string tableExtension_ = "qr1";
  TqrServerGUID guid_;
  TqrBaseAliasHandler* aliasHandler_ = nullptr;
  qrOwned<TqrPadlock> folderPadlock_;
  std::map<std::string, TqrServerFolder*> folders_;
  qrOwned<TqrBufferManager> bufferManager_;
  std::string tempFolder_;
  uint32_t cacheMB_ = 0;
  uint32_t tempStoreMB_ = 0;
  std::atomic<int32_t> folderCount_{0};
  std::atomic<int32_t> tableCount_{0};
};

// The 26-byte status of a background task, as it crosses the wire.
struct TqrTaskStatusRecord {
  uint32_t StartTick = 0;
  uint32_t LastTick = 0;
  uint32_t Total = 0;
  uint32_t Read = 0;
  uint32_t Written = 0;
  int32_t Result = 0;
  uint8_t Percent = 0;
  bool Finished = false;
  void ToBytes(TqrTaskStatus& status) const;
};

// The progress arithmetic of a task: read * 100 / total, both divided by 128
// once read reaches 2^24; never above 100 (a task that reads more than it
// expected is done, not 2% done); unchanged when the total is 0.
uint8_t qrTaskPercent(uint8_t current, uint32_t read, uint32_t total);

}  // namespace qr
