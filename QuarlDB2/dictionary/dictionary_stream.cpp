// The binary form of the dictionary: the frame, the common item header and
// every descriptor body, written for a given peer version and read back.
//
// Reading trusts nothing: counts are checked against the bytes left before
// anything is allocated, class names must be registered in the family the
// section expects, nested tables may nest only so deep, and every version
// number must be one this reader knows (`qrErrStreamVersion` (15498) otherwise).
#include "dictionary/dictionary_stream_support.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/stream_helpers.h"
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace qr {

namespace {

using namespace dictionary_stream;
// The lowest peer version that can be sent an index whose duplicates_ is 1; see
// TqrIndexDescriptor::WriteTo.
constexpr int32_t kDuplicatesModePeer = 20400;
// Nested tables read inside each other: deep enough for any real table,
// shallow enough for the stack.
constexpr int kMaxTableNesting = 64;
// Kept per thread, so dictionaries being read on different threads do not use up each other's
// depth.
thread_local int tTableNesting = 0;

// Holds one level of table nesting for as long as it lives. TqrTablesDescriptor::ReadFrom hands it
// to ReadEntries as a template argument.
class TableNestingScope {
 public:
  explicit TableNestingScope(const TqrDictionaryItem& item) {
    // The check comes before the increment because a constructor that throws gets no destructor
    // call, and the count would stay one too high. The 64th scope finds 63 and enters; a 65th
    // finds 64 and raises.
    if (tTableNesting >= kMaxTableNesting) item.RaiseError(qrErrStreamVersion);
    ++tTableNesting;
  }
  ~TableNestingScope() { --tTableNesting; }
  // A copy would decrement a second time for a single increment.
  TableNestingScope(const TableNestingScope&) = delete;
  TableNestingScope& operator=(const TableNestingScope&) = delete;
};

// A section that must be filled with exactly the class already in place.
template <class Family>
void ReadFixedSection(TqrReader& reader, const char* ident, TqrDictionaryItem& slot, const TqrDictionaryItem& owner) {
  ExpectIdent(reader, ident, owner);
  // The flag says whether an object follows. The slot already exists and is filled in place, so a
  // section without an object is an error here rather than an empty result.
  if (!reader.ReadBoolean()) owner.RaiseError(qrErrStreamVersion);
  const ClassInfo& cls = ReadClass<Family>(reader, ident, owner);
  // The ClassInfo addresses must be equal, so even a registered descendant of the slot's class is
  // refused. Its body could be longer than the one the slot reads, and everything after it would
  // be out of step.
  if (&cls != &slot.ClassType()) owner.RaiseError(qrErrStreamVersion);
  slot.ReadFrom(reader);
}

}  // namespace

// ---- item ------------------------------------------------------------------------

void TqrDictionaryItem::WriteItemHeader(TqrWriter& writer, int32_t peerVersion) const {
  // Version 1 holds the name values alone, version 3 adds the ID and the constraint name. Version
  // 2, with the ID but no constraint name, is still read though not written here.
  const int32_t version = peerVersion < kLegacyPeer ? 1 : 3;
  writer.WriteInteger(version);
  writer.WriteListBegin();
  for (const std::string& s : nameValues_) writer.WriteString(s);
  writer.WriteListEnd();
  if (version == 3) {
    // The unsigned ID travels as a signed integer and is cast back on reading: 4000000000 is
    // written as -294967296 and comes back as 4000000000.
    writer.WriteInteger(static_cast<int32_t>(id_));
    writer.WriteString(constraintName_);
  }
}

void TqrDictionaryItem::ReadItemHeader(TqrReader& reader) {
  const int32_t version = reader.ReadInteger();
  if (version < 1 || version > 3) throw EqrDictionaryItemException(qrErrStreamVersion);
  reader.ReadListBegin();
  // Cleared first, so reading into an item that already has values replaces them instead of
  // appending.
  nameValues_.clear();
  while (!reader.EndOfList()) nameValues_.push_back(reader.ReadString());
  reader.ReadListEnd();
  if (version >= 2) {
    const int32_t id = reader.ReadInteger();
    // The ID is taken off the stream in any case to keep the position right, but stored only
    // outside an Assign. That way a copy keeps its own ID.
    if (AssignDepth() == 0) id_ = static_cast<uint32_t>(id);
  }
  if (version == 3) SetUniqueName(reader.ReadString());
}

void TqrDictionaryItem::WriteTo(TqrWriter& writer, int32_t peerVersion) const { WriteItemHeader(writer, peerVersion); }

void TqrDictionaryItem::ReadFrom(TqrReader& reader) { ReadItemHeader(reader); }

// Copies by writing the source to memory in this program's own version and reading it back, so a
// descriptor with a matching WriteTo and ReadFrom needs no copy code of its own. A member missing
// from the stream form is not copied.
void TqrDictionaryItem::Assign(const TqrDictionaryItem& source) {
  // The classes must be identical, not merely related, because ReadFrom expects exactly the body
  // that the source's WriteTo produces.
  if (&source.ClassType() != &ClassType())
    throw EConvertError(Format("Cannot assign a %s to a %s", {source.ClassName(), ClassName()}));
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> writer(create<TqrWriter>(stream.get()));
    source.WriteTo(*writer, qrDictionaryOwnVersion);
    // The writer buffers, so without the flush the end of the body could be missing from the
    // stream when it is read below.
    writer->FlushBuffer();
  }
  stream->SetPosition(0);
  qrOwned<TqrReader> reader(create<TqrReader>(stream.get()));
  // Has to be open before ReadFrom: ReadItemHeader looks at the assign depth to decide whether the
  // ID in the stream is stored. Items read inside this one are covered as well.
  TqrAssignDepthScope depth;
  ReadFrom(*reader);
}

// ---- localized item ----------------------------------------------------------------

void TqrLocalizedDictionaryItem::WriteLocale(TqrWriter& writer, int32_t peerVersion) const {
  // Raises even when there is no own locale. Callers that also serve older peers must branch
  // before calling, as TqrFieldDescriptor::WriteTo does by its body version.
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  WriteOptional(writer, ownLocale_.get(), peerVersion);
}

void TqrLocalizedDictionaryItem::ReadLocale(TqrReader& reader) {
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // A false flag leaves any locale already present in place; TqrBaseTableDescriptor::ReadFrom
  // removes the old one beforehand for this reason.
  if (!reader.ReadBoolean()) return;
  const ClassInfo& cls = ReadClass<TqrLocaleDescriptor>(reader, "LocaleDescriptor", *this);
  CreateLocaleDescriptor(&cls)->ReadFrom(reader);
}

// ---- locale --------------------------------------------------------------------------

void TqrLocaleDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(static_cast<int32_t>(locale_));
  // The options are written without a count, so the size of options_ is part of the format, and
  // changing it calls for a new body version.
  for (bool option : options_) writer.WriteBoolean(option);
  writer.WriteInteger(overrideCodePage_);
}

void TqrLocaleDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  locale_ = static_cast<uint32_t>(reader.ReadInteger());
  for (bool& option : options_) option = reader.ReadBoolean();
  const int32_t codePage = reader.ReadInteger();
  // Checked before the cast to 16 bits, which would otherwise turn 65537 into code page 1 without
  // an error.
  if (codePage < 0 || codePage > 0xFFFF) RaiseError(qrErrStreamVersion);
  overrideCodePage_ = static_cast<uint16_t>(codePage);
}

// ---- keys ------------------------------------------------------------------------------

void TqrBaseKeyDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) {
    // The old body has no place for a filter. Raising keeps the peer from receiving a key that
    // silently covers other records than this one does.
    if (keyFilter_) RaiseError(qrErrIncompatibleVersion);
    return;
  }
  // The identifier marks the filter block. ReadFrom looks for it to tell this form from the old
  // one, where the derived key's own data follows the header directly.
  writer.WriteIdent("BKD");
  writer.WriteInteger(1);
  writer.WriteBoolean(keyFilter_ != nullptr);
  if (!keyFilter_) return;
  // The filter is saved to memory first because its size has to be written ahead of its bytes.
  qrOwned<TqrMemoryStream> filter(create<TqrMemoryStream>());
  // Save reports failure through a nonzero code, which is raised here as this key's error.
  if (const int32_t code = keyFilter_->Save(*filter)) RaiseError(code);
  writer.WriteInteger(static_cast<int32_t>(filter->GetSize()));
  writer.Write(filter->Memory(), filter->GetSize());
}

void TqrBaseKeyDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  // Dropped before the early returns below, so a stream without a filter leaves the key without
  // one.
  keyFilter_.reset();
  // NextValue only peeks, so in the old form the value stays in the reader for the derived class,
  // such as the integer version that TqrRefKeyDescriptor and TqrCompKeyDescriptor read next.
  if (reader.NextValue() != vaIdent) return;  // a legacy body without filter
  // Another identifier here is damaged input, not a programming error.
  ExpectIdent(reader, "BKD", *this);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  if (!reader.ReadBoolean()) return;
  const int32_t size = reader.ReadInteger();
  // The size is compared with the bytes left before the vector is allocated, so a damaged size
  // cannot ask for a huge block. A negative one would become enormous in the cast to size_t.
  if (size < 0 || size > qrReaderBytesLeft(reader)) RaiseError(qrErrStreamVersion);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) reader.Read(bytes.data(), size);
  TqrStaticMemoryStream filter(bytes.data(), size);
  TqrBaseFilterDescriptor* descriptor = nullptr;
  // The result comes back through the reference argument and errors through the return code. On
  // success keyFilter_ takes ownership of the descriptor.
  if (const int32_t code = TqrBaseFilterDescriptor::CreateFromStream(filter, descriptor)) RaiseError(code);
  keyFilter_.reset(descriptor);
}

void TqrRefKeyDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseKeyDescriptor::WriteTo(writer, peerVersion);
  // Each class level adds its own version number behind the body of its base, even when it has
  // nothing else to store. A level can then grow later without changing the numbers of the levels
  // around it.
  writer.WriteInteger(1);
}

void TqrRefKeyDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseKeyDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

void TqrCompKeyDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseKeyDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetKeyFieldCount());
  // The class name and field number stand ahead of the body because ReadFrom needs both to create
  // the key field before it can read into it.
  for (TqrKeyFieldDescriptor* kf : keyFields_) {
    writer.WriteString(kf->ClassName());
    writer.WriteInteger(kf->GetFieldNumber());
    kf->WriteTo(writer, peerVersion);
  }
}

void TqrCompKeyDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseKeyDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // The count is read and checked before the old key fields are freed, so a bad count raises while
  // they are still in place.
  const int32_t count = ReadCount(reader, *this);
  FreeKeyFields();
  for (int32_t i = 0; i < count; ++i) {
    const ClassInfo& cls = ReadClass<TqrKeyFieldDescriptor>(reader, "KeyFieldDescriptor", *this);
    const int32_t fieldNumber = reader.ReadInteger();
    // Key fields are added in stream order, which keeps the order of the parts of the composite
    // key.
    AddKeyField(fieldNumber, &cls)->ReadFrom(reader);
  }
}

void TqrNoNullCompKeyDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrCompKeyDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(1);
}

void TqrNoNullCompKeyDescriptor::ReadFrom(TqrReader& reader) {
  TqrCompKeyDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
}

void TqrKeyFieldDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  const int32_t version = peerVersion < kLegacyPeer ? 1 : 2;
  if (version == 1) {
    // Version 1 of this body has no locale. TqrExtTextKeyFieldDescriptor is let through because it
    // writes the locale itself, in its own part of the old form.
    if (GetOwnLocaleDescriptor() && !Is<TqrExtTextKeyFieldDescriptor>()) RaiseError(qrErrIncompatibleVersion);
    if (overrideBytes_ > 0 || overrideChars_ > 0) RaiseError(qrErrIncompatibleVersion);
  }
  writer.WriteInteger(version);
  writer.WriteString(description_);
  writer.WriteString(keyFieldEngine_);
  writer.WriteBoolean(ascending_);
  if (version < 2) return;
  WriteLocale(writer, peerVersion);
  writer.WriteInteger(overrideBytes_);
  writer.WriteInteger(overrideChars_);
  // Written as a name, so the stream does not depend on the numeric values of the enumeration.
  writer.WriteString(qrNullBehaviourName(nullBehaviour_));
}

void TqrKeyFieldDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  description_ = reader.ReadString();
  keyFieldEngine_ = reader.ReadString();
  ascending_ = reader.ReadBoolean();
  if (version < 2) return;
  ReadLocale(reader);
  const int32_t bytes = reader.ReadInteger();
  const int32_t chars = reader.ReadInteger();
  TqrNullBehaviour behaviour;
  // The two lengths and the behaviour are read into locals first. An unknown behaviour name
  // therefore raises before any of the three members has changed.
  if (!qrNullBehaviourFromName(reader.ReadString(), behaviour)) RaiseError(qrErrStreamVersion);
  // The lengths set below are overrides that can alter the key, so what the owner has worked out
  // about its length no longer holds.
  InvalidateOwnerKeyLength();
  overrideBytes_ = bytes;
  overrideChars_ = chars;
  nullBehaviour_ = behaviour;
}

void TqrTextKeyFieldDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrKeyFieldDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(1);
  writer.WriteBoolean(ignoreCase_);
}

void TqrTextKeyFieldDescriptor::ReadFrom(TqrReader& reader) {
  TqrKeyFieldDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  ignoreCase_ = reader.ReadBoolean();
}

void TqrExtTextKeyFieldDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrTextKeyFieldDescriptor::WriteTo(writer, peerVersion);
  if (peerVersion >= kLegacyPeer) {
    writer.WriteInteger(2);
    // The same locale was already written by TqrKeyFieldDescriptor::WriteTo in its version 2 body,
    // so newer streams carry it twice. ReadFrom consumes both copies; leaving one out on either
    // side would put the reader out of step.
    WriteLocale(writer, peerVersion);
    return;
  }
  const TqrLocaleDescriptor* locale = GetOwnLocaleDescriptor();
  // The old form has only a locale number and five options, so an override code page cannot be
  // expressed.
  if (locale && locale->GetOverrideCodePage() != 0) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  // Without a locale the old form still takes up six values: the number 0 and five times false.
  // The reader counts on all of them being there.
  writer.WriteInteger(locale ? static_cast<int32_t>(locale->GetLocale()) : 0);
  for (int i = 0; i < 5; ++i) writer.WriteBoolean(locale ? locale->GetOption(i) : false);
}

void TqrExtTextKeyFieldDescriptor::ReadFrom(TqrReader& reader) {
  TqrTextKeyFieldDescriptor::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  if (version == 2) {
    ReadLocale(reader);
    return;
  }
  // The old form describes the locale completely, so an earlier one must not survive when the
  // number turns out to be 0.
  RemoveLocaleDescriptor();
  const uint32_t lcid = static_cast<uint32_t>(reader.ReadInteger());
  bool options[5];
  // The options are read before the number is tested because they are in the stream even when it
  // is 0. Returning earlier would leave five booleans for the next reader to trip over.
  for (bool& option : options) option = reader.ReadBoolean();
  if (lcid == 0) return;
  TqrLocaleDescriptor* locale = CreateLocaleDescriptor();
  locale->SetLocale(lcid);
  for (int i = 0; i < 5; ++i) locale->SetOption(i, options[i]);
}

// ---- indices -------------------------------------------------------------------------

void TqrIndexDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  // The version follows from the content, not from the peer. Modes 0 and 2 fit the boolean of
  // version 1 and stay readable for older peers; only mode 1 needs version 2. Mode 2 is written as
  // version 1 with true and read back as 2, while mode 1 is written as version 2 with the integer
  // 1.
  const int32_t version = duplicates_ == 1 ? 2 : 1;
  if (version == 2 && peerVersion < kDuplicatesModePeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(version);
  writer.WriteString(indexEngine_);
  writer.WriteString(description_);
  if (version == 1)
    writer.WriteBoolean(duplicates_ == 2);
  else
    writer.WriteInteger(duplicates_);
  // The key's class name is not part of this body. Whoever writes the index puts it in front, as
  // WriteIndexEntries and WriteToWriter do, because the reader has to create the key before it
  // gets here.
  key_->WriteTo(writer, peerVersion);
}

void TqrIndexDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  indexEngine_ = reader.ReadString();
  description_ = reader.ReadString();
  if (version == 1) {
    duplicates_ = reader.ReadBoolean() ? 2 : 0;
  } else {
    const int32_t mode = reader.ReadInteger();
    // Tested before the cast to eight bits, which would turn 257 into the valid mode 1.
    if (mode < 0 || mode > 2) RaiseError(qrErrStreamVersion);
    duplicates_ = static_cast<uint8_t>(mode);
  }
  // Reads into the key that was created together with the index, so its class must be the one that
  // was written.
  key_->ReadFrom(reader);
}

// The form of a single index outside any list. Unlike an entry of WriteIndexEntries it carries the
// index number, which a list gives by position, and it is written in this program's own version
// only. CreateFromReader reads it back.
void TqrIndexDescriptor::WriteToWriter(TqrWriter& writer) const {
  writer.WriteString(ClassName());
  writer.WriteString(key_->ClassName());
  writer.WriteInteger(number_);
  writer.WriteString(name_);
  writer.WriteInteger(fileNumber_);
  WriteTo(writer, qrDictionaryOwnVersion);
}

// Returns a new index that the caller owns. Unknown index or key classes raise before anything is
// created.
TqrIndexDescriptor* TqrIndexDescriptor::CreateFromReader(TqrReader& reader) {
  std::string className = reader.ReadString();
  const ClassInfo* cls = FindDescriptorClass<TqrIndexDescriptor>(className);
  if (!cls) throw EqrIndexDescriptorException(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {"IndexDescriptor", qrPrintableName(className)});
  std::string keyClassName = reader.ReadString();
  const ClassInfo* keyCls = FindDescriptorClass<TqrBaseKeyDescriptor>(keyClassName);
  if (!keyCls)
    throw EqrIndexDescriptorException(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {"KeyDescriptor", qrPrintableName(keyClassName)});
  const int32_t number = reader.ReadInteger();
  const std::string name = reader.ReadString();
  const int32_t fileNumber = reader.ReadInteger();
  // Held by an owner until the body has been read, so an error in ReadFrom frees the half-filled
  // index. It is released to the caller only at the end.
  qrOwned<TqrIndexDescriptor> index = qrInstantiate<TqrIndexDescriptor>(*cls);
  // Gives the index its key from keyCls, which ReadFrom needs because it reads the key body into
  // an existing key.
  index->CreateStandalone(number, keyCls, fileNumber, name);
  index->ReadFrom(reader);
  return index.release();
}

void TqrBaseIndicesDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  writer.WriteString(indicesEngine_);
  writer.WriteInteger(Count());
  WriteIndexEntries(writer, peerVersion);
}

void TqrBaseIndicesDescriptor::WriteIndexEntries(TqrWriter& writer, int32_t peerVersion) const {
  for (TqrIndexDescriptor* idx : indices_) {
    writer.WriteString(idx->ClassName());
    writer.WriteString(idx->GetKeyDescriptor()->ClassName());
    writer.WriteString(idx->GetName());
    writer.WriteInteger(idx->GetFileNumber());
    idx->WriteTo(writer, peerVersion);
  }
}

void TqrBaseIndicesDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  indicesEngine_ = reader.ReadString();
  // The count is an argument, so it is read and checked before ReadIndexEntries starts and frees
  // the old indices.
  ReadIndexEntries(reader, ReadCount(reader, *this));
}

// Replaces all indices with count entries from the stream. The caller has to have checked count
// against the bytes left, as ReadCount does.
void TqrBaseIndicesDescriptor::ReadIndexEntries(TqrReader& reader, int32_t count) {
  FreeIndices();
  for (int32_t i = 0; i < count; ++i) {
    const ClassInfo& cls = ReadClass<TqrIndexDescriptor>(reader, "IndexDescriptor", *this);
    // Both classes are looked up before the index is made, each in its own family, because the
    // constructor needs the key class too.
    const ClassInfo& keyCls = ReadClass<TqrBaseKeyDescriptor>(reader, "KeyDescriptor", *this);
    const std::string name = reader.ReadString();
    const int32_t fileNumber = reader.ReadInteger();
    TqrIndexDescriptor* idx = indices_.Add(
        qrMakeItemOfClass<TqrIndexDescriptor>(cls, static_cast<TqrObject*>(this), &keyCls, fileNumber, name));
    // The number is not in the entry; it is the position, counted from 0. The order of the entries
    // is therefore part of the format.
    idx->SetNumber(i);
    idx->ReadFrom(reader);
  }
}

void TqrMainIndicesDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseIndicesDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(defaultIndex_);
}

void TqrMainIndicesDescriptor::ReadFrom(TqrReader& reader) {
  // Reset before the base class frees the indices, so the old number cannot refer to one of them.
  // If reading fails, it stays at -1.
  defaultIndex_ = -1;
  TqrBaseIndicesDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // Set last, when the indices it counts into are in place.
  SetDefaultIndex(reader.ReadInteger());
}

TqrIndexDescriptor* TqrMainIndicesDescriptor::AddIndexCopy(const TqrIndexDescriptor& source) {
  CheckModifiable();
  // The new index gets the same index class and key class as the source. Assign insists on the
  // former, and the latter matters because the source's key body is read into the key created
  // here.
  TqrIndexDescriptor* index =
      AddIndex(source.GetName(), source.GetFileNumber(), &source.ClassType(), &source.GetKeyDescriptor()->ClassType(),
               source.GetDescription(), source.GetDuplicates());
  try {
    // The copy keeps its own ID (and its key fields theirs); the source is
    // not touched.
    index->Assign(source);
  } catch (...) {
    // A failed copy is taken out again, so the caller sees the error and no half-filled index in
    // the list.
    RemoveIndex(index->GetNumber());
    throw;
  }
  return index;
}

// ---- storage -----------------------------------------------------------------------------

void TqrFileDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  // This body is the same for every peer version; only the item header in front of it differs.
  writer.WriteInteger(1);
  writer.WriteString(description_);
  writer.WriteInteger(GetBlockSizeBytes());
  writer.WriteInteger(initialSize_);
  writer.WriteInteger(growSize_);
}

void TqrFileDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  description_ = reader.ReadString();
  // The block size crosses the stream in bytes, through the accessors on both sides, whatever unit
  // the member is held in.
  SetBlockSizeBytes(reader.ReadInteger());
  initialSize_ = reader.ReadInteger();
  growSize_ = reader.ReadInteger();
}

void TqrFilesDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(Count());
  files_.WriteEntries(writer, peerVersion);
}

void TqrFilesDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  files_.ReadEntries(reader, ReadCount(reader, *this), *this, "FileDescriptor",
                     [this](const ClassInfo& cls, std::string extension, int32_t i) {
                       // The data file has no extension, whatever a stream says.
                       if (i == 0) extension.clear();
                       qrOwned<TqrFileDescriptor> f =
                           qrMakeItemOfClass<TqrFileDescriptor>(cls, static_cast<TqrObject*>(this), extension);
                       // The file number is the position in the list and is not stored. Records
                       // and indices refer to files by number, so reordering the entries would
                       // send them to other files.
                       f->number_ = i;
                       return f;
                     });
}

// Kept apart from the header so that TqrBaseRecordDescriptor::WriteTo can put its check between
// the two and still share the layout.
void TqrFileEngineDescriptor::WriteEngineBody(TqrWriter& writer, int32_t peerVersion) const {
  const int32_t version = peerVersion < kLegacyPeer ? 1 : 2;
  writer.WriteInteger(version);
  writer.WriteString(slot_.engine);
  if (version == 2) writer.WriteInteger(slot_.fileNumber);
}

void TqrFileEngineDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  WriteEngineBody(writer, peerVersion);
}

void TqrFileEngineDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  slot_.engine = reader.ReadString();
  if (version == 2) slot_.fileNumber = reader.ReadInteger();
}

void TqrBaseRecordDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  // The old body has no file number: its reader would look in file 0.
  if (peerVersion < kLegacyPeer && slot_.fileNumber != 0) RaiseError(qrErrIncompatibleVersion);
  WriteEngineBody(writer, peerVersion);
}

// Reads the optional heap for the record and blob descriptors. The version decides what a false
// flag means: in version 1 the heap is created with its defaults, in later versions there is none.
// A body with version 1 and false thus ends up with a heap, one with version 2 and false without.
template <class Base>
void TqrHeapOwningDescriptor<Base>::ReadHeap(TqrReader& reader, int32_t version) {
  heap_.reset();
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseHeapDescriptor>(reader, "HeapDescriptor", *this);
    CreateHeapDescriptor(&cls)->ReadFrom(reader);
  } else if (version == 1) {
    CreateHeapDescriptor();
  }
}

void TqrHeapRecordDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseRecordDescriptor::WriteTo(writer, peerVersion);
  // Version 2 is accepted by ReadFrom but not written here; it has the heap part without the
  // compression part.
  const int32_t version = peerVersion < kLegacyPeer ? 1 : 3;
  // An old peer has no way to learn that records are compressed, so the descriptor is refused
  // instead of being written without that fact.
  if (version == 1 && compression_) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(version);
  WriteOptional(writer, GetHeapDescriptor(), peerVersion);
  if (version == 3) WriteOptional(writer, compression_.get(), peerVersion);
}

void TqrHeapRecordDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseRecordDescriptor::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 3, *this);
  // Cleared up front, since versions 1 and 2 say nothing about compression and version 3 may say
  // there is none.
  compression_.reset();
  ReadHeap(reader, version);
  if (version == 3 && reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseRecordCompressionDescriptor>(reader, "RecordCompressionDescriptor", *this);
    CreateRecordCompressionDescriptor(&cls)->ReadFrom(reader);
  }
}

void TqrHeapBlobDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseBlobDescriptor::WriteTo(writer, peerVersion);
  // Both versions have the same layout. The number matters to ReadHeap, which treats a missing
  // heap differently for version 1.
  writer.WriteInteger(peerVersion < kLegacyPeer ? 1 : 2);
  WriteOptional(writer, GetHeapDescriptor(), peerVersion);
}

void TqrHeapBlobDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseBlobDescriptor::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  if (version < 1 || version > 2) throw EqrBaseHeapDescriptorException(qrErrStreamVersion);
  ReadHeap(reader, version);
}

void TqrBaseHeapDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  writer.WriteInteger(peerVersion < kLegacyPeer ? 1 : 2);
  writer.WriteString(engine_);
  WriteOptional(writer, blockHeap_.get(), peerVersion);
}

void TqrBaseHeapDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  engine_ = reader.ReadString();
  blockHeap_.reset();
  // Follows the same rule as ReadHeap: a missing block heap is created with its defaults for
  // version 1 and stays absent for version 2.
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseBlockHeapDescriptor>(reader, "BlockHeapDescriptor", *this);
    CreateBlockHeapDescriptor(&cls)->ReadFrom(reader);
  } else if (version == 1) {
    CreateBlockHeapDescriptor();
  }
}

void TqrBaseAutoIncDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  writer.WriteInteger(1);
  writer.WriteString(slot_.engine);
  // The file number belongs to version 1 here, whereas TqrFileEngineDescriptor has it only from
  // version 2 on. The two bodies hold the same slot but cannot be read by each other's code.
  writer.WriteInteger(slot_.fileNumber);
}

void TqrBaseAutoIncDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  slot_.engine = reader.ReadString();
  slot_.fileNumber = reader.ReadInteger();
}

void TqrAdvAutoIncDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseAutoIncDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(2);
  writer.WriteInteger(startValue_);
  writer.WriteInteger(increment_);
}

void TqrAdvAutoIncDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseAutoIncDescriptor::ReadFrom(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  // The meaning of this value depends on the version. With 10 here and an increment of 5, version
  // 1 gives a start value of 15 and version 2 gives 10. The addition below is done unsigned
  // because signed overflow is undefined in C++; 2147483647 plus 1 becomes -2147483648.
  const int32_t first = reader.ReadInteger();
  increment_ = reader.ReadInteger();
  // Version 1 stored the last value handed out; the sum wraps as the
  // 32-bit counter does.
  startValue_ = version == 1 ? static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(increment_))
                             : first;
}

void TqrEngineNameDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  writer.WriteInteger(1);
  writer.WriteString(engine_);
}

void TqrEngineNameDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  engine_ = reader.ReadString();
}

// ---- fields --------------------------------------------------------------------------------

void TqrFieldDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  const int32_t version = peerVersion < kLegacyPeer ? 1 : 3;
  // Version 1 can hold neither a locale nor validations, so a field that has one of them cannot be
  // sent to an old peer.
  if (version == 1 && (GetOwnLocaleDescriptor() || validations_)) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(version);
  writer.WriteInteger(fdOffset);
  writer.WriteInteger(fdLength);
  WriteOptional(writer, defaultValue_.get(), peerVersion);
  writer.WriteBoolean(hidden_);
  if (version >= 2) WriteLocale(writer, peerVersion);
  if (version == 3) WriteOptional(writer, validations_.get(), peerVersion);
}

void TqrFieldDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  const int32_t version = reader.ReadInteger();
  if (version < 1 || version > 3) throw EqrFieldDescriptorException(qrErrStreamVersion);
  fdOffset = reader.ReadInteger();
  fdLength = reader.ReadInteger();
  // Both optional parts are dropped before their flags are read, so a false flag or an older
  // version leaves them absent.
  defaultValue_.reset();
  validations_.reset();
  if (reader.ReadBoolean()) {
    const ClassInfo& cls =
        ReadClass<TqrBaseDefaultValueDescriptor>(reader, "DefaultValueDescriptor", *this);
    CreateDefaultValueDescriptor(cls)->ReadFrom(reader);
  }
  hidden_ = reader.ReadBoolean();
  // The locale came with version 2 and the validations with version 3, so a version 2 body ends
  // after the locale.
  if (version >= 2) ReadLocale(reader);
  if (version == 3 && reader.ReadBoolean()) {
    const ClassInfo& cls =
        ReadClass<TqrFieldValidationsDescriptor>(reader, "ValidationsDescriptor", *this);
    CreateValidationsDescriptor(cls)->ReadFrom(reader);
  }
}

// Writes what the field's constructor needs, followed by the field's own body. ReadFieldEntries
// takes the values back in the same order. The type goes out by name, which keeps the stream
// independent of the order of the enumeration.
void TqrFieldsDescriptor::WriteFieldEntry(TqrWriter& writer, const TqrFieldDescriptor& f, int32_t peerVersion) {
  writer.WriteString(f.ClassName());
  writer.WriteString(f.GetName());
  writer.WriteString(f.GetDescription());
  writer.WriteString(qrFieldTypeEnumName(f.FieldType()));
  writer.WriteInteger(f.fdUnits);
  writer.WriteInteger(f.fdDecPl);
  writer.WriteBoolean(f.fdRequired);
  f.WriteTo(writer, peerVersion);
}

void TqrFieldsDescriptor::ReadFieldEntries(TqrReader& reader, int32_t count) {
  FreeFields();
  for (int32_t i = 0; i < count; ++i) {
    const ClassInfo& cls = ReadClass<TqrFieldDescriptor>(reader, "FieldDescriptor", *this);
    const std::string name = reader.ReadString();
    const std::string description = reader.ReadString();
    const std::optional<TqrFieldType> type = qrFieldTypeFromEnumName(reader.ReadString());
    // An unknown type name gives an empty optional, which must be caught before it is dereferenced
    // below.
    if (!type) RaiseError(qrErrStreamVersion);
    const int32_t units = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const bool required = reader.ReadBoolean();
    AppendReadField(qrMakeItemOfClass<TqrFieldDescriptor>(cls, static_cast<TqrObject*>(this), name, description,
                                                          *type, units, decimals, required))
        ->ReadFrom(reader);
  }
}

void TqrFieldsDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(2);
  writer.WriteInteger(Count());
  for (TqrFieldDescriptor* f : fields_) WriteFieldEntry(writer, *f, peerVersion);
  writer.WriteInteger(logicalLength_);
  writer.WriteInteger(dataLength_);
  WriteOptional(writer, validations_.get(), peerVersion);
}

void TqrFieldsDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  const int32_t version = reader.ReadInteger();
  ExpectVersion(version, 1, 2, *this);
  const int32_t count = ReadCount(reader, *this);
  // The old validations go before ReadFieldEntries frees the fields they were made for. A version
  // 1 body has none to replace them.
  validations_.reset();
  ReadFieldEntries(reader, count);
  const int32_t logical = reader.ReadInteger();
  const int32_t data = reader.ReadInteger();
  // The lengths are taken from the stream as they are, not worked out from the fields just read.
  SetStoredLengths(logical, data);
  if (version >= 2 && reader.ReadBoolean()) {
    const ClassInfo& cls =
        ReadClass<TqrFieldsValidationsDescriptor>(reader, "ValidationsDescriptor", *this);
    CreateValidationsDescriptor(cls)->ReadFrom(reader);
  }
}

// ---- tables ------------------------------------------------------------------------------------

void TqrTablesDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(Count());
  tables_.WriteEntries(writer, peerVersion);
}

void TqrTablesDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // Nested tables bring a tables section of their own, so this method is entered again from within
  // itself. The scope type given here puts a limit on that recursion, which the stream would
  // otherwise control.
  tables_.ReadEntries<TableNestingScope>(reader, ReadCount(reader, *this), *this, "TableDescriptor",
                                         [this](const ClassInfo& cls, std::string name, int32_t) {
                                           return qrMakeItemOfClass<TqrNestedTableDescriptor>(
                                               cls, static_cast<TqrObject*>(this), name);
                                         });
}

void TqrCustomDescsDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(Count());
  WriteCustomEntries(writer, peerVersion);
}

void TqrCustomDescsDescriptor::WriteCustomEntries(TqrWriter& writer, int32_t peerVersion) const {
  customs_.WriteEntries(writer, peerVersion);
}

void TqrCustomDescsDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  ReadCustomEntries(reader, ReadCount(reader, *this));
}

// As with the index entries, count must have been checked by the caller before it gets here.
void TqrCustomDescsDescriptor::ReadCustomEntries(TqrReader& reader, int32_t count) {
  customs_.ReadEntries(reader, count, *this, "CustomDescriptor",
                       [this](const ClassInfo& cls, std::string name, int32_t) {
                         return qrMakeItemOfClass<TqrBaseCustomDescriptor>(cls, static_cast<TqrObject*>(this), name);
                       });
}

void TqrBaseTableDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(1);
  // The locale section has its own shape: after the identifier comes a version number, and only
  // then the flag and the class that the other sections start with.
  writer.WriteIdent("LocaleDescriptor");
  WriteLocale(writer, peerVersion);
  // The sections have a fixed order, and ReadFrom expects each identifier in exactly that place.
  // An absent part still writes its identifier and a false flag.
  WriteSection(writer, "RecordDescriptor", record_.get(), peerVersion);
  WriteSection(writer, "BlobDescriptor", blob_.get(), peerVersion);
  WriteSection(writer, "FieldsDescriptor", fields_.get(), peerVersion);
  WriteSection(writer, "IndicesDescriptor", indices_.get(), peerVersion);
  WriteSection(writer, "AutoIncDescriptor", autoInc_.get(), peerVersion);
  WriteSection(writer, "CustomDescsDescriptor", customs_.get(), peerVersion);
  WriteSection(writer, "TablesDescriptor", tables_.get(), peerVersion);
}

void TqrBaseTableDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  if (reader.ReadInteger() != 1) throw EqrBaseTableDescriptorException(qrErrStreamVersion);
  // ReadLocale keeps an existing locale when the flag is false, so the old one has to be removed
  // here.
  RemoveLocaleDescriptor();
  ExpectIdent(reader, "LocaleDescriptor", *this);
  ReadLocale(reader);

  // Removed before the flag is read, so a section marked as absent leaves the table without a
  // record descriptor. The blob, index and auto-increment sections below work the same way.
  RemoveRecordDescriptor();
  ExpectIdent(reader, "RecordDescriptor", *this);
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseRecordDescriptor>(reader, "RecordDescriptor", *this);
    CreateRecordDescriptor(&cls)->ReadFrom(reader);
  }

  RemoveBlobDescriptor();
  ExpectIdent(reader, "BlobDescriptor", *this);
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseBlobDescriptor>(reader, "BlobDescriptor", *this);
    CreateBlobDescriptor(&cls)->ReadFrom(reader);
  }

  // The fields are a fixed part of the table and are filled in place. They come before the
  // indices, whose key fields refer to them by number.
  ReadFixedSection<TqrFieldsDescriptor>(reader, "FieldsDescriptor", *fields_, *this);

  RemoveIndicesDescriptor();
  ExpectIdent(reader, "IndicesDescriptor", *this);
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrMainIndicesDescriptor>(reader, "IndicesDescriptor", *this);
    CreateIndicesDescriptor(&cls)->ReadFrom(reader);
  }

  RemoveAutoIncDescriptor();
  ExpectIdent(reader, "AutoIncDescriptor", *this);
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseAutoIncDescriptor>(reader, "AutoIncDescriptor", *this);
    CreateAutoIncDescriptor(&cls)->ReadFrom(reader);
  }

  // These two are also always present, so a false flag or another class raises instead of leaving
  // the table without them.
  ReadFixedSection<TqrCustomDescsDescriptor>(reader, "CustomDescsDescriptor", *customs_, *this);
  ReadFixedSection<TqrTablesDescriptor>(reader, "TablesDescriptor", *tables_, *this);
}

// ---- the dictionary ----------------------------------------------------------------------------

void TqrDataDictionary::WriteToWriter(TqrWriter& writer, int32_t peerVersion) const {
  // An old peer gets at most version 2: a dictionary of version 3 is written as 2 for it, one of
  // version 1 stays 1. A newer peer gets version_ unchanged, so a dictionary of version 2 uses the
  // legacy body even there.
  const int32_t streamVersion = peerVersion < kLegacyPeer && version_ > 1 ? 2 : version_;
  writer.WriteIdent("QuarlDB");
  writer.WriteInteger(streamVersion);
  // Four raw bytes without a length, so headerSignature_ must hold at least four characters.
  writer.Write(headerSignature_.data(), 4);
  writer.WriteString(encryptionEngine_);
  if (streamVersion == 3) {
    WriteSection(writer, "StreamDescriptor", stream_.get(), peerVersion);
    WriteSection(writer, "FilesDescriptor", files_.get(), peerVersion);
    WriteTo(writer, peerVersion);
    writer.WriteIdent("CurrentID");
    writer.WriteInteger(static_cast<int32_t>(currentId_));
  } else {
    WriteLegacyBody(writer, peerVersion, streamVersion);
  }
  // The closing identifier lets the reader notice a body that ended in the wrong place.
  writer.WriteIdent("QuarlDB");
}

void TqrDataDictionary::SaveToStream(TStream& stream, int32_t peerVersion) const {
  qrOwned<TqrWriter> writer(create<TqrWriter>(&stream));
  WriteToWriter(*writer, peerVersion);
  // Flushed here so that the stream is complete when the method returns, and so that a write error
  // is raised to the caller.
  writer->FlushBuffer();
}

// Fills this dictionary in place, section by section, and does not undo anything on an error.
// LoadFromStream wraps it and clears what a failed read leaves behind.
void TqrDataDictionary::ReadFromReader(TqrReader& reader) {
  CheckModifiable();
  ExpectIdent(reader, "QuarlDB", *this);
  const int32_t streamVersion = reader.ReadInteger();
  ExpectVersion(streamVersion, 1, 3, *this);
  // The dictionary takes on the version of its stream, so saving it again for a newer peer
  // produces the same form.
  version_ = streamVersion;
  char signature[4];
  reader.Read(signature, 4);
  // The explicit length keeps zero bytes, at which a plain C string would end.
  headerSignature_.assign(signature, 4);
  encryptionEngine_ = reader.ReadString();
  // Done ahead of the branch because the legacy forms, as well as a false flag in version 3, must
  // leave no earlier stream descriptor behind.
  FreeStream();
  if (streamVersion == 3) {
    ExpectIdent(reader, "StreamDescriptor", *this);
    if (reader.ReadBoolean()) {
      const ClassInfo& cls = ReadClass<TqrBaseStreamDescriptor>(reader, "StreamDescriptor", *this);
      CreateStreamDescriptor(&cls)->ReadFrom(reader);
    }
    ReadFixedSection<TqrFilesDescriptor>(reader, "FilesDescriptor", *files_, *this);
    ReadFrom(reader);
    ExpectIdent(reader, "CurrentID", *this);
    // Read after all items, so the stored counter is what stands at the end, whatever creating the
    // items did to it.
    currentId_ = static_cast<uint32_t>(reader.ReadInteger());
  } else {
    ReadLegacyBody(reader, streamVersion);
  }
  ExpectIdent(reader, "QuarlDB", *this);
}

int32_t TqrDataDictionary::LoadFromStream(TStream& stream, const std::string& baseName) {
  // Clearing switches read-only off: a read-only dictionary must refuse
  // before anything is lost.
  CheckModifiable();
  // The name may be this dictionary's own, which clearing empties.
  std::string name = baseName;
  Clear(true);
  try {
    baseName_ = std::move(name);
    {
      qrOwned<TqrReader> reader(create<TqrReader>(&stream));
      ReadFromReader(*reader);
    }
    // Runs inside the try block, so a dictionary that reads well but is not valid is cleared just
    // like one that fails to read.
    CheckValid(false);
  } catch (...) {
    // After an error the dictionary is empty. The former content was given up by the first Clear
    // and does not come back.
    Clear(false);
    throw;
  }
  return 0;
}

void TqrDataDictionary::Assign(const TqrDictionaryItem& source) {
  CheckModifiable();
  if (!source.Is<TqrDataDictionary>()) {
    // The source is no dictionary, so the class comparison in the base method fails and this ends
    // in EConvertError.
    TqrDictionaryItem::Assign(source);
    return;
  }
  const auto& dictionary = static_cast<const TqrDataDictionary&>(source);
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  // The whole source is in memory before LoadFromStream clears this dictionary, so assigning a
  // dictionary to itself works too. Unlike the item version, this opens no TqrAssignDepthScope, so
  // outside an enclosing Assign the item IDs are taken over together with the ID counter.
  dictionary.SaveToStream(*stream, qrDictionaryOwnVersion);
  stream->SetPosition(0);
  // The base name is not part of the stream and has to be handed over separately.
  LoadFromStream(*stream, dictionary.GetBaseName());
}

}  // namespace qr
