// The legacy form of the dictionary stream: the body of stream versions 1
// and 2, which programs below version 20000 read (and which dictionaries of
// version 1 or 2 keep for every peer).
//
// Layout after the frame's encryption engine name:
//   String stream engine, String AutoInc engine, String indices engine
//   Section "RecordDescriptor", Section "BlobDescriptor"
//   Ident "FileDescriptor", Integer count, per file: class, extension,
//     Integer kind (0 file 0, 2 the BLOB file, else 1), file body
//   Ident "FieldDescriptor", Integer count, per field: the field entry
//   Ident "IndexDescriptor", Integer count, per index: the index entry,
//     Integer default index (0 and -1 without indices)
//   Integer logical record length, version 2: Integer data length
//   Ident "CustomDescriptor", Integer count, per custom: class, name, body
//
// What the form has no place for is refused with `qrErrStreamVersion` (15498) "Higher dictionary
// version required" rather than dropped: a table locale, GUID and BCD
// fields, nested tables, record-level validations, an AutoInc descriptor
// that is more than an engine name.  Bodies inside refuse an older peer
// themselves (`qrErrIncompatibleVersion` (12039)).
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/stream_helpers.h"

namespace qr {

using namespace dictionary_stream;

namespace {

const char* const kHigherVersion = "Higher dictionary version required";

bool NeedsCurrentForm(TqrFieldType type) {
  return type == TqrFieldType::qrtGuid || type == TqrFieldType::qrtBCD || type == TqrFieldType::qrtFmtBCD;
}

}  // namespace

void TqrDataDictionary::WriteLegacyBody(TqrWriter& writer, int32_t peerVersion, int32_t streamVersion) const {
  const TqrBaseAutoIncDescriptor* autoInc = GetAutoIncDescriptor();
  const TqrMainIndicesDescriptor* indices = GetIndicesDescriptor();
  const TqrFieldsDescriptor* fields = GetFieldsDescriptor();
  writer.WriteString(stream_ ? stream_->GetStreamEngine() : qrDefaultEngineName);
  writer.WriteString(autoInc ? autoInc->GetAutoIncEngine() : qrDefaultEngineName);
  writer.WriteString(indices ? indices->GetIndicesEngine() : qrDefaultEngineName);
  if (GetOwnLocaleDescriptor()) RaiseError(qrErrStreamVersion, kHigherVersion);
  // The legacy reader makes a plain AutoInc descriptor in file 0 from the
  // engine name: anything more would be lost.
  if (autoInc && (&autoInc->ClassType() != &TqrBaseAutoIncDescriptor::StaticClass() || autoInc->GetFileNumber() != 0))
    RaiseError(qrErrStreamVersion, kHigherVersion);
  if (GetTablesDescriptor()->Count() > 0 || fields->GetValidationsDescriptor()) RaiseError(qrErrStreamVersion, kHigherVersion);

  WriteSection(writer, "RecordDescriptor", GetRecordDescriptor(), peerVersion);
  const TqrBaseBlobDescriptor* blob = GetBlobDescriptor();
  WriteSection(writer, "BlobDescriptor", blob, peerVersion);

  writer.WriteIdent("FileDescriptor");
  writer.WriteInteger(files_->Count());
  for (int32_t i = 0; i < files_->Count(); ++i) {
    const TqrFileDescriptor* file = files_->GetFile(i);
    writer.WriteString(file->ClassName());
    writer.WriteString(file->GetExtension());
    writer.WriteInteger(int32_t{i == 0 ? 0 : (blob && blob->GetFileNumber() == i ? 2 : 1)});
    file->WriteTo(writer, peerVersion);
  }

  writer.WriteIdent("FieldDescriptor");
  writer.WriteInteger(fields->Count());
  for (const TqrFieldDescriptor* f : fields->GetFields()) {
    if (NeedsCurrentForm(f->FieldType())) RaiseError(qrErrStreamVersion, kHigherVersion);
    TqrFieldsDescriptor::WriteFieldEntry(writer, *f, peerVersion);
  }

  writer.WriteIdent("IndexDescriptor");
  if (indices) {
    writer.WriteInteger(indices->Count());
    indices->WriteIndexEntries(writer, peerVersion);
    writer.WriteInteger(indices->GetDefaultIndex());
  } else {
    writer.WriteInteger(int32_t{0});
    writer.WriteInteger(int32_t{-1});
  }

  writer.WriteInteger(fields->GetLogicalLength());
  if (streamVersion == 2) writer.WriteInteger(fields->GetDataLength());

  writer.WriteIdent("CustomDescriptor");
  writer.WriteInteger(GetCustomDescriptors()->Count());
  GetCustomDescriptors()->WriteCustomEntries(writer, peerVersion);
}

void TqrDataDictionary::ReadLegacyBody(TqrReader& reader, int32_t streamVersion) {
  // What the legacy form cannot hold is left empty, not kept from before.
  RemoveLocaleDescriptor();
  GetTablesDescriptor()->ClearTables();
  TqrFieldsDescriptor* fields = GetFieldsDescriptor();
  fields->RemoveValidations();

  CreateStreamDescriptor()->SetStreamEngine(reader.ReadString());
  RemoveAutoIncDescriptor();
  CreateAutoIncDescriptor()->SetAutoIncEngine(reader.ReadString());
  RemoveIndicesDescriptor();
  TqrMainIndicesDescriptor* indices = CreateIndicesDescriptor();
  indices->SetIndicesEngine(reader.ReadString());

  RemoveRecordDescriptor();
  ExpectIdent(reader, "RecordDescriptor", *this);
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseRecordDescriptor>(reader, "RecordDescriptor", *this);
    CreateRecordDescriptor(&cls)->ReadFrom(reader);
  } else {
    CreateRecordDescriptor();
  }

  RemoveBlobDescriptor();
  ExpectIdent(reader, "BlobDescriptor", *this);
  if (reader.ReadBoolean()) {
    const ClassInfo& cls = ReadClass<TqrBaseBlobDescriptor>(reader, "BlobDescriptor", *this);
    CreateBlobDescriptor(&cls)->ReadFrom(reader);
  } else {
    CreateBlobDescriptor();
  }

  ExpectIdent(reader, "FileDescriptor", *this);
  const int32_t fileCount = ReadCount(reader, *this);
  files_->FreeFiles();
  // The BLOB file is set once every file exists (a file number must name
  // one).
  int32_t blobFile = GetBlobDescriptor()->GetFileNumber();
  for (int32_t i = 0; i < fileCount; ++i) {
    const ClassInfo& cls = ReadClass<TqrFileDescriptor>(reader, "FileDescriptor", *this);
    std::string extension = reader.ReadString();
    const int32_t kind = reader.ReadInteger();
    switch (kind) {
      case 0:
        if (i != 0) RaiseError(qrErrStreamVersion);
        extension.clear();
        break;
      case 1:
        break;
      case 2:
        if (blobFile != 0 && blobFile != i) RaiseError(qrErrInvalidDescriptor, "A BLOB file has already been defined");
        blobFile = i;
        break;
      default:
        RaiseError(qrErrStreamVersion);
    }
    TqrFileDescriptor* file =
        files_->files_.Add(qrMakeItemOfClass<TqrFileDescriptor>(cls, static_cast<TqrObject*>(files_.get()), extension));
    file->number_ = i;
    file->ReadFrom(reader);
  }
  if (blobFile != GetBlobDescriptor()->GetFileNumber()) GetBlobDescriptor()->SetFileNumber(blobFile);

  ExpectIdent(reader, "FieldDescriptor", *this);
  fields->ReadFieldEntries(reader, ReadCount(reader, *this));

  ExpectIdent(reader, "IndexDescriptor", *this);
  const int32_t indexCount = ReadCount(reader, *this);
  indices->ReadIndexEntries(reader, indexCount);
  indices->SetDefaultIndex(reader.ReadInteger());
  if (indexCount == 0) RemoveIndicesDescriptor();

  const int32_t logical = reader.ReadInteger();
  const int32_t data = streamVersion == 1 ? logical : reader.ReadInteger();
  fields->SetStoredLengths(logical, data);

  ExpectIdent(reader, "CustomDescriptor", *this);
  GetCustomDescriptors()->ReadCustomEntries(reader, ReadCount(reader, *this));
}

}  // namespace qr
