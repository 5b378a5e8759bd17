/*
 * Implements the base component and the classes built on it for logging and for saving settings.
 * Components hold links to each other in both directions, and notices travel along these links:
 * one tells the neighbours that a component is being destroyed so that they unlink, another
 * gathers all reachable components into an iteration list. That list then writes or reads the
 * settings of its members as one stream. Each component guards its link list and its destroying
 * mark with one padlock, which is released before any other component is called.
 */
#include "foundation/component.h"
#include "foundation/consistency_check.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrsdConst.h"
#include <algorithm>
#include <vector>

namespace qr {

namespace {

constexpr const char* kComponentModule = "component";

TqrClassRegistry* gComponentClasses = nullptr;

}  // namespace

std::string qrFormatInt64(int64_t value) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude of 2^63
  // does not fit the signed type.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  std::string out;
  const char sep = qrDefaultFormatSettings().ThousandSeparator;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the number of digits left is a multiple of three: 1234567 has 6
    // left at i = 1 and 3 left at i = 4, giving 1,234,567 with a comma. A separator of zero turns
    // grouping off.
    if (i > 0 && (digits.size() - i) % 3 == 0 && sep) out += sep;
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// --- TqrComponent -------------------------------------------------------------

TqrComponent::TqrComponent(TComponent* owner) : TqrComponent_BCB(owner) {
  // The padlock around this list also guards destroyingMark_; see NotifyLinks and
  // HasDestroyingMark.
  links_ = qr::create<TqrListPadlock>(qr::create<TqrSortedList>());
}

TqrComponent::~TqrComponent() {
  // Normally empty: BeforeDestruction made every linked component unlink.
  // When destruction skipped it, take this component out of the others'
  // lists so none keeps a dangling link.  Destructors never raise.
  try {
    // The links are copied out and the list cleared under the padlock, so the other components are
    // visited after it is released.
    std::vector<TqrComponent*> others;
    {
      ListWriteGuard<TqrSortedList> g(*links_);
      for (int32_t i = 0; i < g->Count(); ++i) others.push_back(static_cast<TqrComponent*>(g->Items()[i]));
      g->Clear();
    }
    // One list padlock at a time, as in NotifyLinks.
    for (TqrComponent* c : others)
      if (c != this) c->links_->Remove(this);
  } catch (...) {
  }
  // A separate try block, so links_ is freed even when the unlinking above failed.
  try {
    qrFreeAndNil(links_);
  } catch (...) {
  }
}

void TqrComponent::BeforeDestruction() {
  // Sent here and not in the destructor because the object is still complete: virtual calls made
  // by the receivers still reach the overrides of the derived class.
  NotifyLinks(qrnaDestroying, nullptr, nullptr);
  TqrComponent_BCB::BeforeDestruction();
}

// Zero means success and returns this, so calls can be chained; any other code raises.
TqrComponent* TqrComponent::CheckErrorCode(int32_t errorCode) {
  if (errorCode != 0) RaiseError(errorCode);
  return this;
}

void TqrComponent::ThrowComponentException(int32_t code, std::string_view text, bool withText) const {
  if (withText) throw EqrComponentException(this, text, code);
  throw EqrComponentException(this, code);
}

// All the raising methods below end here, either with a code and no text or with a text and code
// 0. ThrowComponentException is the place where the exception object is made.
void TqrComponent::Raise(int32_t code, std::string_view text, bool withText) const {
  ThrowComponentException(code, text, withText);
  // Only reached when an override returned instead of raising.
  TqrComponent::ThrowComponentException(code, text, withText);
}

void TqrComponent::RaiseError(int32_t errorCode) { Raise(errorCode, {}, false); }
void TqrComponent::RaiseErrorMsg(std::string_view text) { Raise(0, text, true); }
void TqrComponent::RaiseErrorFmt(std::string_view fmt, const FormatArgs& args) { Raise(0, Format(fmt, args), true); }
void TqrComponent::RaiseErrorRes(std::string_view text) { Raise(0, text, true); }
void TqrComponent::RaiseErrorResFmt(std::string_view fmt, const FormatArgs& args) {
  Raise(0, Format(fmt, args), true);
}

void TqrComponent::AddNotifyLink(TqrComponent* component) { links_->Add(component); }

void TqrComponent::RemoveNotifyLink(TqrComponent* component) { links_->Remove(component); }

void TqrComponent::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  switch (action) {
    case qrnaCollectLinked: {
      auto* list = static_cast<TqrIterationList*>(data);
      // The membership test ends the recursion in a graph where every link runs both ways. With A
      // linked to B, A adds itself and notifies B, B adds itself and notifies A, and A finds
      // itself listed and stops. Adding must therefore come before passing the notice on. A
      // component that the list does not accept does not pass the notice on either, so whatever is
      // reachable only through it is left out.
      if (list && list->IndexOf(this) < 0 && list->Accepts(this)) {
        list->Add(this);
        NotifyLinks(qrnaCollectLinked, list, nullptr);
      }
      break;
    }
    // Drops both directions of the link, which also takes this component out of the sender's list
    // while the sender is still going through its copy.
    case qrnaDestroying: UnlinkFrom(sender); break;
    default: break;
  }
}

void TqrComponent::NotifyLinks(uint8_t action, void* data, TqrComponent* except) {
  std::vector<TqrComponent*> receivers;
  {
    ListWriteGuard<TqrSortedList> g(*links_);
    // A second destroying notice in a row ends here, so the links are told once. The mark is set
    // under the same hold of the padlock that copies the receivers.
    if (destroyingMark_ && action == qrnaDestroying) return;
    destroyingMark_ = action == qrnaDestroying;
    receivers.reserve(static_cast<size_t>(g->Count()));
    for (int32_t i = 0; i < g->Count(); ++i) receivers.push_back(static_cast<TqrComponent*>(g->Items()[i]));
  }
  // Receivers are called with no list padlock held: a receiver takes its
  // own list's padlock (to unlink itself or pass the notice on) and then
  // this one's, so holding this one across the call would take two list
  // padlocks in the opposite order of a notice going the other way.  From
  // the last link to the first; one that an earlier receiver unlinked is
  // passed over.
  for (auto it = receivers.rbegin(); it != receivers.rend(); ++it)
    if (*it != except && IsLinkedTo(*it)) (*it)->HandleNotification(this, action, data);
}

void TqrComponent::LinkTo(TqrComponent* component) {
  // A null component, or either side already marked as being destroyed, is ignored without an
  // error. The destroying notice is not repeated, so a partner linked after it went out would not
  // receive it.
  if (!component || HasDestroyingMark() || component->HasDestroyingMark()) return;
  AddNotifyLink(component);
  component->AddNotifyLink(this);
}

void TqrComponent::UnlinkFrom(TqrComponent* component) {
  if (!component) return;
  RemoveNotifyLink(component);
  component->RemoveNotifyLink(this);
}

// NotifyLinks asks this again before each call, because an earlier receiver may have unlinked a
// later one from the copied list.
bool TqrComponent::IsLinkedTo(TqrComponent* component) const {
  ListReadGuard<> g(*links_);
  return g->IndexOf(component) >= 0;
}

size_t TqrComponent::NotifyLinkCount() const { return static_cast<size_t>(links_->GetCount()); }

bool TqrComponent::HasDestroyingMark() const {
  ListReadGuard<> g(*links_);
  return destroyingMark_;
}

// Starts the collecting notice at this component itself, so it is the first candidate for the
// list. The caller receives the list and has to free it.
TqrIterationList* TqrComponent::CollectLinkedComponents(const ClassInfo* listClass) {
  TqrIterationList* list;
  if (!listClass) {
    list = qr::create<TqrIterationList>();
  } else {
    // A list class passed in must descend from TqrIterationList, or the cast below would be
    // invalid, and must have a factory to create it.
    QR_CHECK(listClass->InheritsFrom(TqrIterationList::StaticClass()) && listClass->factory, kComponentModule);
    list = static_cast<TqrIterationList*>(listClass->factory());
  }
  try {
    HandleNotification(nullptr, qrnaCollectLinked, list);
  } catch (...) {
    qrFreeAndNil(list);
    throw;
  }
  return list;
}

const ClassInfo* TqrComponent::FindRelatedClass(std::string_view suffix) const {
  // Walks from the actual class up to the root, so the nearest ancestor with a registered partner
  // wins. For a class named TqrBaseLog and the suffix "Settings", "TqrBaseLogSettings" is tried
  // first, then the same suffix on its parent's name.
  for (const ClassInfo* c = &ClassType(); c; c = c->parent) {
    std::string name(c->Name());
    name += suffix;
    if (const ClassInfo* related = qrGetClass(name)) return related;
  }
  return nullptr;
}

bool TqrComponent::HasSettings() const { return FindRelatedClass("Settings") != nullptr; }

bool TqrComponent::HasStatistics() {
  std::vector<std::string> names;
  GetStatisticsNames(names);
  return !names.empty();
}

void TqrComponent::WriteSettings(TqrWriter& writer) {
  QR_CHECK(!Name().empty(), kComponentModule);
  // The block starts with format version 1 and then the name; ReadSettings expects them in this
  // order and checks both.
  writer.WriteInteger(1);
  writer.WriteString(Name());
}

void TqrComponent::ReadSettings(TqrReader& reader) {
  QR_CHECK(!Name().empty(), kComponentModule);
  if (reader.ReadInteger() != 1) throw EqrComponentException(this, qrErrStreamVersion);
  std::string name = reader.ReadString();
  // Names are identifiers: the group stream finds blocks without regard to
  // case, so the block's own copy is compared the same way.
  QR_CHECK(qrSameText(name, Name()), kComponentModule);
}

std::string TqrComponent::GetVersion() const {
  // The last four decimal digits are the minor part, padded with zeros: an engine version of 20007
  // prints as 2.0007, followed by the release tag.
  return Format("%d.%.4d %s", {qrEngineVersion / 10000, qrEngineVersion % 10000, qrReleaseTag});
}

std::string TqrComponent::GetDisplayName() const {
  if (!displayName_.empty()) return displayName_;
  if (!Name().empty()) return std::string(Name());
  return std::string(ClassName());
}

bool TqrComponent::IsDisplayNameStored() const {
  // A display name equal, without case, to the component name or the class name counts as not
  // stored.
  return !displayName_.empty() && !qrSameText(displayName_, Name()) && !qrSameText(displayName_, ClassName());
}

// --- TqrRegisterableComponent --------------------------------------------------

void TqrRegisterableComponent::RegisterComponentClass(const ClassInfo& cls, void (*raise)(const std::string&)) {
  // The callback is expected to throw. If it returns, qrRegistryAdd still refuses the duplicate
  // with EStringListError.
  if (qrRegistryFind(gComponentClasses, cls.Name()))
    raise(Format("The class \"%s\" is already registered", {cls.Name()}));
  qrRegistryAdd(gComponentClasses, cls.Name(), cls);
}

void TqrRegisterableComponent::UnregisterComponentClass(const ClassInfo& cls) {
  qrRegistryRemoveClass(gComponentClasses, cls);
}

const TqrClassRegistry* TqrRegisterableComponent::ComponentClasses() { return gComponentClasses; }

// --- TqrBaseLog ------------------------------------------------------------------

bool TqrBaseLog::Enabled() const {
  // The flag shares the lock of the notify links, so reads and writes from different threads do
  // not collide.
  ListReadGuard<> g(NotifyLinkLock());
  return enabled_;
}

void TqrBaseLog::SetEnabled(bool value) {
  ListWriteGuard<> g(NotifyLinkLock());
  enabled_ = value;
}

void TqrBaseLog::LogConvertedException(std::string_view category, std::string_view text, int32_t errorCode) {
  LogText(text, errorCode, qrLogLevelError, category, 0, 0, qrLogAllMask);
}

// --- TqrLoggableComponent ---------------------------------------------------------

void TqrLoggableComponent::SetEventLog(TqrBaseLog* log) {
  // Setting the same log again must stop here, since the steps below would first undo the existing
  // link.
  if (log == eventLog_) return;
  if (eventLog_) UnlinkFrom(eventLog_);
  eventLog_ = log;
  if (log) LinkTo(log);
}

void TqrLoggableComponent::LogText(std::string_view text, int32_t errorCode, int32_t level,
                                   std::string_view category, int32_t param1, int32_t param2, uint32_t mask) {
  if (TqrBaseLog* log = ActiveLog()) log->LogText(text, errorCode, level, category, param1, param2, mask);
}

void TqrLoggableComponent::LogTextFmt(std::string_view fmt, const FormatArgs& args, int32_t errorCode,
                                      int32_t level, std::string_view category, int32_t param1, int32_t param2,
                                      uint32_t mask) {
  // The format and its arguments are passed on as they are, so no text is built here when there is
  // no active log.
  if (TqrBaseLog* log = ActiveLog()) log->LogTextFmt(fmt, args, errorCode, level, category, param1, param2, mask);
}

void TqrLoggableComponent::LogEntry(std::string_view text, int32_t errorCode, int32_t level,
                                    std::string_view category, int32_t param1, int32_t param2, uint32_t mask) {
  if (TqrBaseLog* log = ActiveLog()) log->LogEntry(text, errorCode, level, category, param1, param2, mask);
}

void TqrLoggableComponent::LogEntryEx(std::string_view text, int32_t errorCode, int32_t level,
                                      std::string_view category, int32_t param1, int32_t param2, uint32_t mask) {
  if (TqrBaseLog* log = ActiveLog()) log->LogEntryEx(text, errorCode, level, category, param1, param2, mask);
}

void TqrLoggableComponent::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  // The pointer is cleared before the inherited handler unlinks the sender, so no reference to a
  // log being destroyed remains in eventLog_.
  if (action == qrnaDestroying && sender && sender == eventLog_) eventLog_ = nullptr;
  TqrRegisterableComponent::HandleNotification(sender, action, data);
}

// --- TqrIterationList ---------------------------------------------------------------

int TqrIterationList::Compare(void* item1, void* item2) const {
  // Only the same object compares as equal. Components sharing a display name fall back to the
  // inherited order, and the result is forced to -1 or 1, so two different components are not
  // taken for duplicates.
  if (item1 == item2) return 0;
  int c = qrCompareText(static_cast<TqrComponent*>(item1)->GetDisplayName(),
                        static_cast<TqrComponent*>(item2)->GetDisplayName());
  if (c == 0) c = TqrSortedList::Compare(item1, item2);
  return c < 0 ? -1 : 1;
}

void TqrIterationList::WriteSettingsTo(TqrWriter& writer) {
  // Format 2 is a list of entries, each made of the name, the block length in bytes and the block
  // itself.
  writer.WriteInteger(2);
  writer.WriteListBegin();
  for (int32_t i = 0; i < Count(); ++i) {
    TqrComponent* c = Items(i);
    // Unnamed components are left out: WriteSettings requires a name, and the reader finds
    // components by it.
    if (c->Name().empty()) continue;
    writer.WriteString(c->Name());
    // Each block is first written to memory because its length has to precede it in the stream.
    // That length lets a reader step over a component it does not have. The inner writer must be
    // freed before GetSize is called, or data still in its buffer would be missing.
    qrOwned<TqrMemoryStream> block(qr::create<TqrMemoryStream>());
    {
      qrOwned<TqrWriter> w(qr::create<TqrWriter>(block.get()));
      c->WriteSettings(*w);
    }  // flushed when freed
    writer.WriteInteger(block->GetSize());
    writer.Write(block->Memory(), block->GetSize());
  }
  writer.WriteListEnd();
}

void TqrIterationList::ReadSettingsFrom(TqrReader& reader) {
  const int32_t version = reader.ReadInteger();
  if (version == 2) {
    // Name index without case, in the default locale; the first of equal
    // names wins.
    std::vector<std::pair<std::string, TqrComponent*>> index;
    for (int32_t i = 0; i < Count(); ++i) index.emplace_back(std::string(Items(i)->Name()), Items(i));
    // The stable sort keeps equal names in list order, and lower_bound returns the first of them.
    // Both must use the same comparison, or the search would miss entries.
    std::stable_sort(index.begin(), index.end(),
                     [](const auto& a, const auto& b) { return qrCompareText(a.first, b.first) < 0; });
    auto lookup = [&](const std::string& name) -> TqrComponent* {
      auto it = std::lower_bound(index.begin(), index.end(), name,
                                 [](const auto& e, const std::string& n) { return qrCompareText(e.first, n) < 0; });
      return it != index.end() && qrCompareText(it->first, name) == 0 ? it->second : nullptr;
    };
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      std::string name = reader.ReadString();
      int64_t length = reader.ReadInt64();
      // The length comes from the stream, so it is checked for sign and against the bytes left
      // before memory of that size is requested.
      if (length < 0) qrRaiseInvalidPropertyValue();
      if (length > reader.BytesLeft()) qrRaiseStreamReadError();
      TqrComponent* c = name.empty() ? nullptr : lookup(name);
      if (!c) {
        // A block with an empty or unknown name is skipped by its length, so settings load even
        // when some of the components no longer exist.
        reader.SkipBytes(length);
        continue;
      }
      // The component reads from its own copy of the block. Whatever it leaves unread does not
      // shift the outer reader, which already stands at the next entry.
      qrOwned<TqrMemoryStream> block(qr::create<TqrMemoryStream>());
      block->SetSize(length);
      reader.Read(block->Memory(), length);
      qrOwned<TqrReader> r(qr::create<TqrReader>(block.get()));
      c->ReadSettings(*r);
    }
    reader.ReadListEnd();
  } else if (version == 1) {
    // Format 1 holds all names in one string, one per line, followed by the settings blocks in the
    // same order without lengths.
    const std::string names = reader.ReadString();
    size_t pos = 0;
    while (pos < names.size()) {
      // A line ends at CR, LF or the pair CR LF, which counts as one break. For "A\r\nB" the break
      // is found at 1 and the next line starts at 3. The last line needs no break.
      size_t end = names.find_first_of("\r\n", pos);
      std::string line = names.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (end == std::string::npos)
        pos = names.size();
      else
        pos = end + ((names[end] == '\r' && end + 1 < names.size() && names[end + 1] == '\n') ? 2 : 1);
      TqrComponent* c = nullptr;
      for (int32_t i = 0; i < Count() && !c; ++i)
        if (Items(i)->Name() == line) c = Items(i);
      // Without a length the block of an unknown component cannot be skipped, so reading stops
      // with an error, unlike in format 2. Names must also match exactly here, including case.
      if (!c) throw EqrComponentException(static_cast<const TqrComponent*>(nullptr), qrErrStreamVersion);
      c->ReadSettings(reader);
    }
  } else {
    throw EqrComponentException(static_cast<const TqrComponent*>(nullptr), qrErrStreamVersion);
  }
}

}  // namespace qr
