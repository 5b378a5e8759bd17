// The base server component: settings file and the joint switching of the
// linked components.
#include "server/qrBaseServerComp.h"
#include "contract/base_server_engine.h"
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/reader_writer.h"
#include "foundation/state_component.h"
#include "server/server_engine.h"
#include "server/settings/qrExeConst.h"
#include "storage/file_system.h"
#include "storage/path_names.h"
#include <filesystem>
#include <memory>

namespace qr {

// Watches the engine for its destruction on the server's behalf.  It stays
// out of the linked-component walk: it is no part of the server.
class TqrBaseServer::EngineWatch : public TqrComponent {
  QR_CLASS(EngineWatch, TqrComponent)
 public:
  explicit EngineWatch(TqrBaseServer* server) : TqrComponent(nullptr), server_(server) {}

  // Both fields are tested separately because one component may serve as server engine and SQL
  // engine at once, and then both pointers must go. They are cleared before the base class handles
  // the notification.
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override {
    if (action == qrnaCollectLinked) return;
    if (action == qrnaDestroying && sender) {
      if (server_->serverEngine_ == sender) server_->serverEngine_ = nullptr;
      if (server_->sqlEngine_ == sender) server_->sqlEngine_ = nullptr;
    }
    TqrComponent::HandleNotification(sender, action, data);
  }

 private:
  TqrBaseServer* server_;
};

namespace {

const char kCannotOpenSettings[] = "Can't open old work settings file. Please delete it and restart the server.";

using LinkedList = qrOwned<TqrIterationList>;

LinkedList Linked(TqrComponent* engine) { return LinkedList(engine->CollectLinkedComponents()); }

// The (enabled) state components of a list, in list order.
std::vector<TqrStateComponent*> StateComponents(const TqrIterationList& list, bool enabledOnly) {
  // The result holds plain pointers and owns none of the components. Entries of the list that are
  // no state components drop out through the failed cast.
  std::vector<TqrStateComponent*> out;
  for (int32_t i = 0; i < list.Count(); ++i)
    if (auto* s = dynamic_cast<TqrStateComponent*>(list.Items(i)); s && (s->Enabled() || !enabledOnly))
      out.push_back(s);
  return out;
}

// The first byte of an existing settings file: -1 for an empty file.
// Raises the "can't open" text when the file cannot be opened or read.
int FirstSettingsByte(const std::string& fileName) {
  const std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 3;
  std::unique_ptr<FileHandle> h;
  if (fs->Open(fileName, mode, &h) != 0) throw Exception(kCannotOpenSettings);
  unsigned char b = 0;
  // A read of zero bytes without an error means an empty file and gives -1, which stays apart from
  // a real first byte of 0. The byte is unsigned, so a value such as 239 comes back as 239 and
  // never as a negative number.
  const FileIoResult r = h->ReadAt(&b, 1, 0);
  if (r.error) throw Exception(kCannotOpenSettings);
  return r.bytes == 0 ? -1 : b;
}

// The whole old binary settings file in a memory stream.
qrOwned<TqrMemoryStream> ReadBinarySettings(const std::string& fileName) {
  const std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 3;
  std::unique_ptr<FileHandle> h;
  if (fs->Open(fileName, mode, &h) != 0) throw Exception(kCannotOpenSettings);
  uint64_t size = 0;
  if (int e = h->GetSize(&size)) qrRaiseOSError("size " + fileName, 0, e);
  // The size is checked before the buffer is allocated, so an oversized file ends in the settings
  // message and not in a huge allocation.
  if (size > TqrIniFile::kMaxFileSize) throw Exception(kCannotOpenSettings);
  std::string bytes(static_cast<size_t>(size), '\0');
  const FileIoResult r = h->ReadAt(bytes.data(), bytes.size(), 0);
  if (r.error) qrRaiseOSError("read " + fileName, 0, r.error);
  qrOwned<TqrMemoryStream> stream(qr::create<TqrMemoryStream>());
  // Only the bytes really read are passed on, which may be fewer than the size asked for; an empty
  // read skips the write altogether.
  if (r.bytes && stream->Write(bytes.data(), static_cast<int32_t>(r.bytes)) != static_cast<int32_t>(r.bytes))
    throw EWriteError("Stream write error");
  // Writing left the position at the end; the reader that LoadConfig puts on this stream has to
  // begin at the first byte.
  stream->SetPosition(0);
  return stream;
}

bool NamesSecureOption(std::string_view value) {
  TqrServerEngineOption o;
  // The lookup must succeed before the option is compared: for text that names no option the
  // result is false and the unset variable is not looked at.
  return qrFindServerEngineOption(value, o) && o == seoIsSecure;
}

}  // namespace

TqrBaseServer::TqrBaseServer(TComponent* owner) : TComponent(owner) {}

TqrBaseServer::~TqrBaseServer() = default;

void TqrBaseServer::AfterConstruction() {
  TComponent::AfterConstruction();
  // Runs before the default file name, the default configuration and the watch exist. An override
  // must not count on any of them, nor set an engine here, since both setters link through the
  // watch.
  InitializeServer();
  defaultFileName_ = qrDefaultSettingsFileName();
  // A failure here deletes the component without BeforeDestruction: nothing
  // is kept before the last step that can fail.
  qrOwned<TqrINIServerConfiguration> configuration(qr::create<TqrINIServerConfiguration>(defaultFileName_));
  watch_.reset(qr::create<EngineWatch>(this));
  defaultConfiguration_ = std::move(configuration);
}

void TqrBaseServer::BeforeDestruction() {
  // The watch goes first, so it is no longer there to be notified while the rest is taken down.
  // The engines are borrowed and are merely forgotten.
  watch_.reset();
  serverEngine_ = nullptr;
  sqlEngine_ = nullptr;
  defaultConfiguration_.reset();
  TComponent::BeforeDestruction();
}

void TqrBaseServer::SetServerEngine(TqrBaseServerEngine* engine) {
  if (engine == serverEngine_) return;
  // The old engine stays linked while the SQL engine field still refers to it. If both fields hold
  // the same component and this one is set to null, the watch must still hear of its destruction
  // to clear the other field.
  if (serverEngine_ && serverEngine_ != sqlEngine_) watch_->UnlinkFrom(serverEngine_);
  serverEngine_ = engine;
  if (engine) watch_->LinkTo(engine);
}

void TqrBaseServer::SetSqlEngine(TqrComponent* engine) {
  if (engine == sqlEngine_) return;
  if (sqlEngine_ && sqlEngine_ != serverEngine_) watch_->UnlinkFrom(sqlEngine_);
  sqlEngine_ = engine;
  if (engine) watch_->LinkTo(engine);
}

bool TqrBaseServer::IsServerActive() {
  if (!serverEngine_ || !serverEngine_->GetActive()) return false;
  LinkedList list = Linked(serverEngine_);
  for (int32_t i = 0; i < list->Count(); ++i)
    if (auto* t = dynamic_cast<IqrLinkedTransport*>(list->Items(i)); t && t->IsTransportActive()) return true;
  return false;
}

bool TqrBaseServer::GetSecure() {
  if (!serverEngine_) return false;
  // The save does not change the flag returned below, which is set by LoadConfig. An exception
  // from the save reaches the caller in place of an answer.
  if (AutoSaveConfig) SaveConfig(defaultFileName_);
  return secure_;
}

bool TqrBaseServer::CheckLogin() {
  // Tested before the engine, so that without a limit a login passes even when no engine is set.
  if (MaxUserCount == -1) return true;
  if (!serverEngine_) return false;
  // Equality passes: with a limit of 5, five live sessions give true and six give false.
  return MaxUserCount >= serverEngine_->GetObjectCount(skSessions);
}

void TqrBaseServer::ResetComponent(TqrStateComponent* component) {
  try {
    component->SetEnabled(true);
    component->ChangeState(qrcsInactive);
  } catch (...) {
  }
}

void TqrBaseServer::Report(bool& reported, TqrStateComponent* component, const std::string& message) {
  // The reset comes before the test of the flag, so each failing component is reset although only
  // the first one is reported. With two failures in one call, both end up reset and OnError runs
  // once.
  ResetComponent(component);
  if (reported) return;
  reported = true;
  if (OnError) OnError(component, message);
}

void TqrBaseServer::SwitchAll(bool active) {
  LinkedList list = Linked(serverEngine_);
  bool reported = false;
  for (TqrStateComponent* c : StateComponents(*list, true)) {
    try {
      c->SetActive(active);
    } catch (const Exception& e) {
      Report(reported, c, e.Message());
    }
  }
}

void TqrBaseServer::StartServer() {
  if (serverEngine_) SwitchAll(true);
}

void TqrBaseServer::StopServer() {
  if (serverEngine_) SwitchAll(false);
}

void TqrBaseServer::SuspendServer() {
  if (!serverEngine_) return;
  {
    LinkedList list = Linked(serverEngine_);
    // The active states must be recorded for all components before the first one is stopped,
    // because SwitchAll changes the very value read here. ResumeServer later applies what was
    // recorded.
    for (TqrStateComponent* c : StateComponents(*list, true)) c->SetPendingActive(c->GetActive());
  }
  SwitchAll(false);
}

void TqrBaseServer::ResumeServer() {
  if (!serverEngine_) return;
  LinkedList list = Linked(serverEngine_);
  bool reported = false;
  for (TqrStateComponent* c : StateComponents(*list, true)) {
    try {
      c->ApplyPendingActive();
    } catch (...) {
      try {
        // When this succeeds the component is simply left inactive and nothing is reported.
        // OnError hears only of a failure of this second step, with that step's message.
        c->SetActive(false);
      } catch (const Exception& e) {
        Report(reported, c, e.Message());
      }
    }
  }
}

void TqrBaseServer::StoreComponent(TqrINIServerConfiguration& configuration, TqrComponent* component) {
  const std::string section(component->Name());
  // A section without a name could never be read back (every value of an
  // unnamed component reads as its default).
  if (section.empty()) return;
  qrOwned<TqrBaseComponentConfiguration> cc(configuration.CreateComponentConfiguration(section));
  qrOwned<TqrSettings> settings(qr::create<TqrSettings>());
  component->DefineSettings(*settings);
  configuration.WriteComponentSettings(section, *settings);
  component->SaveSettings(*cc);
}

void TqrBaseServer::SaveConfig(const std::string& fileName) {
  if (!serverEngine_) return;
  const std::string folder = qrDirectoryOf(fileName);
  if (!folder.empty()) {
    FileStatus st;
    if (qrGetFileSystem()->Stat(folder, &st) != 0 || !st.isDirectory) {
      std::error_code error;
      // The overload with an error code is used so that a failure is raised as an OS error naming
      // the folder, not as a filesystem exception.
      std::filesystem::create_directories(folder, error);
      if (error) qrRaiseOSError("create folder " + folder, 0, error.value());
    }
  }
  // The names are compared as text, so another spelling of the default path counts as a different
  // file and gets a configuration of its own.
  const bool isDefault = fileName == defaultFileName_;
  qrOwned<TqrINIServerConfiguration> own;
  if (!isDefault) own.reset(qr::create<TqrINIServerConfiguration>(fileName, false));
  TqrINIServerConfiguration& configuration = isDefault ? *defaultConfiguration_ : *own;
  try {
    LinkedList list = Linked(serverEngine_);
    for (int32_t i = 0; i < list->Count(); ++i) StoreComponent(configuration, list->Items(i));
    // The SQL engine is stored by itself because it need not be linked to the server engine, and
    // would then be absent from the list.
    if (sqlEngine_) StoreComponent(configuration, sqlEngine_);
  } catch (...) {
    // What was stored so far still reaches the file; the first failure is
    // the one the caller hears of.
    try {
      configuration.UpdateFile();
    } catch (...) {
    }
    // The inner handler has ended by now, so this rethrows the failure from storing, not one from
    // UpdateFile.
    throw;
  }
  configuration.UpdateFile();
}

void TqrBaseServer::LoadConfig(const std::string& fileName) {
  if (!serverEngine_) return;
  LinkedList list = Linked(serverEngine_);
  FileStatus st;
  const bool exists = qrGetFileSystem()->Stat(fileName, &st) == 0 && st.exists;
  // An empty file is an INI file without sections: a settings file that an
  // interrupted writer or a touch left empty must not stop the server.
  if (exists && st.isDirectory) throw Exception(kCannotOpenSettings);
  // A missing file is treated like an empty one: -1 leads to the INI branch, where the components
  // still load. A first byte of 9 selects the binary branch, while 10 or "[" (91) selects INI.
  const int first = exists ? FirstSettingsByte(fileName) : -1;
  if (first >= 0 && first < 10) {
    qrOwned<TqrMemoryStream> stream = ReadBinarySettings(fileName);
    qrOwned<TqrReader> reader(qr::create<TqrReader>(stream.get()));
    list->ReadSettingsFrom(*reader);
  } else {
    qrOwned<TqrINIServerConfiguration> own;
    // Left null for the default name, which makes the next line choose the default configuration
    // in memory.
    if (fileName != defaultFileName_) own.reset(qr::create<TqrINIServerConfiguration>(fileName));
    TqrINIServerConfiguration& configuration = own ? *own : *defaultConfiguration_;
    for (int32_t i = 0; i < list->Count(); ++i) {
      TqrComponent* component = list->Items(i);
      qrOwned<TqrBaseComponentConfiguration> cc(
          configuration.CreateComponentConfiguration(std::string(component->Name())));
      if (dynamic_cast<TqrBaseServerEngine*>(component)) {
        Variant v;
        cc->ReadValue("ServerName", Variant(""), v);
        serverName_ = v.AsString();
        // Cleared before the options are scanned, so a true from an earlier load does not survive
        // a file that no longer names the option.
        secure_ = false;
        cc->ReadValue("OptionsCount", Variant(int32_t{0}), v);
        const int32_t count = v.AsInteger();
        // Options are numbered from 1: a count of 2 reads Options1 and Options2, and one match is
        // enough. A count of zero or less reads none.
        for (int32_t n = 1; n <= count; ++n) {
          cc->ReadValue("Options" + std::to_string(n), Variant(""), v);
          if (NamesSecureOption(v.AsString())) secure_ = true;
        }
      }
      // Taken before loading, so the message does not depend on what a half-finished load did to
      // the component. The exception leaves LoadConfig at once: later components are not loaded
      // and the activation loop below is not reached.
      const std::string displayName = component->GetDisplayName();
      try {
        component->LoadSettings(*cc);
      } catch (const Exception& e) {
        throw Exception("Error loading " + displayName + " settings. Please " +
                        "delete the settings file and restart the server\r\r" + e.Message());
      }
    }
  }
  // Disabled components are included here, unlike in the start and stop loops. The loop runs after
  // all settings are read, so no component is activated while others still wait for theirs.
  for (TqrStateComponent* c : StateComponents(*list, false)) {
    try {
      // The name has to be set before activation, so that a transport already has it when it
      // starts.
      if (auto* t = dynamic_cast<IqrLinkedTransport*>(c)) t->SetServerName(serverName_);
      c->ApplyPendingActive();
    } catch (...) {
      // The failure is not passed to OnError; the component is reset and the loop goes on with the
      // next one.
      ResetComponent(c);
    }
  }
}

}  // namespace qr
