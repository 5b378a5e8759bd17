// Table mapper descriptors, their stream and the default mapping.
#include "mapping/qrsdTableMapperDescriptor.h"
#include "dictionary/table_descriptors.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrsdConst.h"
#include <algorithm>
#include <utility>

namespace qr {

namespace {

// The fewest bytes a nested table mapper stream can take: ident (3), version
// (2), two strings (4), the Boolean (1), the count (2).
constexpr int64_t kMinTableMapperBytes = 12;

}  // namespace

// Builds, frees, streams and clones a tree of table mappers, where a node holds at most one record
// mapping and a list of nested mappers. WriteToWriter puts the class ident and then calls the
// virtual SaveToWriter for the body; reading mirrors this, with the ident choosing the class to
// make and LoadFromReader filling the new object. Clone sends the same body through a memory
// stream. BuildDefaultMapping makes the tree by walking a source and a target table together and
// pairing nested tables of equal name.
void TqrBaseTableMapperDescriptor::BeforeDestruction() {
  Clear();
  TqrBaseRegisterableDescriptor::BeforeDestruction();
}

// Keeps the names and the owner, so LoadFromReader can call it after it has already read the new
// names.
void TqrBaseTableMapperDescriptor::Clear() {
  FreeRecordMapper();
  // The last nested mapper goes first; each is out of the list before it is freed.
  while (!nested_.empty()) {
    qrOwned<TqrBaseTableMapperDescriptor> last = std::move(nested_.back());
    nested_.pop_back();
  }
}

void TqrBaseTableMapperDescriptor::FreeRecordMapper() { record_.reset(); }

// Walks up the owner chain: 0 for a root, 2 for a mapper nested in a nested one. The result is
// right only once owner_ is set.
int TqrBaseTableMapperDescriptor::Depth() const {
  int depth = 0;
  for (const TqrBaseTableMapperDescriptor* o = owner_; o; o = o->owner_) ++depth;
  return depth;
}

// The old record mapping is freed before cls is checked, so it is gone even when cls fails the
// check. The new one stays owned by this mapper; the returned pointer is only borrowed.
TqrBaseRecordMapperDescriptor* TqrBaseTableMapperDescriptor::CreateRecordMapper(const ClassInfo& cls) {
  FreeRecordMapper();
  QR_CHECK(cls.factory && cls.InheritsFrom(TqrBaseRecordMapperDescriptor::StaticClass()), "qrsdTableMapperDescriptor");
  record_.reset(static_cast<TqrBaseRecordMapperDescriptor*>(cls.factory()));
  return record_.get();
}

// Searches in list order and returns the first match, so with "Orders" nested, "orders" is found
// as well.
int32_t TqrBaseTableMapperDescriptor::IndexOfTable(std::string_view tableName) const {
  for (size_t i = 0; i < nested_.size(); ++i)
    if (qrSameText(nested_[i]->TableName, tableName)) return static_cast<int32_t>(i);
  return -1;
}

TqrBaseTableMapperDescriptor* TqrBaseTableMapperDescriptor::AddTableMapper(std::string_view tableName,
                                                                           const ClassInfo* cls) {
  // Tested before anything is made, so a duplicate name leaves the nested list as it was.
  if (IndexOfTable(tableName) >= 0)
    throw ExceptionType(qrErrNameNotUnique, "Duplicated table name: %s", {tableName});
  if (!cls) cls = &TqrBaseTableMapperDescriptor::StaticClass();
  QR_CHECK(cls->factory && cls->InheritsFrom(TqrBaseTableMapperDescriptor::StaticClass()), "qrsdTableMapperDescriptor");
  qrOwned<TqrBaseTableMapperDescriptor> m(static_cast<TqrBaseTableMapperDescriptor*>(cls->factory()));
  m->owner_ = this;
  m->TableName = tableName;
  m->TargetTableName = ".";
  nested_.push_back(std::move(m));
  return nested_.back().get();
}

// Writes the body without the class ident. The order of the writes must match the reads in
// LoadFromReader step by step.
void TqrBaseTableMapperDescriptor::SaveToWriter(TqrWriter& writer, int32_t peerVersion) const {
  writer.WriteInteger(int32_t{1});
  writer.WriteUTF8Text(TableName);
  writer.WriteUTF8Text(TargetTableName);
  writer.WriteBoolean(record_ != nullptr);
  if (record_) record_->WriteToWriter(writer, peerVersion);
  writer.WriteInteger(NestedCount());
  // Nested mappers go through WriteToWriter, not SaveToWriter, because the reader needs each ident
  // to choose the class to make.
  for (const qrOwned<TqrBaseTableMapperDescriptor>& n : nested_) n->WriteToWriter(writer, peerVersion);
}

void TqrBaseTableMapperDescriptor::LoadFromReader(TqrReader& reader) {
  qrReadMapperVersion<ExceptionType>(reader);
  TableName = reader.ReadString();
  TargetTableName = reader.ReadString();
  Clear();
  if (reader.ReadBoolean()) record_.reset(TqrBaseRecordMapperDescriptor::CreateFromReader(reader));
  const int32_t count = reader.ReadInteger();
  // With 30 bytes left, at most 30 / 12 = 2 nested streams can follow, so a count of 3 is refused.
  // The test comes before reserve, so a false count cannot ask for a huge allocation.
  if (count < 0 || count > reader.BytesLeft() / kMinTableMapperBytes) throw ExceptionType(qrErrStreamVersion);
  // Nested mappers would sit one level below this one. A mapper exactly at the limit still loads
  // when its count is 0, and the recursion below is bounded.
  if (count > 0 && Depth() + 1 > qrMaxMapperNesting) throw ExceptionType(qrErrStreamVersion);
  nested_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const ClassInfo& cls = qrReadMapperClass<TqrBaseTableMapperDescriptor>(reader, "TableMapperDescriptor");
    qrOwned<TqrBaseTableMapperDescriptor> m(static_cast<TqrBaseTableMapperDescriptor*>(cls.factory()));
    // Must precede the load: Depth follows owner_, and without it each level would count itself as
    // a root and the nesting limit would never be reached.
    m->owner_ = this;
    m->LoadFromReader(reader);
    // Joins the list only when fully loaded; if the load throws, m still owns the partly read
    // mapper and frees it.
    nested_.push_back(std::move(m));
  }
}

void TqrBaseTableMapperDescriptor::WriteToWriter(TqrWriter& writer, int32_t peerVersion) const {
  writer.WriteIdent(ClassName());
  SaveToWriter(writer, peerVersion);
}

// The result has no owner, so the nesting depth of the stream is counted from it.
TqrBaseTableMapperDescriptor* TqrBaseTableMapperDescriptor::CreateFromReader(TqrReader& reader) {
  const ClassInfo& cls = qrReadMapperClass<TqrBaseTableMapperDescriptor>(reader, "TableMapperDescriptor");
  qrOwned<TqrBaseTableMapperDescriptor> m(static_cast<TqrBaseTableMapperDescriptor*>(cls.factory()));
  m->LoadFromReader(reader);
  return m.release();
}

// Needs no ident, since the class is taken from this object. The copy has no owner, even when this
// mapper is nested in another.
TqrBaseTableMapperDescriptor* TqrBaseTableMapperDescriptor::Clone() const {
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  {
    // The inner block ends the writer's life before the stream is rewound and read.
    qrOwned<TqrWriter> writer(create<TqrWriter>(stream.get()));
    SaveToWriter(*writer, qrEngineVersion);
  }
  stream->SetPosition(0);
  qrOwned<TqrBaseTableMapperDescriptor> copy(static_cast<TqrBaseTableMapperDescriptor*>(ClassType().factory()));
  qrOwned<TqrReader> reader(create<TqrReader>(stream.get()));
  copy->LoadFromReader(*reader);
  return copy.release();
}

// The version of this class follows the whole base part, nested streams included, so
// LoadFromReader has to finish the base part before it reads that version.
void TqrTableMapperDescriptor::SaveToWriter(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseTableMapperDescriptor::SaveToWriter(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
}

void TqrTableMapperDescriptor::LoadFromReader(TqrReader& reader) {
  TqrBaseTableMapperDescriptor::LoadFromReader(reader);
  qrReadMapperVersion<ExceptionType>(reader);
}

namespace {

// Gives an empty list for a table without a tables descriptor. The sort uses CompareText, the
// comparison BuildDefaultMapping merges by; two different orders would make the merge step past
// matches.
std::vector<std::pair<std::string, TqrNestedTableDescriptor*>> SortedTables(TqrBaseTableDescriptor& table) {
  std::vector<std::pair<std::string, TqrNestedTableDescriptor*>> list;
  if (TqrTablesDescriptor* tables = table.GetTablesDescriptor()) tables->GetTableNames(list);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return CompareText(a.first, b.first) < 0; });
  return list;
}

}  // namespace

// Replaces the record mapping but does not clear the nested mappers, so it expects none with the
// shared names: a second call on the same mapper raises the duplicate name error at the first
// shared table.
void TqrTableMapperDescriptor::BuildDefaultMapping(TqrBaseTableDescriptor& source, TqrBaseTableDescriptor& target,
                                                   TqrDataLossAction action) {
  auto* record = static_cast<TqrRecordMapperDescriptor*>(CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
  record->MapFieldsByName(*source.GetFieldsDescriptor(), *target.GetFieldsDescriptor(), action);
  const auto s = SortedTables(source);
  const auto t = SortedTables(target);
  size_t i = 0, j = 0;
  // Merges two sorted lists: the side with the smaller name advances, as nothing left on the other
  // side can match it. With source A, C and target B, C, first A and then B are passed, and only C
  // gets a nested mapper.
  while (i < s.size() && j < t.size()) {
    int c = CompareText(s[i].first, t[j].first);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      auto* nested = static_cast<TqrTableMapperDescriptor*>(
          AddTableMapper(s[i].first, &TqrTableMapperDescriptor::StaticClass()));
      nested->BuildDefaultMapping(*s[i].second, *t[j].second, action);
      ++i;
      ++j;
    }
  }
}

}  // namespace qr
