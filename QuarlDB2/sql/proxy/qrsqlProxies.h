// SQL data access: the database, table and field proxies through which
// statements reach a server database, its tables and their columns, and the
// small objects they lean on (column definition lists, variant lists, the
// database-proxy extender, secondary databases, the dictionary cache,
// foreign-key descriptions and field copiers).
//
// A proxy talks to its engine through the engine contract and the host
// services of sql_server_host.h only.
//
// Owns: a database proxy owns its temporary tables' cursors, its secondary
// proxies (which own their databases) and its dictionary cache; a table
// proxy owns its cursor (unless borrowed), its record and key buffers, its
// field proxies and its bulk buffer.
// Invariants:
//   1. A table proxy's record buffer is the cursor's record length; every
//      field proxy reads and writes that buffer.
//   2. The index name is "$$$UnKnOwN$$$" until an index is chosen.
//   3. Between BeginBulkInsert and EndBulkInsert no other bulk starts; the
//      bulk buffer holds at most 256 records.
//   4. A proxy is used by one thread at a time; nothing here is locked.
#pragma once

#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "contract/sql_server_host.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/variant.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrSqlNode;
class TqrSqlDatabaseProxy;
class TqrSqlTableProxy;
class TqrSqlPSMDictionary;
class TqrSqlForeignKeyConstraint;
class TqrRefIntegrityDescriptor;
class TqrReferenceDescriptor;

QR_DECLARE_ENGINE_EXCEPTION(EqrSqlProxyException, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlDatabaseProxyException, EqrSqlProxyException);
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlTableProxyException, EqrSqlProxyException);
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlFieldProxyException, EqrSqlProxyException);
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlAbstractFieldCopierException, EqrSqlProxyException);
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlMapFieldCopierException, EqrSqlProxyException);

// The index name of a proxy that has not chosen one.
inline constexpr std::string_view qrSqlUnknownIndexName = "$$$UnKnOwN$$$";

// The 22 system meta-table names ("#" and upper case).
const std::vector<std::string>& qrSqlSystemTableNames();
// ASCII upper case, as engine identifiers compare.
std::string qrSqlUpperName(std::string_view name);
// A local temporary name whose upper-case form is a meta-table name.
bool IsSystemTableName(std::string_view name);

// Two values of one column: equal for DISTINCT (two Nulls are, texts when
// they match code unit for code unit, ignoring a-z case unless
// case-sensitive), or, with nullsDiffer, for UNIQUE (a Null differs from
// everything).
bool qrSqlSameColumnValue(const Variant& a, const Variant& b, bool caseSensitive, bool nullsDiffer);

// ---------------------------------------------------------------------------
// Field proxy

// What a grouped query reads a column from: the key of the current group in
// the grouping index.  The state makes the key engine it reads with on first
// use and owns it; the index and the key buffer belong to the caller.
class TqrSqlGroupState {
 public:
  TqrSqlGroupState() = default;
  TqrSqlGroupState(TqrIndexDescriptor* index, const uint8_t* key) : index_(index), key_(key) {}
  ~TqrSqlGroupState();
  TqrSqlGroupState(const TqrSqlGroupState&) = delete;
  TqrSqlGroupState& operator=(const TqrSqlGroupState&) = delete;

  bool HasGroupingKey() const { return index_ != nullptr && key_ != nullptr; }
  TqrIndexDescriptor* Index() const { return index_; }
  const uint8_t* Key() const { return key_; }
  // The next group's key, in the same index.
  void SetKey(const uint8_t* key) { key_ = key; }
  // The position among the grouping key's segments of the field of that
  // name (ASCII case ignored), -1 when none.
  int32_t SegmentOf(std::string_view fieldName) const;
  // Segment `position` of the current key: Null for a null segment.
  void ReadSegment(int32_t position, Variant& value);

 private:
  TqrIndexDescriptor* index_ = nullptr;
  const uint8_t* key_ = nullptr;
  qrOwned<TqrBaseKeyEngine> engine_;
};

class TqrSqlFieldProxy : public TqrObject {
  QR_CLASS(TqrSqlFieldProxy, TqrObject)
 public:
  TqrSqlFieldProxy(TqrSqlTableProxy* owner, int32_t fieldIndex);

  virtual std::string GetName();
  virtual std::string GetDescription();
  virtual bool IsNull();
  virtual int32_t GetUnits() { return units_; }
  virtual int32_t GetLength() { return length_; }
  virtual int32_t GetSizeHint();
  virtual int32_t GetDecimals() { return decimals_; }
  // The value of the current record (no grouping state here): Null for a
  // null field, BLOBs read through the cursor (memo types as wide strings,
  // other BLOBs as byte arrays 1..length), others converted from the bytes.
  virtual void GetValue(Variant& value);
  // With a group state that has a grouping key, the field's segment of the
  // current group's key (a field not among the segments raises "Referenced
  // field \"NAME\" must be in the grouping list."); otherwise as above.
  void GetValue(TqrSqlGroupState* group, Variant& value);
  virtual void SetNull();

  // Stores the value in the record buffer; true unless it was Empty or Null.
  // Raises `EqrSqlFieldProxyException` for failed BLOB calls and for a
  // value the field cannot hold (the conversion's message + " [Field: NAME]").
  bool SetValue(const Variant& value, bool allowTruncation, bool useFormatSettings);
  uint8_t* GetDataAddress();
  // Where the field lies in its table's record buffer: its bytes, and the
  // byte and bit of its Null flag (as IsNull reads them).
  int32_t DataOffset() const { return offset_; }
  int32_t NullFlagByte() const;
  uint8_t NullFlagMask() const { return uint8_t(1u << (fieldIndex_ & 7)); }
  TqrLocaleDescriptor* GetLocale();
  uint32_t GetLocaleId();
  bool IsHidden();
  uint64_t GetBlobNr();
  void SetBlobNr(uint64_t blobNr);
  // Whether the field's BLOB links to a BLOB of another table.
  bool GetBlobLink(std::string& tableName, uint64_t& blobNr);
  // Rebinds the proxy to its owner's (new) cursor.
  void Rebind();

  TqrFieldType FieldType() const { return type_; }
  TqrFieldType RealType() const { return realType_; }
  bool IsBlobField() const { return isBlob_; }
  int32_t FieldIndex() const { return fieldIndex_; }
  TqrFieldDescriptor* Descriptor() const { return field_; }
  TqrSqlTableProxy* OwnerTable() const { return owner_; }
  uint32_t CodePage() const { return codePage_; }
  bool IsCalculated() const { return calculated_; }

  // Set for the columns of a NATURAL or USING pair (copied to the join's
  // result column); the partner is the other column of a USING pair.
  bool Merged = false;
  TqrSqlFieldProxy* Partner = nullptr;

 protected:
  std::string name_;
  bool calculated_ = false;

 private:
  void ReadBlob(Variant& value);
  void WriteBlob(const Variant& value);

  TqrSqlTableProxy* owner_;
  int32_t fieldIndex_;
  TqrAbstractCursor* cursor_ = nullptr;
  TqrFieldsDescriptor* fields_ = nullptr;
  TqrFieldDescriptor* field_ = nullptr;
  TqrFieldType type_{};
  bool isBlob_ = false;
  TqrFieldType realType_{};
  int32_t length_ = 0;
  int32_t offset_ = 0;
  uint32_t codePage_ = 0;
  int32_t units_ = 0;
  int32_t decimals_ = 0;
};

// ---------------------------------------------------------------------------
// Column definitions and variant lists

struct TqrSqlFieldDef {
  std::string Name;
  std::string Description;
  TqrFieldType Type{};
  int32_t Units = 0;
  int32_t Decimals = 0;
  int32_t AutoIncSeed = 1;
  int32_t AutoIncStep = 1;
  bool Required = false;
  int32_t DefaultKind = 0;  // 0 none, 1 constant, 2 empty, 3-5 current date/time, 6 new GUID, 7 current user
  Variant DefaultValue;
  bool Hidden = false;
  TqrLocaleDescriptor* Locale = nullptr;  // not owned
  bool Aggregate = false;
  const void* Expression = nullptr;  // the select-list expression; not owned
};

// A column of CREATE TABLE or ADD COLUMN added to the dictionary: the field,
// its locale, its default by kind (a constant of another kind of value
// raises "Type mismatch in DEFAULT expression for field \"%s\"") and, for an
// auto-increment column with a seed or step other than 1, the table's
// advanced counter.
TqrFieldDescriptor* qrSqlAddColumn(TqrDataDictionary& dictionary, const TqrSqlFieldDef& column);

class TqrSqlFieldDefList : public TqrObject {
  QR_CLASS(TqrSqlFieldDefList, TqrObject)
 public:
  // Appends; units 0 for a string type become 255.  A name already defined
  // raises `EqrSqlProxyException` (`qrErrNameNotUnique` (10009)).
  TqrSqlFieldDef& AddField(const std::string& name, const std::string& description, const void* expression,
                           TqrLocaleDescriptor* locale, bool hidden, const Variant& defaultValue,
                           int32_t defaultKind, bool required, int32_t seed, int32_t step, int32_t decimals,
                           int32_t units, TqrFieldType type);
  TqrSqlFieldDef& InsertField(int32_t position, const std::string& name, const std::string& description,
                              const void* expression, TqrLocaleDescriptor* locale, bool hidden,
                              const Variant& defaultValue, int32_t defaultKind, bool required, int32_t seed,
                              int32_t step, int32_t decimals, int32_t units, TqrFieldType type);
  TqrSqlFieldDef& AddFieldEx(const std::string& name, const std::string& description, const void* expression,
                             TqrLocaleDescriptor* locale, bool hidden, bool aggregate, int32_t decimals,
                             int32_t units, TqrFieldType type);
  // The simple form the tests and tools use.
  TqrSqlFieldDef& Add(const std::string& name, TqrFieldType type, int32_t units = 0, int32_t decimals = 0);

  int32_t GetCount() const { return static_cast<int32_t>(defs_.size()); }
  // Room for `count` definitions: appending up to it moves none.
  void Reserve(int32_t count) { defs_.reserve(count > 0 ? static_cast<size_t>(count) : 0); }
  TqrSqlFieldDef& GetItem(int32_t i) { return defs_.at(static_cast<size_t>(i)); }
  bool Contains(std::string_view name) const;
  // "Column not found:\"NAME\"" when absent.
  void SetRequired(std::string_view name);
  // UNION, EXCEPT and INTERSECT: each column takes the type its pair with
  // the other list's column of the same position joins to, and the larger
  // units and decimals; a pair that cannot join raises "Union/except/
  // intersect error: Types A and B are not compatible".
  void MergeUnionTypes(TqrSqlFieldDefList& other);

 private:
  std::vector<TqrSqlFieldDef> defs_;
};

struct TVariantListEntry {
  Variant Value;
  TqrLocaleDescriptor* Locale = nullptr;
  TqrFieldType DataType{};
};

class TqrVariantList {
 public:
  explicit TqrVariantList(int32_t count) : entries_(count > 0 ? static_cast<size_t>(count) : 0) {}

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // The entry must have been written; else `qrErrInvalidParameter` (9986).
  [[nodiscard]] int32_t GetValue(int32_t i, Variant& value) const;
  void CopyValue(int32_t i, Variant& value) const { value = entries_.at(static_cast<size_t>(i))->Value; }
  // Null and no locale for an index out of range or an unwritten entry; 0.
  [[nodiscard]] int32_t GetValueAndLocale(int32_t i, TqrLocaleDescriptor*& locale, Variant& value) const;
  void SetValue(int32_t i, const Variant& value, TqrLocaleDescriptor* locale);
  void SetValueOnly(int32_t i, const Variant& value);
  void SetTypedValue(int32_t i, const Variant& value, TqrFieldType type, TqrLocaleDescriptor* locale);
  // Null for an index out of range or an unwritten entry.
  Variant* GetValueRef(int32_t i);
  TqrFieldType GetDataType(int32_t i) const;

 private:
  TVariantListEntry& Entry(int32_t i);
  std::vector<std::unique_ptr<TVariantListEntry>> entries_;
};

// ---------------------------------------------------------------------------
// Table proxy

struct TqrSqlIndexSegmentInfo {
  int32_t FieldNumber = 0;
  bool IgnoreCase = false;
  bool Ascending = true;
  bool TextKey = false;
  TqrNullBehaviour NullBehaviour = TqrNullBehaviour::nbTop;
  TqrLocaleDescriptor* Locale = nullptr;
};
using TqrSqlIndexSegmentInfoArray = std::vector<TqrSqlIndexSegmentInfo>;

struct TqrSqlIndexDetails {
  uint8_t Duplicates = 0;
  std::string ConstraintName;
  TqrSqlIndexSegmentInfoArray Segments;
  bool HasFilter = false;
};

// One key segment of CREATE INDEX and ALTER TABLE ... ADD CONSTRAINT.
struct TqrIndexFieldDef {
  int32_t FieldNumber = 0;
  bool Descending = false;
  bool IgnoreCase = false;
  bool IgnoreKanaType = false, IgnoreNonSpace = false, IgnoreSymbols = false, IgnoreWidth = false;
  uint32_t LocaleId = 0;
  bool UseStringSort = false;
  TqrNullBehaviour NullBehaviour = TqrNullBehaviour::nbTop;
  // The same options from the platform's string comparison flags: bit 16
  // kana type, bit 1 non-space, bit 2 symbols, bit 17 width, bit 12 string
  // sort.
  static TqrIndexFieldDef FromCompareFlags(int32_t field, bool descending, bool ignoreCase, uint32_t flags,
                                           uint32_t locale, TqrNullBehaviour nulls);
  // 2 for a locale other than 0 and 2048 or any option, else 1 with ignore
  // case, else 0.
  int32_t Kind() const;
};

// Whether a check condition reads the table (column empty) or the table's
// column.  The proxies cannot parse; the SQL engine installs the question
// when it starts, and without it no check reads anything.
using TqrSqlCheckReferenceQuestion = bool (*)(const std::u16string& condition, std::string_view table,
                                              std::string_view column);
void qrSqlSetCheckReferenceQuestion(TqrSqlCheckReferenceQuestion question);

using TqrSqlProxyNotification = void (*)(void* data, TqrSqlTableProxy* proxy);
// Called for each record of IterateRecords; false stops.
using TqrSqlIterateCallback = bool (*)(void* object, void* data);
// Called for each record of IterateKeys with its reference number; false stops.
using TqrSqlKeyCallback = bool (*)(void* data, void* refNrSet, uint64_t refNr);

class TqrSqlTableProxy : public TqrObject {
  QR_CLASS(TqrSqlTableProxy, TqrObject)
 public:
  TqrSqlTableProxy(TqrSqlNode* owner, std::string alias, std::string tableName, TqrAbstractCursor* cursor,
                   TqrSqlDatabaseProxy* database);
  void BeforeDestruction() override;

  virtual int32_t GetIndexCount();
  virtual TqrAbstractCursor* GetCursor() { return cursor_; }
  virtual void AnalyzeSelect(const void* select) { (void)select; }
  // Adds an index over the named columns (duplicates mode 0, 1 or 2) and
  // builds it; see the module's notes on key size.
  virtual void AddIndex(const std::string& name, const std::vector<std::string>& columns, uint8_t duplicates,
                        bool primary, bool ignoreCase);
  virtual bool First();
  virtual uint64_t GetRefNr();
  virtual int32_t GetIndexNumber(std::string_view name);
  virtual bool GetIndexDetails(std::string_view name, TqrSqlIndexDetails& details);
  [[nodiscard]] virtual int32_t GetRecordByID(TqrLockType lockType, uint64_t refNr);
  virtual int64_t GetRecordCount();
  virtual int32_t GetKeyFieldCount();
  virtual int32_t GetIndexesForColumn(TqrSqlFieldProxy* column, bool caseInsensitive, bool nullsNeeded,
                                      bool excludeCaseSensitive, std::vector<std::string>& names);
  virtual void IterateRecords(void* data, bool backward, bool readRecords, TqrSqlIterateCallback callback,
                              void* object);
  // Every record in the current order, forward, by reference number only
  // (the record buffer is left alone); false from the callback stops.
  void IterateKeys(void* refNrSet, TqrSqlKeyCallback callback, void* data);
  // Every record as First and Next give them (the cursor's own order), each
  // in the record buffer while visit runs; false from visit stops, on that
  // record.  Where the cursor allows, the whole walk is one engine call
  // instead of one per record.  What visit raises passes on unchanged, a
  // failed read raises as Next does.
  void EachRecord(const std::function<bool()>& visit);
  virtual bool Next();
  virtual void SetNullRecord();
  virtual void SwitchToIndex(const std::string& name);
  virtual void SetRange(const std::vector<Variant>& first, const std::vector<Variant>& second, int32_t partialLength,
                        bool firstInclusive, bool secondInclusive, int32_t secondCount, int32_t firstCount);
  virtual std::string GetIndexNameAt(int32_t i);
  virtual void SetCursorHook(TqrSqlReleaseHook hook, void* data);
  virtual int32_t AddNotification(TqrSqlProxyNotification procedure, void* data);
  virtual void RemoveNotifications(TqrSqlProxyNotification procedure);
  // Whether this table's referential integrity requires rows of the named
  // table (a reference with a required-target action to one of its
  // indices), or one of its check constraints reads the table.
  virtual bool ReferencesTable(std::string_view tableName);
  // Whether a check constraint of this table reads the column.
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName);

  // Fields and records
  TqrSqlFieldProxy* FieldAt(int32_t i) { return fields_[static_cast<size_t>(i)].get(); }
  TqrSqlFieldProxy* GetField(int32_t i);
  TqrSqlFieldProxy* FieldByName(std::string_view name);
  int32_t GetFieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TqrSqlFieldProxy* FirstVisibleField();
  int32_t CountVisibleFields();
  // A new list the caller owns.
  TqrSqlFieldDefList* GetFieldDefs();
  void InitRecord();
  // Fills the table's default values into the record buffer, as an insert
  // with defaults would (nothing for a table without defaults).
  void ApplyDefaults();
  int32_t InsertRecord(bool noRaise = false);
  [[nodiscard]] int32_t InsertRecordPrepared();
  [[nodiscard]] int32_t ModifyRecord();
  [[nodiscard]] int32_t DeleteRecord();
  void EmptyTable();
  std::vector<uint8_t> ExchangeRecordBuffer(std::vector<uint8_t> buffer);
  void GotoRefNr(uint64_t refNr);
  void ClearEof() { endOfData_ = false; }
  bool IsAtEof();
  bool EndOfData() const { return endOfData_; }
  void SetAlias(std::string alias) { alias_ = std::move(alias); }
  bool IsNonStrictAssignment();
  void BeginBulkInsert();
  void EndBulkInsert(bool aborted);
  void FlushBulk();
  // The number of RecordInsertBatch calls made so far.
  int32_t BulkBatches() const { return bulkBatches_; }

  // Indices and keys
  std::string GetIndexName();
  int32_t GetCurrentIndexNumber();
  bool IsFullTextIndex();
  void ResetRange();
  void SetRangeEqual(const Variant& value);
  std::string FindIndexForColumns(const std::vector<int32_t>& fields, bool caseInsensitive, bool nullsNeeded,
                                  bool excludeCaseSensitive, bool preferCaseSensitive);
  bool HasUniqueKeyAmong(const std::vector<std::string>& columns, bool includeMode1);
  bool HasIndexWithLeadingColumns(const std::vector<std::string>& columns, int32_t n);
  bool IndexExists(std::string_view name);
  const std::string& CurrentIndexName() const { return indexName_; }

  // Sorting and copies.  Every copy is a new proxy that owns its new
  // temporary table (freeing the proxy frees the table's last cursor); its
  // owner node is `owner`.  Rows are copied inside one snapshot transaction
  // through a bulk insert; an error rolls it back and frees the copy.

  // An index "IndexOnAllFields" added to the dictionary: one ascending
  // segment per field in field order, Nulls first, text ignoring case unless
  // case-sensitive; BLOBs and byte arrays raise "Columns of large object
  // type are not allowed in contexts where ordering is required: %s."
  // unless skipped.  Null when no field is left.
  static TqrIndexDescriptor* IndexOnAllFields(TqrDataDictionary& dictionary, bool caseSensitive,
                                              bool skipLargeObjects);
  // The index of that name is switched to when it exists; else added from
  // the descriptor, built and switched to.  False (nothing added) when its
  // key does not fit a page.  A build error raises "Error when creating
  // index".
  bool AddIndexFromDescriptor(TqrIndexDescriptor& index);
  // The table in the order of IndexOnAllFields: an index added to a table
  // the proxy owns, else the records sorted in place by the engine (their
  // reference numbers follow).  The code of a failure.
  [[nodiscard]] int32_t SortRecords(bool caseSensitive, bool skipLargeObjects);
  // The table in the order of the index (one of a copy of this table's
  // dictionary): the index added to a table the proxy owns, else (or when
  // its key does not fit a page) the records sorted in place.
  [[nodiscard]] int32_t SortRecordsBy(TqrIndexDescriptor& index);
  // All rows into a sort table ordered by every orderable field ("#SORTINDEX").
  TqrSqlTableProxy* CreateSortedCopy(TqrSqlNode* owner);
  // DISTINCT: the rows in IndexOnAllFields order, each copied unless it
  // equals the previous one in every column (two Nulls count as equal).  A
  // table the proxy does not own is sorted in a temporary copy, never in
  // place: other cursors keep its order and reference numbers.
  TqrSqlTableProxy* Materialize(TqrSqlNode* owner, bool presorted, bool blobLink, bool skipLargeObjects,
                                bool blobCopyMode, bool caseSensitive);
  // Rows offset+1 .. offset+limit in the current order and range.
  TqrSqlTableProxy* CopyRange(TqrSqlNode* owner, int64_t limit, int64_t offset, bool blobCopyMode, bool blobLink);
  // All rows, the columns renamed in order (fewer names leave the rest).
  TqrSqlTableProxy* CopyWithColumnNames(const std::vector<std::string>& names, bool blobLink);
  // SELECT ... INTO and CREATE TABLE ... AS: a new table `newName` in the
  // database of `alias` (a table of that name there is dropped first) with
  // this table's columns, renamed in order by `newColumnNames`, their
  // descriptions cleared; with `plainStructure` without this table's key
  // indices and references (the index of references alone, no primary key).  A local temporary name goes to that proxy's temporary tables.
  // With `copyRows` every row is copied in (BLOBs by value).
  void CreateTableFrom(const std::string& alias, const std::string& newName, bool copyRows,
                       const std::vector<std::string>& newColumnNames, bool plainStructure);
  // UNIQUE: some row equals the next in IndexOnAllFields order in every
  // column; a Null makes two rows differ.
  bool ContainsDuplicateRows(bool caseSensitive);
  // A private sort index: the columns and each record's reference number
  // ("$$REC#") copied into a temporary table the proxy owns, indexed there
  // by `name` and made current.  False (nothing made) when an index already
  // leads with the columns, or with the first one, or for 4 or more
  // columns; a name in use raises "An index named %s already exists on this
  // table".  Through it SwitchToIndex, SetRange, ResetRange, GetIndexDetails
  // and IterateRecords (which visits this proxy's records in its order,
  // each with its own reference number) reach the private table.
  bool AddSortIndex(const std::string& name, const std::vector<std::string>& columns);
  TqrSqlTableProxy* ActiveSortIndex() const { return activeSort_; }
  // Drops the sort index of that name (nothing when there is none); when
  // it was current, the table reads in its own index's order again.
  void RemoveSortIndex(std::string_view name);

  // Index questions of the schema statements.
  // The prefix followed by the lowest number 0, 1, 2 ... that names no
  // index (nor sort index) of the table.
  std::string MakeIndexName(const std::string& prefix);
  // The dictionary's index of that name (case ignored), or null.
  TqrIndexDescriptor* FindIndexDescriptor(std::string_view name);
  // A default index other than "Sequential Access Index".
  bool HasPrimaryKey();
  // The default index's name; empty without one.
  std::string GetDefaultIndexName();
  // The index whose constraint name is the given one (case ignored); when
  // none, empty if silent, else "No such constraint found:\"%s\"".
  std::string GetConstraintIndexName(const std::string& constraintName, bool silent);
  // Raises "Table %s already has a unique constraint with this set of
  // columns" when a named unique index without filter has exactly these
  // fields as its key, in this order.
  void CheckUniqueConstraintDup(const std::vector<int32_t>& fieldNumbers);
  // Whether a reference in some table of the database (this one included)
  // targets this table through the index; that table's name in `referencing`.
  // "Index descriptor for index \"%s\" not found" for an index that is not
  // there; a table whose dictionary cannot be read raises.
  bool IsIndexReferenced(const std::string& indexName, std::string& referencing);

  // An index added at the cursor and built: segments of kind 0 plain, 1
  // text ignoring case, 2 text with a locale and its options.  Raises "Table
  // %s already has a primary key", "Failed to add index. The key definition
  // is too wide to fit in the current table page size", the add's code,
  // `qrErrNoSuchIndex` (9997) "Index does not exist." when the added index
  // cannot be found for its build, and a build's code (the half-added index
  // dropped again).  The constraint name, when given, is kept with the
  // index and must not be in use ("Constraint name already in use: \"%s\"").
  void CreateIndex(const std::string& name, uint8_t duplicates, bool primary,
                   const std::vector<TqrIndexFieldDef>& segments, const std::string& constraintName);
  void DropIndex(const std::string& name);
  // Whether the key of the index fits a page of the table's file.
  static bool IndexFitsPage(TqrDataDictionary& dictionary, TqrIndexDescriptor& index);

  // Schema changes by restructure: a changed copy of the dictionary and a
  // mapping of the fields by name, taken before or after the change, handed
  // to the database's restructure task.  Each leaves the proxy without a
  // cursor (the table is to be reopened) and answers the code of the call or
  // of the task; an engine without restructures answers `qrErrNotSupported`.
  // A column that is not there raises "Column %s not found in table".
  [[nodiscard]] int32_t AddCheckConstraint(const std::string& name, const std::u16string& expression);
  // The column as CREATE TABLE makes it; a locale id other than 0 and 2048,
  // a code page or any of the five locale flags gives it a locale of its own
  // (`localeFlags` may be null).  The restructure copies the rows in as
  // inserts, so they take the column's default.
  [[nodiscard]] int32_t AddColumn(const TqrSqlFieldDef& column, uint32_t localeId, int32_t codePage,
                                  const bool* localeFlags);
  // Another type, units and decimals, sized as the field's class sizes them;
  // the column's own locale becomes a copy of `locale` (none when null).
  // The rows are converted by the restructure.
  [[nodiscard]] int32_t AlterColumnType(const std::string& name, TqrFieldType type,
                                        const TqrLocaleDescriptor* locale, int32_t units, int32_t decimals);
  // False, and no restructure, when no check has that name (case ignored).
  bool DropCheckConstraint(const std::string& name);
  [[nodiscard]] int32_t DropColumn(const std::string& name);
  [[nodiscard]] int32_t RenameColumn(const std::string& oldName, const std::string& newName);
  // 0 and no restructure when the flag is unchanged.
  [[nodiscard]] int32_t SetRequired(const std::string& name, bool required);
  // 0 and no restructure when the column has no default.
  [[nodiscard]] int32_t DropDefault(const std::string& name);
  [[nodiscard]] int32_t SetDefaultConstant(const std::string& name, const Variant& value);
  [[nodiscard]] int32_t SetColumnDescription(const std::string& name, const std::string& text);
  // The first that is set of: empty, new GUID, current user; else the
  // current date, time or timestamp (one of them must be set).
  [[nodiscard]] int32_t SetDefaultSpecial(const std::string& name, bool empty, bool currentUser, bool newGuid,
                                          bool currentDate, bool currentTime, bool currentTimestamp);
  [[nodiscard]] int32_t SetTableDescription(const std::string& text);
  // The named index becomes the default index (the primary key); raises.
  void SetDefaultIndex(const std::string& indexName);
  // The first index of key fields whose first segment is the column, told
  // as "Index: NAME - Constraint: NAME"; "Unknown column:%s" for a column
  // that is not there.
  bool FindIndexOnColumn(const std::string& column, std::string& description);
  // Each named column not yet required becomes so; no restructure when
  // none changes.
  [[nodiscard]] int32_t SetColumnsRequired(const std::vector<std::string>& names);
  bool HasCursor() const { return cursor_ != nullptr; }

  // Foreign keys.  The detail side (this table refers): a reference that
  // requires a row of the master's key index, and an index of the detail
  // columns "$SQL$FOREIGNKEY$DETAIL$INDEX#n$MASTER" (lowest free n); the
  // master side (`master`, or this dictionary for a self-reference) gets the
  // reference back with the update and delete actions (0 cascade, 1 block,
  // 2 clear, 3 set default).  Both tables are restructured.
  void AddForeignKey(TqrSqlForeignKeyConstraint& constraint, TqrSqlTableProxy* master);
  // The master side on its own: a reference to the detail table's index
  // over the listed columns (with `explicitColumns` as given, else the names
  // when all are columns here, else the columns of the first unique index
  // of as many segments); restructures this table.
  void AddReference(const std::string& detailTable, const std::string& detailIndex, int32_t deleteAction,
                    int32_t updateAction, bool explicitColumns, const std::vector<std::string>& columns);
  // The same into a given dictionary, without restructure; the static form
  // for a table not yet made (`masterTable` its name).
  static void AddReferenceToDictionaryOf(const std::string& masterTable, const std::string& detailTable,
                                         const std::string& detailIndex, TqrDataDictionary& dictionary,
                                         int32_t deleteAction, int32_t updateAction, bool explicitColumns,
                                         const std::vector<std::string>& columns);
  void AddReferenceToDictionary(const std::string& detailTable, const std::string& detailIndex,
                                TqrDataDictionary& dictionary, int32_t deleteAction, int32_t updateAction,
                                bool explicitColumns, const std::vector<std::string>& columns);
  // Removes the first reference to the master whose sources are the named
  // index's key fields; restructures also when none matched ("No RI
  // descriptor found" without any reference descriptor).
  void DropForeignKey(const std::string& masterTable, const std::string& constraintName,
                      const std::string& indexName);

  // Cursor sharing
  TqrSqlTableProxy* Clone(TqrSqlNode* owner);
  void AdoptCursor(TqrSqlTableProxy* other);

  const std::string& TableName() const { return tableName_; }
  const std::string& Alias() const { return alias_; }
  TqrSqlDatabaseProxy* DatabaseProxy() const { return database_; }
  TqrSqlNode* OwnerNode() const { return owner_; }
  void ClearOwner() { owner_ = nullptr; }
  uint8_t* RecordBuffer() { return record_.data(); }
  int32_t RecordLength() const { return recordLength_; }
  TqrDataDictionary* Dictionary() { return cursor_->GetDictionary(); }

  bool OwnsTable = false;
  bool BorrowedCursor = false;
  bool MetaTable = false;
  bool ReadOnlyValues = false;
  // Set for the result of a statement that another statement reads.
  bool IntermediateResult = false;
  // Set once the cursor has been handed to someone outside the proxy.
  bool CursorHandedOut = false;
  TqrAbstractServerObject* ClosingObject = nullptr;
  uint64_t ReferenceOverride = 0;

 protected:
  void CloseCursor();

 private:
  SqlHostCursor& Host();
  // Adds the index through the host and builds it from the records, waiting
  // for the build: 0, or the code of the build or of its start (the index
  // then stays added).  Raises what the add raises, and
  // `qrErrNoSuchIndex` (9997) "Index does not exist." when the added index
  // cannot be found.
  [[nodiscard]] int32_t AddAndBuildIndex(const TqrIndexDescriptor& index, bool primary);
  // Waits for the task to finish and frees it: the code of asking its
  // status, else its result.
  [[nodiscard]] static int32_t AwaitTask(TqrAbstractTaskInfo* task);
  void BindFields();
  // The value list into a key buffer: the number of segments set.
  int32_t FillKey(TqrCompKeyDescriptor& comp, const std::vector<Variant>& values, int32_t count,
                  int32_t partialLength, std::vector<uint8_t>& key);
  TqrMainIndicesDescriptor* Indices();

  TqrAbstractCursor* cursor_;
  SqlHostCursor* host_ = nullptr;  // the cursor's host services, found on first use
  std::string tableName_;
  std::string alias_;
  std::vector<uint8_t> lowKey_, highKey_, record_;
  std::vector<uint8_t> savedRecord_;  // the record kept across SetRange's key building
  TqrSqlDatabaseProxy* database_;
  std::string indexName_{qrSqlUnknownIndexName};
  bool endOfData_ = false;
  int32_t recordLength_ = 0;
  TqrSqlNode* owner_;
  bool bulkActive_ = false;
  int32_t bulkCount_ = 0;
  int32_t bulkBatches_ = 0;
  std::unique_ptr<TqrMemoryStream> bulk_;
  struct Notification {
    TqrSqlProxyNotification Procedure;
    void* Data;
  };
  std::vector<Notification> notifications_;
  std::string nonStrict_;
  bool nonStrictRead_ = false;
  std::vector<qrOwned<TqrSqlFieldProxy>> fields_;
  qrOwned<TqrDefaultValueHandler> defaults_;  // made by the first ApplyDefaults
  bool defaultsRead_ = false;
  // Private sort indices by name, each over a temporary table its proxy
  // owns; the current one or null.
  std::vector<std::pair<std::string, qrOwned<TqrSqlTableProxy>>> sortIndices_;
  TqrSqlTableProxy* activeSort_ = nullptr;
  TqrSqlTableProxy* FindSortIndex(std::string_view name);
  // Runs a restructure: the mapping by name before or after `change`, plus
  // the given renames (old, new).
  int32_t Restructure(bool mapBefore, const std::function<void(TqrDataDictionary&)>& change,
                      const std::vector<std::pair<std::string, std::string>>& renames = {});
  TqrFieldDescriptor* ColumnOf(TqrDataDictionary& dictionary, const std::string& name);
  void IterateSortIndex(void* data, bool backward, TqrSqlIterateCallback callback, void* object);
};

// ---------------------------------------------------------------------------
// Support objects

class TqrSqlDictionaryCache : public TqrObject {
  QR_CLASS(TqrSqlDictionaryCache, TqrObject)
 public:
  explicit TqrSqlDictionaryCache(TqrAbstractDatabase* database) : database_(database) {}
  void BeforeDestruction() override;
  // The table's dictionary, read once; null (and nothing cached) when the
  // read fails.
  TqrDataDictionary* GetDictionary(const std::string& tableName);

 private:
  TqrAbstractDatabase* database_;
  std::vector<std::pair<std::string, TqrDataDictionary*>> cache_;  // sorted by upper-case name; owned
};

class TqrSqlSecondaryDatabase : public TqrObject {
  QR_CLASS(TqrSqlSecondaryDatabase, TqrObject)
 public:
  TqrSqlSecondaryDatabase(TqrSqlDatabaseProxy* proxy, std::string alias) : proxy_(proxy), alias_(std::move(alias)) {}
  void BeforeDestruction() override;
  TqrSqlDatabaseProxy* Proxy() const { return proxy_.get(); }
  const std::string& AliasName() const { return alias_; }

 private:
  qrOwned<TqrSqlDatabaseProxy> proxy_;
  std::string alias_;
};

class TqrSqlForeignKeyConstraint : public TqrObject {
  QR_CLASS(TqrSqlForeignKeyConstraint, TqrObject)
 public:
  void AddColumn(int32_t fieldNumber, TqrFieldType type) {
    columns_.push_back(fieldNumber);
    types_.push_back(type);
  }
  void AddReferencedColumn(const std::string& name) { ReferencedColumns.push_back(name); }
  int32_t GetColumn(int32_t i) const { return columns_.at(static_cast<size_t>(i)); }
  TqrFieldType GetColumnType(int32_t i) const { return types_.at(static_cast<size_t>(i)); }
  int32_t GetColumnCount() const { return static_cast<int32_t>(columns_.size()); }

  std::string Name;
  std::string TableName;
  std::string IndexName;
  std::vector<std::string> ReferencedColumns;
  int32_t UpdateAction = 0;
  int32_t DeleteAction = 0;

 private:
  std::vector<int32_t> columns_;
  std::vector<TqrFieldType> types_;
};

// The field names of one shared server table, sorted without case, each
// with its field number, so that FieldByName is a binary search.  One index
// serves every table proxy over the table; it is read-only once made.
struct TqrSqlFieldNameIndex {
  std::vector<std::pair<std::string, int32_t>> Entries;
  // The field number of the name, -1 when absent.
  int32_t Find(std::string_view name) const;
};

// Attaches the field-name index to a shared server table.
class TqrSqlFieldProxyListExtender : public TqrBaseEngineExtender {
  QR_CLASS(TqrSqlFieldProxyListExtender, TqrBaseEngineExtender)
 public:
  // The proxy must have a cursor; its field names make the index.
  TqrSqlFieldProxyListExtender(TqrExtendableServerObject* table, TqrSqlTableProxy* proxy);
  void BeforeDestruction() override;
  // The table's going frees the index: from then on its proxies search
  // their own lists.
  int32_t Notify(uint8_t action, bool before, TqrNotifyArgs args) override;
  // Null unless the proxy's cursor has a shared table (see
  // SqlHostCursor::HostSharedTable); otherwise that table's index, made on
  // first use.
  static const TqrSqlFieldNameIndex* GetNameIndex(TqrSqlTableProxy* proxy);
  // The same for a given shared table.
  static const TqrSqlFieldNameIndex* GetNameIndexOf(TqrExtendableServerObject* table, TqrSqlTableProxy* proxy);
  const TqrSqlFieldNameIndex* NameIndex() const { return index_.get(); }

 private:
  std::unique_ptr<TqrSqlFieldNameIndex> index_;
};

// A new reference of the referential-integrity descriptor, from the table
// `self` to `target`: the table itself, a nested table of it
// ("table:nested"), or another table.
TqrReferenceDescriptor* qrSqlNewReference(TqrRefIntegrityDescriptor& refs, const std::string& self,
                                          const std::string& target);

// Attaches one database proxy to a server database.
class TqrSqlDatabaseProxyExtender : public TqrBaseEngineExtender {
  QR_CLASS(TqrSqlDatabaseProxyExtender, TqrBaseEngineExtender)
 public:
  TqrSqlDatabaseProxyExtender(TqrAbstractDatabase* database, uint32_t locale, int32_t dictionaryMode);
  void BeforeDestruction() override;
  int32_t Notify(uint8_t action, bool before, TqrNotifyArgs args) override;
  // The proxy attached to the database, made on the first call.
  static TqrSqlDatabaseProxy* GetProxy(TqrAbstractDatabase* database, uint32_t locale, int32_t dictionaryMode);
  static TqrSqlDatabaseProxy* GetProxyForCursor(TqrAbstractCursor* cursor, uint32_t locale, int32_t dictionaryMode);
  TqrSqlDatabaseProxy* Proxy() const { return proxy_.get(); }

 private:
  qrOwned<TqrSqlDatabaseProxy> proxy_;
};

// Watches a database opened by a proxy's GetDatabase: when the database
// goes first, the proxy that opened it forgets it.
class TqrSqlSecondaryDatabaseWatch : public TqrBaseEngineExtender {
  QR_CLASS(TqrSqlSecondaryDatabaseWatch, TqrBaseEngineExtender)
 public:
  TqrSqlSecondaryDatabaseWatch(TqrAbstractDatabase* database, TqrSqlDatabaseProxy* opener);
  int32_t Notify(uint8_t action, bool before, TqrNotifyArgs args) override;

 private:
  TqrAbstractDatabase* database_;
  TqrSqlDatabaseProxy* opener_;
};

// Copies one field of the source proxy's current record into a fixed target
// record buffer.
class TqrSqlAbstractFieldCopier {
 public:
  virtual ~TqrSqlAbstractFieldCopier() = default;
  virtual void Execute() = 0;
};

// Fields of equal type: the bytes move as they are.
class TqrSqlBlitFieldCopier : public TqrSqlAbstractFieldCopier {
 public:
  TqrSqlBlitFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target);
  void Execute() override;

 protected:
  TqrSqlTableProxy* source_;
  int32_t sourceField_;
  int32_t targetField_;
  TqrFieldsDescriptor* sourceFields_;
  TqrFieldsDescriptor* targetFields_;
  uint8_t* target_;
  int32_t length_;
};

// The blit copy for records whose field numbers fit a byte: the same result
// with the null bit read directly and the bytes moved in words.
class TqrSqlNarrowBlitFieldCopier : public TqrSqlBlitFieldCopier {
 public:
  using TqrSqlBlitFieldCopier::TqrSqlBlitFieldCopier;
  void Execute() override;
};

// Fields of other types: the value goes through the field mapper chosen for
// the pair (no data loss allowed).  A mapper result of 1 leaves the target
// null; any other non-zero result raises `EqrSqlMapFieldCopierException`
// with that code.  A pair no mapper converts cannot be made
// (`qrErrInvalidFieldType` (10000)).
class TqrSqlMapFieldCopier : public TqrSqlAbstractFieldCopier {
 public:
  TqrSqlMapFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target);
  ~TqrSqlMapFieldCopier() override;
  void Execute() override;

 protected:
  void Store(int32_t result);

  TqrSqlTableProxy* source_;
  int32_t sourceField_;
  int32_t targetField_;
  TqrFieldsDescriptor* sourceFields_;
  TqrFieldsDescriptor* targetFields_;
  uint8_t* target_;
  qrOwned<TqrFieldMapperDescriptor> descriptor_;
  qrOwned<TqrBaseFieldMapper> mapper_;
  TqrFieldMapMethod method_;
};

class TqrSqlNarrowMapFieldCopier : public TqrSqlMapFieldCopier {
 public:
  using TqrSqlMapFieldCopier::TqrSqlMapFieldCopier;
  void Execute() override;
};

// BLOBs by value: the source's content written into a new BLOB of the
// target.  The two fields must be of one type.
class TqrSqlBLOBFieldCopier : public TqrSqlAbstractFieldCopier {
 public:
  TqrSqlBLOBFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target);
  void Execute() override;

 protected:
  TqrSqlFieldProxy* source_;
  TqrSqlFieldProxy* target_;
};

// BLOBs as links: a target that owns its table gets a BLOB linking to the
// source's (or to what the source itself links to); any other target gets
// the content.
class TqrSqlBLOBFieldRefCopier : public TqrSqlBLOBFieldCopier {
 public:
  using TqrSqlBLOBFieldCopier::TqrSqlBLOBFieldCopier;
  void Execute() override;
};

// Any pair: the source's value stored with SetValue (no truncation, format
// settings).
class TqrSqlCalcFieldCopier : public TqrSqlAbstractFieldCopier {
 public:
  TqrSqlCalcFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target) : source_(source), target_(target) {}
  void Execute() override;

 private:
  TqrSqlFieldProxy* source_;
  TqrSqlFieldProxy* target_;
};

// Copies the source proxy's current record into the target proxy's record
// buffer: one block move when both records have one layout (every field,
// in order, of equal type and units, no BLOB, from one proxy to one), else
// field by field in the order the pairs were added.  The choice is made at
// the first Execute and kept.
class TqrSqlRecordCopier {
 public:
  TqrSqlRecordCopier(bool blobCopyMode, bool blobLink) : blobCopyMode_(blobCopyMode), blobLink_(blobLink) {}
  void AddFieldPair(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target);
  void Execute();

  bool Prepared() const { return prepared_; }
  bool BlockCopy() const { return blockCopy_; }
  bool FieldByField() const { return fieldByField_; }
  bool HasBlob() const { return hasBlob_; }
  int32_t CopierCount() const { return static_cast<int32_t>(copiers_.size() + pending_.size()); }

 private:
  void MakePendingCopiers();

  std::vector<std::unique_ptr<TqrSqlAbstractFieldCopier>> copiers_;
  // The leading pairs of one layout, whose mappers are made only when the
  // copy turns out to go field by field.
  struct PendingPair {
    TqrSqlFieldProxy* Source;
    TqrSqlFieldProxy* Target;
  };
  std::vector<PendingPair> pending_;
  bool blobCopyMode_;
  bool blobLink_;
  bool prepared_ = false;
  bool blockCopy_ = false;
  int32_t nextBlockField_ = 0;
  TqrSqlTableProxy* source_ = nullptr;
  TqrSqlTableProxy* target_ = nullptr;
  bool fieldByField_ = false;
  bool hasBlob_ = false;
  int32_t blockLength_ = 0;
};

// The set of row combinations a join has produced: tuples of the members'
// current reference numbers.  Prime bucket counts from 16843 up, grown when
// the entries pass four per bucket; it never shrinks.
class TqrNRecordHash {
 public:
  TqrNRecordHash();
  ~TqrNRecordHash();
  TqrNRecordHash(const TqrNRecordHash&) = delete;
  TqrNRecordHash& operator=(const TqrNRecordHash&) = delete;

  void AddTable(TqrSqlTableProxy* table) { members_.push_back(table); }
  // False (nothing added) when the current combination is there already.
  bool AddCurrentRow();
  bool ContainsCurrentRow();

  int64_t EntryCount() const { return entries_; }
  int32_t SizeIndex() const { return sizeIndex_; }
  uint32_t BucketCount() const { return static_cast<uint32_t>(buckets_.size()); }
  // The bucket-independent hash of a tuple.
  static uint32_t TupleHash(const uint64_t* refs, size_t count);

 private:
  struct Node {
    Node* Next;
    std::vector<uint64_t> Tuple;
  };
  void CurrentTuple(std::vector<uint64_t>& tuple);
  Node* Find(const std::vector<uint64_t>& tuple);
  void Grow();

  std::vector<TqrSqlTableProxy*> members_;
  bool atMinimum_ = true;
  int64_t entries_ = 0;
  int32_t sizeIndex_ = 8;
  int32_t minimumSizeIndex_ = 8;
  std::vector<Node*> buckets_;
};

// ---------------------------------------------------------------------------
// Database proxy

class TqrSqlDatabaseProxy : public TqrObject {
  QR_CLASS(TqrSqlDatabaseProxy, TqrObject)
 public:
  TqrSqlDatabaseProxy(TqrAbstractDatabase* database, int32_t dictionaryMode, uint32_t locale);
  void BeforeDestruction() override;

  void Close();
  void ResetStatementState();
  void CloseTempTables();
  // The names of the temporary tables open now; closes every one not among
  // `keep` (a failing batch closes what it made, and only that).
  std::vector<std::string> TempTableNames() const;
  void CloseTempTablesExcept(const std::vector<std::string>& keep);

  // Null when the table is not there (or, without raiseOnError, cannot be
  // opened). access: 0 read-only shared, 1 read-write shared, 2 read-write
  // exclusive.
  TqrSqlTableProxy* OpenTable(TqrSqlNode* owner, const std::string& alias, const std::string& password,
                              bool raiseOnError, int32_t access, const std::string& proxyAlias,
                              const std::string& tableName);
  bool TableExists(const std::string& name, const std::string& password = {});
  // Meta-tables are built by the catalogue; without it no name opens one.
  TqrSqlTableProxy* OpenSystemTable(TqrSqlNode* owner, const std::string& name);
  TqrSqlTableProxy* OpenTempTable(TqrSqlNode* owner, const std::string& name);
  void RegisterTempTable(const std::string& name, TqrAbstractCursor* cursor);
  [[nodiscard]] int32_t TryDropTable(const std::string& name);
  void DropTable(const std::string& name);

  struct CreateTableArgs {
    std::string Name;
    int32_t Kind = 0;  // 0 by the server, 1 in memory, 2 temporary in the database, 3 temporary of this proxy
    std::string Password;
    std::string Description;
    std::string RecordEngine;
    std::string EncryptionEngine;
    int32_t BlockSizeCode = 0;
    int32_t InitialSize = 0;
    int32_t GrowSize = 0;
    uint32_t LocaleId = 0;
    int32_t CodePage = 0;
    bool LocaleFlags[5] = {false, false, false, false, false};
    TqrSqlFieldDefList* Fields = nullptr;
    // kind, primary, name position, then (field, descending) pairs closed by -1; repeated.
    std::vector<int32_t> Keys;
    std::vector<std::string> IndexConstraintNames;
    std::vector<TqrSqlForeignKeyConstraint*> ForeignKeys;
    // CHECK constraints: the name (empty for a default one) and the
    // condition, kept apart ("@" may be part of either).
    struct Check {
      std::string Name;
      std::u16string Expression;
    };
    std::vector<Check> Checks;
    // The engine's reserved names ("$" first) are refused unless set.
    bool AllowReservedName = false;
  };
  void CreateTable(const CreateTableArgs& args);
  // FOREIGN KEY ... REFERENCES: the name of the referenced table's unique
  // index the key refers to.  With referenced columns named, the first index
  // of unique keys without filter whose key is exactly those columns, each
  // of a type compatible with the referring column's; without, the primary
  // key, whose column names then fill `referencedColumns`.  `defining` is
  // the table being defined, needed when it refers to itself (a raise
  // without it).  Raises "Table \"%s\" could not be opened", "Error: Table
  // \"%s\" does not contain a column named \"%s\"", the two "does not have"
  // messages and "Type mismatch on foreign reference key. ...".
  std::string ResolveReferencedKey(const std::string& referencedTable, const std::string& referringTable,
                                   const std::vector<std::string>& referringColumns,
                                   const TqrSqlForeignKeyConstraint& constraint, TqrSqlTableProxy* defining,
                                   std::vector<std::string>& referencedColumns);
  TqrSqlTableProxy* CreateTempTable(TqrSqlNode* owner, TqrSqlFieldDefList& fields);
  // Whether a work table made by CreateTempTable holds columns as a new one
  // from these definitions would (the dictionary settles sizes left at 0):
  // one that does can be emptied and used again.
  bool TempTableFits(TqrSqlTableProxy& table, TqrSqlFieldDefList& fields);
  TqrSqlTableProxy* CreateSortTable(TqrSqlNode* owner, TqrSqlFieldDefList& fields,
                                    const std::vector<int32_t>& keyFields, const std::string& indexName);
  TqrSqlDatabaseProxy* GetDatabase(const std::string& alias);
  // A database opened by GetDatabase is going (its session ends and frees
  // it, maybe before this proxy's own database): its proxy closes while
  // the database still stands and frees nothing of it twice.
  void ForgetSecondary(TqrAbstractDatabase* database);
  // Another table of the database (names holding "$SQL$" skipped) that
  // refers to the table, or to its column, through ReferencesTable or
  // ReferencesColumn; its name in `referencing`.  A table that cannot be
  // opened raises.
  bool FindTableReferencing(const std::string& tableName, std::string& referencing);
  bool FindTableReferencingColumn(const std::string& tableName, const std::string& columnName,
                                  std::string& referencing);

  [[nodiscard]] int32_t StartTransaction(bool snapshot, bool implicit);
  int32_t StartTransactionWith(const std::vector<TqrSqlTableProxy*>& proxies, bool implicit, bool returnCode);
  void Commit();
  void Rollback();
  bool GetInTransaction() const { return InTransaction; }
  // The transaction level one data-changing statement runs in: without an
  // explicit transaction a transaction of its own holding the tables given,
  // else a level nested in the open one, so that a failure undoes this
  // statement alone.  The start answers the engine's code and the depth it
  // opened; the commit hands the level's changes to the level around it.
  [[nodiscard]] int32_t StartStatementLevel(const std::vector<TqrSqlTableProxy*>& tables, int32_t& depth);
  void CommitStatementLevel();
  // Rolls back every level from `depth` inwards.  The error that led here
  // stays the pending one; a refused rollback is dropped for it.
  void RollbackStatementLevel(int32_t depth);

  // Null for 0; an unsigned 32-bit value otherwise.
  void GetLastAutoInc(Variant& value);
  void SetLastAutoInc(uint32_t value) { lastAutoInc_ = value; }
  std::string GetCurrentUser();
  void AddPasswords(const std::vector<std::string>& passwords);
  void RemovePasswords(const std::vector<std::string>& passwords);
  void RemoveAllPasswords();
  void BeginDictionaryCache();
  TqrDataDictionary* GetCachedDictionary(const std::string& tableName);
  void EndDictionaryCache();

  TqrAbstractDatabase* Database() const { return database_; }
  SqlHostDatabase& Host();
  bool Closing() const { return closing_; }
  uint32_t Locale() const { return locale_; }
  int32_t DictionaryMode() const { return dictionaryMode_; }
  // The stored-routine dictionary of this database in the proxy's dictionary
  // mode, made on first use (which opens, and on a database open for
  // writing creates, the routine tables); owned by the proxy.
  TqrSqlPSMDictionary* RoutineDictionary();
  const TFormatSettings& FormatSettings() const { return formatSettings_; }
  bool IsTempTableCursor(TqrAbstractCursor* cursor) const;
  void ForgetTempTableCursor(TqrAbstractCursor* cursor);
  int32_t SecondaryCount() const { return static_cast<int32_t>(secondaries_.size()); }

  bool InTransaction = false;
  bool OwnsDatabase = false;

 private:
  TqrDataDictionary* BuildDictionary(TqrSqlFieldDefList& fields);
  void ReleaseSecondaries();

  bool closing_ = false;
  int32_t dictionaryMode_;
  TqrAbstractDatabase* database_;
  std::vector<std::pair<std::string, TqrAbstractCursor*>> tempTables_;  // sorted by name; cursors owned
  uint32_t lastAutoInc_ = 0;
  uint32_t locale_;
  TFormatSettings formatSettings_;
  std::vector<qrOwned<TqrSqlSecondaryDatabase>> secondaries_;
  qrOwned<TqrSqlDictionaryCache> cache_;
  int32_t cacheNesting_ = 0;
  TqrSqlPSMDictionary* routines_ = nullptr;  // owned
  bool destroying_ = false;
};

}  // namespace qr
