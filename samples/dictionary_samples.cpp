/*
 * Builds two sample dictionaries by name, prints a dictionary as indented text and names the parts
 * in which two of them differ. MakeAll fills a new dictionary step by step, files and storage
 * first, then fields, then the indices whose keys refer to those fields, and last the nested
 * tables. For the dump, qrDumpDictionary writes the lines that belong to the dictionary alone and
 * leaves the rest to Dumper::Table, which calls itself for nested tables. Each Dumper method
 * appends to the one `text`, so the order of calls is the order of the output.
 */
#include "samples/dictionary_samples.h"

#include <cstdio>

#include "dictionary/qrsdDataDictionary.h"

namespace qr {

namespace {

using FT = TqrFieldType;

// One AddField call as data: MakeAll passes the members on unchanged and makes the field's
// description from the name.
struct SampleField {
  const char* name;
  FT type;
  int32_t units;
  int32_t decimals;
  bool required;
};

// Every field type once, in ordinal order.
const SampleField kAllFields[] = {
    {"Flag", FT::qrtBoolean, 0, 0, false},       {"Letter", FT::qrtChar, 1, 0, false},
    {"WideLetter", FT::qrtWideChar, 1, 0, false}, {"Small", FT::qrtByte, 3, 0, false},
    {"Word", FT::qrtWord16, 5, 0, false},         {"DWord", FT::qrtWord32, 10, 0, false},
    {"Tiny", FT::qrtInt8, 3, 0, false},           {"Short", FT::qrtInt16, 5, 0, false},
    {"Id", FT::qrtInt32, 10, 0, true},            {"Big", FT::qrtInt64, 20, 0, false},
    {"Counter", FT::qrtAutoInc, 0, 0, false},     {"Ratio", FT::qrtSingle, 7, 2, false},
    {"Amount", FT::qrtDouble, 15, 4, false},      {"Precise", FT::qrtExtended, 19, 6, false},
    {"Price", FT::qrtCurrency, 10, 2, false},     {"Day", FT::qrtDate, 0, 0, false},
    {"Clock", FT::qrtTime, 0, 0, false},          {"Stamp", FT::qrtDateTime, 0, 0, false},
    {"Span", FT::qrtInterval, 0, 0, false},       {"Data", FT::qrtBlob, 0, 0, false},
    {"Memo", FT::qrtBlobMemo, 0, 0, false},       {"Picture", FT::qrtBlobGraphic, 0, 0, false},
    {"Bytes", FT::qrtByteArray, 16, 0, false},    {"Name", FT::qrtShortString, 40, 0, false},
    {"Line", FT::qrtNullString, 30, 0, false},    {"Title", FT::qrtWideString, 20, 0, false},
    {"Revision", FT::qrtRecRev, 0, 0, false},     {"Guid", FT::qrtGuid, 0, 0, true},
    {"Rate", FT::qrtBCD, 12, 2, false},           {"WideMemo", FT::qrtBlobWideMemo, 0, 0, false},
    {"Total", FT::qrtFmtBCD, 20, 4, false},
};

// The caller owns the result. Where a Create or Add call is given a class and its result is cast,
// the cast is unchecked: the class passed and the type cast to have to be changed together.
TqrDataDictionary* MakeAll() {
  // Holds the dictionary while it is being filled; the release at the end hands it to the caller.
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  // The assignment replaces the whole list. In the dump these appear at the end of the
  // dictionary's line as [Purpose=sample] [Owner=qrtool].
  d->GetNameValues() = {"Purpose=sample", "Owner=qrtool"};
  d->CreateLocaleDescriptor()->SetLocale(0x040C);

  TqrFilesDescriptor* files = d->GetFilesDescriptor();
  // A new dictionary already has file 0; the file added next is number 1, which the blob
  // descriptors below refer to.
  files->GetFile(0)->SetBlockSize(1);
  TqrFileDescriptor* blobFile = files->AddFile("blb", 2, "BLOB file");
  blobFile->SetInitialSize(8);
  blobFile->SetGrowSize(2);
  d->GetStreamDescriptor()->SetStreamEngine("Streams");

  auto* record = static_cast<TqrHeapRecordDescriptor*>(d->CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()));
  record->SetRecordEngine("Variable");
  record->CreateHeapDescriptor()->CreateBlockHeapDescriptor()->SetEngine("BlockHeap");
  record->CreateRecordCompressionDescriptor();
  auto* blob = static_cast<TqrHeapBlobDescriptor*>(d->CreateBlobDescriptor(&TqrHeapBlobDescriptor::StaticClass()));
  // Blobs go to the "blb" file added above, not to file 0.
  blob->SetFileNumber(1);
  blob->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
  auto* autoInc = static_cast<TqrAdvAutoIncDescriptor*>(d->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
  // Values that are easy to recognize in the dump, which shows them as start=100 increment=5 for
  // this descriptor class only.
  autoInc->SetStartValue(100);
  autoInc->SetIncrement(5);

  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  // Fields are added in array order, so the position in kAllFields decides the field's place: Id
  // is entry 8 and Name entry 23, counted from 0. The first field gets the description "The Flag
  // field".
  for (const SampleField& f : kAllFields)
    fields->AddField(f.name, std::string("The ") + f.name + " field", f.type, f.units, f.decimals, f.required);
  // Looked up by name, so that a change in the order of kAllFields does not make this code set up
  // another field.
  TqrFieldDescriptor* name = fields->GetField(fields->FieldIndex("Name"));
  // This locale belongs to the field alone, next to the dictionary's own one; the dump shows it on
  // a line below the field.
  TqrLocaleDescriptor* nameLocale = name->CreateLocaleDescriptor();
  nameLocale->SetLocale(0x0407);
  nameLocale->SetOverrideCodePage(1252);
  fields->GetField(fields->FieldIndex("Revision"))->SetHidden(true);
  fields->GetField(fields->FieldIndex("Id"))->SetUniqueName("FieldId");

  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  indices->SetIndicesEngine("Indices");
  // Two key fields of different kinds: Name as text with its own rules, then Id in descending
  // order. The key class is given explicitly, which is what the cast of the key below relies on.
  TqrIndexDescriptor* byName =
      indices->AddIndex("ByName", 0, nullptr, &TqrCompKeyDescriptor::StaticClass(), "Name, then Id", 2);
  byName->SetUniqueName("IX_ByName");
  auto* nameKey = static_cast<TqrCompKeyDescriptor*>(byName->GetKeyDescriptor());
  // The text settings that follow exist on the text key field class, hence the explicit class
  // here; the Id key field below takes the default one.
  auto* textField = static_cast<TqrTextKeyFieldDescriptor*>(
      nameKey->AddKeyField(fields->FieldIndex("Name"), &TqrTextKeyFieldDescriptor::StaticClass()));
  textField->SetIgnoreCase(true);
  textField->SetKeyCharLimit(10);
  textField->SetKeyByteLimit(30);
  textField->SetDescription("name, case-insensitive");
  // A locale for the key field itself, separate from the one set on the Name field above. A change
  // to one has to be made in the other as well if they are to stay alike.
  TqrLocaleDescriptor* keyLocale = textField->CreateLocaleDescriptor();
  keyLocale->SetLocale(0x0407);
  keyLocale->SetCompareFlags(TqrLocaleDescriptor::qrCompareIgnoreNonSpace | TqrLocaleDescriptor::qrCompareStringSort);
  TqrKeyFieldDescriptor* idField = nameKey->AddKeyField(fields->FieldIndex("Id"));
  idField->SetAscending(false);
  idField->SetNullBehaviour(TqrNullBehaviour::nbBottom);

  // Id and Guid are the only entries of kAllFields marked as required, which fits a key class that
  // takes no nulls.
  TqrIndexDescriptor* byId =
      indices->AddIndex("ById", 1, nullptr, &TqrNoNullCompKeyDescriptor::StaticClass(), "Id and Guid", 0);
  auto* idKey = static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor());
  idKey->AddKeyField(fields->FieldIndex("Id"));
  idKey->AddKeyField(fields->FieldIndex("Guid"));
  byId->SetIndexEngine("BTree");

  TqrIndexDescriptor* byTitle =
      indices->AddIndex("ByTitle", 0, nullptr, nullptr, "Title with its own locale", 1);
  // No key class was passed for this index, so the cast relies on the default being a
  // TqrCompKeyDescriptor. The same holds for "ByLine" further down.
  auto* titleKey = static_cast<TqrCompKeyDescriptor*>(byTitle->GetKeyDescriptor());
  // The third kind of key field, with a named engine and a locale that differs from the
  // dictionary's and from the one used for Name.
  auto* extField = static_cast<TqrExtTextKeyFieldDescriptor*>(
      titleKey->AddKeyField(fields->FieldIndex("Title"), &TqrExtTextKeyFieldDescriptor::StaticClass()));
  extField->SetKeyFieldEngine("TqrCompositeKeyFieldEngine");
  extField->CreateLocaleDescriptor()->SetLocale(0x0809);
  // Of the three null behaviours in this sample this is the second one set explicitly; key fields
  // without such a call keep their default.
  TqrKeyFieldDescriptor* lineField = titleKey->AddKeyField(fields->FieldIndex("Line"));
  lineField->SetNullBehaviour(TqrNullBehaviour::nbFilterNull);
  indices->SetDefaultIndex(1);

  d->GetCustomDescriptors()->AddCustom("Notes")->GetNameValues() = {"Text=free"};

  // A nested table has its own fields, storage descriptors and indices, and can hold further
  // tables, as "Details" below shows.
  TqrNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  TqrFieldsDescriptor* lineFields = lines->GetFieldsDescriptor();
  // Field numbers start again at 0 in each table: LineNo is 0 here, whatever the dictionary's own
  // fields are.
  lineFields->AddField("LineNo", "Line number", FT::qrtInt32, 0, 0, true);
  lineFields->AddField("Text", "Line text", FT::qrtShortString, 20, 0, false);
  lineFields->AddField("Notes", "Line notes", FT::qrtBlobMemo, 0, 0, false);
  lineFields->AddField("Seq", "Sequence", FT::qrtAutoInc, 0, 0, false);
  lines->CreateRecordDescriptor();
  // Notes is a memo and Seq an auto-increment field, so the table gets a blob and an auto-inc
  // descriptor of its own. The blobs share file 1 with the dictionary's.
  lines->CreateBlobDescriptor(&TqrBaseBlobDescriptor::StaticClass())->SetFileNumber(1);
  lines->CreateAutoIncDescriptor()->SetAutoIncEngine("Counter");
  // The nested table's indices descriptor is created here, while the dictionary's own is simply
  // fetched above.
  TqrIndexDescriptor* byLine =
      lines->CreateIndicesDescriptor()->AddIndex("ByLine", 0, nullptr, nullptr, "Line number", 0);
  // Field 0 of "Lines", that is LineNo; the number depends on LineNo being added first.
  static_cast<TqrCompKeyDescriptor*>(byLine->GetKeyDescriptor())->AddKeyField(0);
  // A second level of nesting, which makes Dumper::Table call itself from within a nested call.
  TqrNestedTableDescriptor* details = lines->GetTablesDescriptor()->AddTable("Details");
  details->GetFieldsDescriptor()->AddField("Code", "Detail code", FT::qrtChar, 1, 0, false);
  details->CreateRecordDescriptor();
  return d.release();
}

// The quotes make an empty text visible: a field without a description shows as description="".
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The common end of an item's line. It begins with a space, so callers append it directly; an
// empty constraint name is left out, and each name-value pair gets its own brackets.
std::string ItemTail(const TqrDictionaryItem& item) {
  std::string s = " id=" + std::to_string(item.GetID());
  if (!item.GetConstraintName().empty()) s += " constraint=" + Quote(item.GetConstraintName());
  for (const std::string& nv : item.GetNameValues()) s += " [" + nv + "]";
  return s;
}

// Collects the dump in `text`. The methods take the depth of their first line and put details one
// or two levels deeper; Locale and Heap write nothing for null, so callers can pass an optional
// descriptor without a test.
class Dumper {
 public:
  std::string text;

  // Two spaces per level: depth 2 indents by four. The depth must not be negative, as the cast to
  // size_t would make it a huge count.
  void Line(int depth, const std::string& s) { text += std::string(static_cast<size_t>(depth) * 2, ' ') + s + "\n"; }

  void Locale(int depth, const char* label, const TqrLocaleDescriptor* locale) {
    if (!locale) return;
    char lcid[16];
    // Padded to at least four hex digits, so 0x40C is shown as 0x040C.
    std::snprintf(lcid, sizeof lcid, "0x%04X", locale->GetLocale());
    std::string options;
    // One digit per option, option 0 first: with only options 1 and 3 set the text is "01010".
    for (int i = 0; i < 5; ++i) options += locale->GetOption(i) ? '1' : '0';
    Line(depth, std::string(label) + ": " + std::string(locale->ClassName()) + " lcid=" + lcid + " options=" +
                    options + " codepage=" + std::to_string(locale->GetOverrideCodePage()) + ItemTail(*locale));
  }

  void Heap(int depth, const TqrBaseHeapDescriptor* heap) {
    if (!heap) return;
    Line(depth, "heap: " + std::string(heap->ClassName()) + " engine=" + heap->GetEngine() + ItemTail(*heap));
    // A heap may have no block heap; then its own line is all there is.
    if (const TqrBaseBlockHeapDescriptor* bh = heap->GetBlockHeapDescriptor())
      Line(depth + 1, "block heap: " + std::string(bh->ClassName()) + " engine=" + bh->GetEngine() + ItemTail(*bh));
  }

  // Serves the dictionary and its nested tables alike. Locale, record, blob, auto-inc and indices
  // may be missing and are then left out; the fields, custom descriptors and tables are used
  // without a test, so a table must have these three, even if empty.
  void Table(int depth, TqrBaseTableDescriptor& t) {
    Locale(depth, "locale", t.GetOwnLocaleDescriptor());
    if (const TqrBaseRecordDescriptor* r = t.GetRecordDescriptor()) {
      Line(depth, "record: " + std::string(r->ClassName()) + " engine=" + r->GetRecordEngine() +
                      " file=" + std::to_string(r->GetFileNumber()) + " section=" + r->GetHeaderSection() +
                      ItemTail(*r));
      // The heap and compression getters belong to this class, so the class test has to come
      // before the cast.
      if (r->Is<TqrHeapRecordDescriptor>()) {
        auto* hr = static_cast<const TqrHeapRecordDescriptor*>(r);
        Heap(depth + 1, hr->GetHeapDescriptor());
        if (const TqrBaseRecordCompressionDescriptor* c = hr->GetRecordCompressionDescriptor())
          Line(depth + 1, "compression: " + std::string(c->ClassName()) + " engine=" + c->GetEngine() + ItemTail(*c));
      }
    }
    if (const TqrBaseBlobDescriptor* b = t.GetBlobDescriptor()) {
      Line(depth, "blob: " + std::string(b->ClassName()) + " engine=" + b->GetBlobEngine() +
                      " file=" + std::to_string(b->GetFileNumber()) + ItemTail(*b));
      if (b->Is<TqrHeapBlobDescriptor>()) Heap(depth + 1, static_cast<const TqrHeapBlobDescriptor*>(b)->GetHeapDescriptor());
    }
    if (const TqrBaseAutoIncDescriptor* a = t.GetAutoIncDescriptor()) {
      std::string s = "autoinc: " + std::string(a->ClassName()) + " engine=" + a->GetAutoIncEngine() +
                      " file=" + std::to_string(a->GetFileNumber());
      // Start and increment are added before the item tail, so that the id still follows the
      // descriptor's own values.
      if (a->Is<TqrAdvAutoIncDescriptor>()) {
        auto* adv = static_cast<const TqrAdvAutoIncDescriptor*>(a);
        s += " start=" + std::to_string(adv->GetStartValue()) + " increment=" + std::to_string(adv->GetIncrement());
      }
      Line(depth, s + ItemTail(*a));
    }
    TqrFieldsDescriptor* fields = t.GetFieldsDescriptor();
    Line(depth, "fields: count=" + std::to_string(fields->Count()) + " logical=" +
                    std::to_string(fields->GetLogicalLength()) + " data=" + std::to_string(fields->GetDataLength()) +
                    " record=" + std::to_string(fields->GetRecordLength()) + ItemTail(*fields));
    // Each field stands one level below the "fields" line and its locale one further: for the
    // dictionary, dumped at depth 1, that is four and six spaces.
    for (TqrFieldDescriptor* f : fields->GetFields()) {
      Line(depth + 1, "field " + std::to_string(f->GetNumber()) + " " + Quote(f->GetName()) + " " +
                          std::string(qrFieldTypeEnumName(f->FieldType())) + " units=" + std::to_string(f->fdUnits) +
                          " decimals=" + std::to_string(f->fdDecPl) + " offset=" + std::to_string(f->fdOffset) +
                          " length=" + std::to_string(f->fdLength) + " required=" + (f->fdRequired ? "1" : "0") +
                          " hidden=" + (f->GetHidden() ? "1" : "0") + " description=" + Quote(f->GetDescription()) +
                          ItemTail(*f));
      Locale(depth + 2, "locale", f->GetOwnLocaleDescriptor());
    }
    // Null for a table without indices; an indices descriptor with no index in it still gets its
    // line with count=0.
    if (TqrMainIndicesDescriptor* indices = t.GetIndicesDescriptor()) {
      Line(depth, "indices: count=" + std::to_string(indices->Count()) + " engine=" + indices->GetIndicesEngine() +
                      " default=" + std::to_string(indices->GetDefaultIndex()) + ItemTail(*indices));
      for (int32_t i = 0; i < indices->Count(); ++i) Index(depth + 1, *indices->GetIndex(i));
    }
    TqrCustomDescsDescriptor* customs = t.GetCustomDescriptors();
    for (int32_t i = 0; i < customs->Count(); ++i) {
      TqrBaseCustomDescriptor* c = customs->GetCustom(i);
      Line(depth, "custom " + std::to_string(i) + " " + Quote(c->GetName()) + " " + std::string(c->ClassName()) +
                      ItemTail(*c));
    }
    TqrTablesDescriptor* tables = t.GetTablesDescriptor();
    for (int32_t i = 0; i < tables->Count(); ++i) {
      TqrNestedTableDescriptor* n = tables->GetTableAt(i);
      Line(depth, "table " + Quote(n->GetTableName()) + " " + std::string(n->ClassName()) + ItemTail(*n));
      // Prints the nested table's contents one level below its heading. The recursion ends at
      // tables that hold no others.
      Table(depth + 1, *n);
    }
  }

  // The index's line, its key one level deeper and the key fields two levels deeper. The key is
  // used without a test, so the index must have one.
  void Index(int depth, TqrIndexDescriptor& idx) {
    TqrBaseKeyDescriptor* key = idx.GetKeyDescriptor();
    Line(depth, "index " + std::to_string(idx.GetNumber()) + " " + Quote(idx.GetName()) + " " +
                    std::string(idx.ClassName()) + " engine=" + idx.GetIndexEngine() + " file=" +
                    std::to_string(idx.GetFileNumber()) + " duplicates=" + std::to_string(idx.GetDuplicates()) +
                    " description=" + Quote(idx.GetDescription()) + ItemTail(idx));
    Line(depth + 1, "key: " + std::string(key->ClassName()) + " length=" + std::to_string(key->GetKeyLength()) +
                        " nulls=" + (key->MayContainNulls() ? "1" : "0") + ItemTail(*key));
    // Only composite keys have key fields to list; for other key classes the dump ends at the key
    // line.
    if (!key->Is<TqrCompKeyDescriptor>()) return;
    auto* comp = static_cast<TqrCompKeyDescriptor*>(key);
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TqrKeyFieldDescriptor* kf = comp->GetKeyField(i);
      std::string s = "keyfield " + std::to_string(i) + " " + std::string(kf->ClassName()) +
                      " field=" + std::to_string(kf->GetFieldNumber()) + " ascending=" + (kf->GetAscending() ? "1" : "0") +
                      " nulls=" + qrNullBehaviourName(kf->GetNullBehaviour()) +
                      " bytes=" + std::to_string(kf->GetKeyByteLimit()) + " chars=" + std::to_string(kf->GetKeyCharLimit()) +
                      " length=" + std::to_string(kf->GetKeyLength());
      // Shown only for text key fields; a missing "ignorecase" means the key field is of another
      // class, not that the value is 0.
      if (kf->Is<TqrTextKeyFieldDescriptor>())
        s += std::string(" ignorecase=") + (static_cast<TqrTextKeyFieldDescriptor*>(kf)->GetIgnoreCase() ? "1" : "0");
      if (!kf->GetKeyFieldEngine().empty()) s += " engine=" + kf->GetKeyFieldEngine();
      Line(depth + 2, s + ItemTail(*kf));
      Locale(depth + 3, "locale", kf->GetOwnLocaleDescriptor());
    }
  }
};

}  // namespace

// The list is made at the first call and lives until the program ends, so callers may keep the
// reference. A new sample needs its name here and a branch in qrMakeSampleDictionary.
const std::vector<std::string>& qrSampleDictionaryNames() {
  static const std::vector<std::string> names = {"new", "all"};
  return names;
}

// Names must match exactly, including case. The caller owns the returned dictionary.
TqrDataDictionary* qrMakeSampleDictionary(std::string_view name) {
  if (name == "new") return qrNewDataDictionary();
  if (name == "all") return MakeAll();
  return nullptr;
}

std::string qrDumpDictionary(TqrDataDictionary& d) {
  Dumper out;
  out.Line(0, "dictionary " + Quote(d.GetBaseName()) + " version=" + std::to_string(d.GetVersion()) +
                  " signature=" + d.GetHeaderSignature() + " encryption=" + Quote(d.GetEncryptionEngine()) +
                  " currentid=" + std::to_string(d.GetCurrentID()) + " readonly=" + (d.GetReadOnly() ? "1" : "0") +
                  ItemTail(d));
  // The stream descriptor is optional, the files descriptor below is not.
  if (const TqrBaseStreamDescriptor* s = d.GetStreamDescriptor())
    out.Line(1, "stream: " + std::string(s->ClassName()) + " engine=" + s->GetStreamEngine() + ItemTail(*s));
  TqrFilesDescriptor* files = d.GetFilesDescriptor();
  out.Line(1, "files: count=" + std::to_string(files->Count()) + ItemTail(*files));
  for (int32_t i = 0; i < files->Count(); ++i) {
    TqrFileDescriptor* f = files->GetFile(i);
    out.Line(2, "file " + std::to_string(i) + " " + Quote(f->GetExtension()) + " " + std::string(f->ClassName()) +
                    " blocksize=" + std::to_string(f->GetBlockSizeBytes()) + " initial=" +
                    std::to_string(f->GetInitialSize()) + " grow=" + std::to_string(f->GetGrowSize()) +
                    " description=" + Quote(f->GetDescription()) + ItemTail(*f));
  }
  // Everything a nested table can have as well is printed here, one level below the dictionary's
  // line.
  out.Table(1, d);
  return out.text;
}

// The names come in the fixed order of the tests below, so two results can be compared directly.
std::vector<std::string> qrDictionaryDifferences(const TqrDataDictionary& a, const TqrDataDictionary& b) {
  std::vector<std::string> parts;
  if (!qrSameText(a.GetEncryptionEngine(), b.GetEncryptionEngine())) parts.push_back("encryption");
  if (!qrItemsEqual(a.GetStreamDescriptor(), b.GetStreamDescriptor())) parts.push_back("stream");
  if (!qrItemsEqual(a.GetFilesDescriptor(), b.GetFilesDescriptor())) parts.push_back("files");
  if (!qrItemsEqual(a.GetOwnLocaleDescriptor(), b.GetOwnLocaleDescriptor())) parts.push_back("locale");
  if (!qrItemsEqual(a.GetFieldsDescriptor(), b.GetFieldsDescriptor())) parts.push_back("fields");
  if (!qrItemsEqual(a.GetRecordDescriptor(), b.GetRecordDescriptor())) parts.push_back("record");
  if (!qrItemsEqual(a.GetBlobDescriptor(), b.GetBlobDescriptor())) parts.push_back("blob");
  if (!qrItemsEqual(a.GetAutoIncDescriptor(), b.GetAutoIncDescriptor())) parts.push_back("autoinc");
  if (!qrItemsEqual(a.GetIndicesDescriptor(), b.GetIndicesDescriptor())) parts.push_back("indices");
  if (!qrItemsEqual(a.GetCustomDescriptors(), b.GetCustomDescriptors())) parts.push_back("customs");
  if (!qrItemsEqual(a.GetTablesDescriptor(), b.GetTablesDescriptor())) parts.push_back("tables");
  // Catches a difference that none of the parts above shows. Without it an empty list could be
  // returned for dictionaries that IsEqual tells apart.
  if (parts.empty() && !a.IsEqual(b)) parts.push_back("dictionary");
  return parts;
}

}  // namespace qr
