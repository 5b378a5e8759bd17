// tokens and ucat: the full-text token pipeline and the Unicode categories
// its separator filters look up, from the shell; table-search and the
// full-text index of table-create: a table's token keys.
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "dictionary/token_key_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrllWideStringCategories.h"
#include "foundation/qrllWideStringList.h"
#include "foundation/qrsdTypes.h"
#include "qrtool.h"
#include "storage/tables/qrseFulltextEngineCursor.h"
#include "storage/tables/qrseFulltextEngineTable.h"
#include "storage/tables/qrseFulltextTokenIndex.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/table_fulltext.h"
#include "table_index_commands.h"
#include "table_support.h"
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// The table's indices and full-text engines joined to it; null (and nothing
// joined) without a full-text descriptor.
// The text goes through the engine's own path: a record of one wide-string
// field, its field extractor and a filter hub of the chosen filters.
int Tokens(const Args& a) {
  // map and fold stay empty when no such filter is wanted, and lcid stays 0 when no locale is
  // given.
  std::string text, separators = "DEFAULT", map, fold;
  bool haveText = false;
  long long lcid = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // Testing for the four options together lets one bounds check and one step over the value
    // serve them all.
    const bool option = arg == "--separators" || arg == "--map" || arg == "--fold" || arg == "--locale";
    if (option) {
      if (i + 1 >= a.size()) return BadArgument("tokens", arg + " needs a value");
      const std::string& value = a[++i];
      if (arg == "--separators") {
        if (value.empty()) return BadArgument("tokens", "--separators needs DEFAULT or at least one character");
        separators = value;
      } else if (arg == "--map") {
        if (value != "lower" && value != "upper") return BadArgument("tokens", "--map takes lower or upper");
        map = value;
      } else if (arg == "--fold") {
        if (value != "compose" && value != "decompose")
          return BadArgument("tokens", "--fold takes compose or decompose");
        fold = value;
      } else if (!ParseIntIn(value, 1, 0xFFFFFFFFll, lcid) || !qr::qrIsValidLocale(static_cast<qr::LCID>(lcid))) {
        return BadArgument("tokens", "LCID " + Quoted(value) + " is not a known locale");
      }
    } else if (!haveText) {
      // The flag, not the text, records that TEXT was seen. An empty text is therefore accepted
      // and makes a record with an empty field, while a second text ends in the usage message.
      text = arg;
      haveText = true;
    } else {
      return Usage("tokens");
    }
  }
  if (!haveText) return Usage("tokens");
  const std::u16string wide = qr::qrUtf8ToWide(text);
  // The limit counts UTF-16 code units, not characters: a character outside the basic plane counts
  // as two.
  if (wide.size() > 65535) return BadArgument("tokens", "TEXT is longer than 65535 UTF-16 code units");

  // Declared before the dictionary and so destroyed after it.
  DictionaryRegistration registration;
  qr::qrOwned<qr::TqrDataDictionary> dict{qr::qrNewDataDictionary()};
  qr::TqrFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The field is made as wide as the text, but at least one unit: "Alpha, beta" gives 11, an empty
  // text gives 1.
  fields->AddField("Text", "", qr::TqrFieldType::qrtWideString, std::max<int32_t>(1, static_cast<int32_t>(wide.size())),
                   0, false);
  // The record length depends on the fields, so the buffer can only be sized after AddField.
  // InitRecord then prepares it before the value is set.
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());
  fields->SetFieldFromVariant(record.data(), 0, qr::Variant(wide));

  // The extractor reads field 0 and the hub's own filter hub works on what it delivers. Filters
  // are added in the order separators, case mapping, composition.
  qr::qrOwned<qr::TqrTokenExtractorHubCursorEngine> hub(qr::create<qr::TqrTokenExtractorHubCursorEngine>());
  hub->AddExtractor(qr::create<qr::TqrFieldTokenExtractorCursorEngine>(*fields, 0));
  qr::TqrTokenFilterHubCursorEngine& filters = hub->FilterHub();
  if (separators == "DEFAULT") {
    filters.AddFilter(qr::create<qr::TqrCategorySeparatorTokenFilterCursorEngine>());
  } else {
    // Each distinct code unit gets one filter. Sorting first is needed because std::unique drops
    // only neighbours: ",;," becomes ",,;" and then ",;", which makes two filters.
    std::u16string chars = qr::qrUtf8ToWide(separators);
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    for (char16_t c : chars) filters.AddFilter(qr::create<qr::TqrWideCharSeparatorTokenFilterCursorEngine>(c));
  }
  // Still 0 when --locale was not given, which stands for the process locale in the case mapping.
  const auto locale = static_cast<qr::LCID>(lcid);
  // map and fold each hold one value, so at most one case filter and one composition filter are
  // added, whichever options were repeated.
  if (map == "lower") filters.AddFilter(qr::create<qr::TqrLowercaseLocaleMappingTokenFilterCursorEngine>(locale));
  if (map == "upper") filters.AddFilter(qr::create<qr::TqrUppercaseLocaleMappingTokenFilterCursorEngine>(locale));
  if (fold == "compose") filters.AddFilter(qr::create<qr::TqrPreComposeFoldStringTokenFilterCursorEngine>());
  if (fold == "decompose") filters.AddFilter(qr::create<qr::TqrDecomposeFoldStringTokenFilterCursorEngine>());

  // The record must be set before Reset, and Reset must come before the first NextToken. The hub
  // is given a pointer into record, so that buffer has to stay alive and unchanged until the loop
  // ends.
  hub->SetRecord(record.data(), false, 1);
  hub->Reset();
  // An empty token reference marks the end. The token is escaped so that a line break inside it
  // cannot split the output line.
  while (qr::IqrTokenRef t = hub->NextToken())
    std::printf("%s %d\n", Escape(qr::qrWideToUtf8(t->GetToken())).c_str(), static_cast<int>(t->GetDistance()));
  return 0;
}

// The names table-create gives the parts of its full-text index.
const char* const kFulltextIndex = "Text";
// The name of the ordinary index over the location field, which AddFulltextIndex creates for the
// full-text index to refer to.
const char* const kLocationIndex = "FtLocation";
// TokenTree looks the index up by this name in existing table files. Changing it would make
// table-search report that tables made earlier have no full-text index.
const char* const kTokenIndex = "FtTokens";

bool IsTextField(qr::TqrFieldType type) { return qr::qrIsStringFieldType(type); }

// The table index of the full-text keys, or null.
qr::TqrStaticKeyBstarTreeIndexEngine* TokenTree(qr::TqrFulltextExtension& fulltext) {
  // The result is null in three cases: the table has no main indices, none is called FtTokens, or
  // the one of that name is not a static-key B*-tree.
  qr::TqrBaseIndicesEngine* main = fulltext.TableEngine().MainIndices();
  if (!main) return nullptr;
  const int32_t n = main->Descriptor().GetIndexNumber(kTokenIndex);
  if (n < 0) return nullptr;
  return dynamic_cast<qr::TqrStaticKeyBstarTreeIndexEngine*>(main->GetIndexEngine(n));
}

// table-search: the word through the index's own filters, then the records
// whose key holds it.
int TableSearch(const Args& a) {
  // ParseOptions answers false when the command is to stop, and status then holds the exit code.
  Options o;
  int status = 0;
  if (!ParseOptions("table-search", a, {"--password"}, o, status)) return status;
  const std::vector<std::string>& positional = o.positional;
  if (positional.size() != 2) return Usage("table-search");
  TableClasses classes;
  OpenTable t(positional[0]);
  t.Open(o.Find("--password"));
  qr::TqrFulltextExtension* fulltext = t.fulltext;
  // The extension is tested first because a table without full text has none to ask. Both cases
  // end in the same message below.
  qr::TqrStaticKeyBstarTreeIndexEngine* tree = fulltext ? TokenTree(*fulltext) : nullptr;
  if (!tree) return Failure(positional[0], "the table has no full-text index made by table-create --fulltext");

  // The word is a record of one wide-string field read through the index's
  // filter hub, as the record's own fields are.
  const std::u16string wide = qr::qrUtf8ToWide(positional[1]);
  // An empty word is refused here, unlike in the tokens command, so the field width below needs no
  // minimum of 1.
  if (wide.empty() || wide.size() > 65535)
    return BadArgument("table-search", "WORD must hold 1 to 65535 UTF-16 code units");
  qr::qrOwned<qr::TqrDataDictionary> dict{qr::qrNewDataDictionary()};
  qr::TqrFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField("Word", "", qr::TqrFieldType::qrtWideString, static_cast<int32_t>(wide.size()), 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());
  fields->SetFieldFromVariant(record.data(), 0, qr::Variant(wide));
  // Declared before the filter hub that reads from it, so it is destroyed after that hub. It must
  // have its record before the hub is reset.
  qr::qrOwned<qr::TqrFieldTokenExtractorCursorEngine> source(qr::create<qr::TqrFieldTokenExtractorCursorEngine>(*fields, 0));
  source->SetRecord(record.data(), false, 1);
  // Taking the filters from the index itself is what makes a search match: with the lower-case
  // filter added by AddFulltextIndex, "Beta" becomes "beta" just as it did in the rows.
  qr::qrOwned<qr::TqrTokenFilterHubCursorEngine> filters(
      qr::qrNewFilterHubCursorEngine(fulltext->TableEngine().GetIndexEngine(0).Filters(), source.get()));
  filters->Reset();
  std::vector<qr::IqrTokenRef> tokens;
  while (qr::IqrTokenRef t = filters->NextToken()) tokens.push_back(t);
  // One key is compared, so the word must yield exactly one token. "Alpha beta" yields two and a
  // lone comma none with the separators AddFulltextIndex sets up, and both are refused.
  if (tokens.size() != 1)
    return BadArgument("table-search", "WORD " + Quoted(positional[1]) + " is not one token of the index");

  auto& keyEngine = static_cast<qr::TqrMainIndexTokenKeyEngine&>(tree->KeyEngine());
  // Held, so that an error reading the index (a damaged file) gives it back.
  const qr::TqrOwnedKey owned(keyEngine);
  uint8_t* key = owned.get();
  keyEngine.BuildTokenKey(tokens[0]->GetToken(), 0, key);
  // A set, so a record is listed once even if several entries match, and the rows come out in
  // ascending order of their reference numbers.
  std::set<int64_t> refs;
  qr::qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  auto path = tree->CreateIndexPath();
  // The callback answers 0 for each entry, whether it matched or not, so a match does not end the
  // walk. Only the reference numbers are collected here.
  tree->Iterate(tr.get(), *path, nullptr, nullptr, nullptr, [&](const uint8_t* entry, int64_t ref) {
    if (keyEngine.CompareKey(entry, key) == 0) refs.insert(ref);
    return 0;
  });
  // The rows as table-find prints them: read after the walk, so that no
  // record is read inside a walk of the tree.
  if (refs.empty()) {
    // The transaction was only read through, so it is rolled back and nothing is committed. Exit
    // code 1 lets a script tell "not found" from a hit.
    tr->Rollback();
    std::printf("not found\n");
    return 1;
  }
  qr::TqrFieldsDescriptor& rowFields = *t.table->Dictionary().GetFieldsDescriptor();
  std::string header;
  // The comma goes in front of each name but the first, which gives "No,Title" for two fields.
  for (int32_t i = 0; i < rowFields.Count(); ++i) header += (i ? "," : "") + rowFields.GetField(i)->GetName();
  std::printf("%s\n", Escape(header).c_str());
  // One buffer serves all rows: each ReadRecord overwrites it, and the row is printed before the
  // next one is read.
  std::vector<uint8_t> row(t.table->Records().GetRecordLength());
  // Blob fields are read through the same transaction, which is why the rollback has to wait until
  // the last row is printed.
  const BlobPrinter blobs{t.table->Blobs(), tr.get()};
  for (int64_t ref : refs) {
    t.table->Records().ReadRecord(tr.get(), row.data(), ref);
    std::printf("%s\n", RowText(rowFields, row.data(), &blobs).c_str());
  }
  tr->Rollback();
  return 0;
}

}  // namespace

// Returns a function that turns one record into its token keys, or an empty function when the keys
// cannot be made this way, so the caller has to test it before use. The function keeps raw
// pointers and a reference into fulltext and tree and must not be called after either is gone.
TokenKeysOf FulltextTokenKeys(qr::TqrFulltextExtension& fulltext, qr::TqrStaticKeyBstarTreeIndexEngine& tree) {
  auto* keys = dynamic_cast<qr::TqrMainIndexTokenKeyEngine*>(&tree.KeyEngine());
  qr::TqrFulltextTableEngine& engine = fulltext.TableEngine();
  // Exactly one full-text index is supported: with none or several the result is the empty
  // function.
  if (!keys || engine.Count() != 1) return {};
  qr::TqrFulltextIndexTableEngine& index = engine.GetIndexEngine(0);
  qr::TqrFieldsDescriptor* fields = index.Descriptor().FindRelatedOf<qr::TqrFieldsDescriptor>();
  if (!fields) return {};
  // The field numbers are gathered once, in the order of the extractors, so that the returned
  // function need not look at the descriptors for each record.
  std::vector<int32_t> fieldNumbers;
  for (int32_t i = 0; i < index.Extractors().Count(); ++i) {
    auto* field = dynamic_cast<qr::TqrFieldTokenExtractorDescriptor*>(&index.Extractors().Get(i).Descriptor());
    // One extractor that does not read a field makes the whole result empty. Leaving it out
    // instead would give an incomplete set of keys without notice.
    if (!field) return {};
    fieldNumbers.push_back(field->GetFieldNumber());
  }
  // -1 means that the keys carry no location. The returned function then skips reading it and
  // passes 0.
  const int32_t locationField = keys->IncludeLocation() ? qr::qrLocationFieldNumber(index.Descriptor()) : -1;
  // Keys without a locale compare by their bytes: composed and decomposed
  // forms meet before they become keys, as the engine's token lists do.
  return [keys, fields, fieldNumbers, locationField, &index](int64_t refNr, const uint8_t* record) {
    std::vector<std::vector<uint8_t>> out;
    // A new hub for each record, so that no reading state is carried over from one call to the
    // next.
    qr::qrOwned<qr::TqrTokenExtractorHubCursorEngine> hub(qr::create<qr::TqrTokenExtractorHubCursorEngine>());
    for (int32_t n : fieldNumbers) hub->AddExtractor(qr::create<qr::TqrFieldTokenExtractorCursorEngine>(*fields, n));
    hub->SetRecord(record, false, refNr);
    // The index's own filters read from the hub. They are declared after it and so are destroyed
    // before it.
    qr::qrOwned<qr::TqrTokenFilterHubCursorEngine> filters(qr::qrNewFilterHubCursorEngine(index.Filters(), hub.get()));
    filters->Reset();
    uint32_t location = 0;
    // If the location cannot be read from the record, 0 is used, whatever the failed call may have
    // left in the variable.
    if (locationField >= 0 && !qr::qrRecordLocation(*fields, locationField, record, location)) location = 0;
    const qr::TqrWideStringPreComposeTransformer compose;
    while (qr::IqrTokenRef token = filters->NextToken()) {
      qr::TqrWideString composed;
      compose.Transform(token->GetToken(), composed);
      // The buffer is cleared before the key is built, so bytes that BuildTokenKey does not write
      // are zero and do not vary from call to call.
      std::vector<uint8_t> key(keys->KeyLength(), 0);
      keys->BuildTokenKey(composed, location, key.data());
      // Each token gives one key, and repeated tokens are not merged here.
      out.push_back(std::move(key));
    }
    return out;
  };
}

namespace {

int Ucat(const Args& a) {
  if (a.size() != 1) return Usage("ucat");
  long long unit;
  std::string hex = a[0];
  // The prefix is removed only if something follows it: "U+00E9" becomes "00E9", while a bare "U+"
  // stays and is refused below because U is no hexadecimal digit.
  if (hex.size() > 2 && (hex.compare(0, 2, "U+") == 0 || hex.compare(0, 2, "u+") == 0)) hex.erase(0, 2);
  // The digits are checked before "0x" is put in front, so a sign or a prefix typed by the user,
  // as in "0x41", is refused. Four digits at most also keep the value within FFFF.
  if (hex.empty() || hex.size() > 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      !ParseIntIn("0x" + hex, 0, 0xFFFF, unit))
    return BadArgument("ucat", "HEX " + Quoted(a[0]) + " is not a UTF-16 code unit in hexadecimal (0 to FFFF)");
  const qr::TqrCategorySet set = qr::qrWideStringCategories().Categories(static_cast<char16_t>(unit));
  std::string out;
  // Numbers 0 to 55 are tested in ascending order. The blank is put in front of each number but
  // the first, so the line has none at its end.
  for (int n = 0; n < 56; ++n)
    if (qr::qrCategorySetHas(set, n)) out += (out.empty() ? "" : " ") + std::to_string(n);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

// list holds field names joined by "+". The names and the location field are checked before the
// first index is added, so an EConvertError leaves the dictionary without a half-made full-text
// index.
void AddFulltextIndex(qr::TqrServerDataDict& dictionary, const std::string& list) {
  qr::TqrFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  std::vector<int32_t> numbers;
  size_t at = 0;
  // The comparison includes the end of the list so that a trailing "+" yields an empty last name,
  // which is looked up like the others. For "Title+Body" the names end at 5 and 10, at becomes 6
  // and then 11, and the loop stops.
  while (at <= list.size()) {
    // The minimum turns "no further plus sign" into the end of the list.
    const size_t end = std::min(list.find('+', at), list.size());
    const std::string name = list.substr(at, end - at);
    const int32_t n = fields.FieldIndex(name);
    if (n < 0) throw qr::EConvertError("--fulltext names no field " + Quoted(name));
    if (!IsTextField(fields.GetField(n)->GetFieldType()))
      throw qr::EConvertError("--fulltext field " + Quoted(name) + " is not a ShortString, NullString or WideString");
    // Repeats are found by field number, not by spelling, so two names that lead to the same field
    // count as a repeat.
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end())
      throw qr::EConvertError("--fulltext names " + Quoted(name) + " twice");
    numbers.push_back(n);
    at = end + 1;
  }
  int32_t location = -1;
  // Takes the first Word32 or AutoInc field in the order of the fields. The test in the loop
  // condition stops at the first hit.
  for (int32_t i = 0; i < fields.Count() && location < 0; ++i) {
    const qr::TqrFieldType type = fields.GetField(i)->GetFieldType();
    if (type == qr::TqrFieldType::qrtWord32 || type == qr::TqrFieldType::qrtAutoInc) location = i;
  }
  if (location < 0) throw qr::EConvertError("--fulltext needs a Word32 or AutoInc field to locate the records");

  qr::TqrMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
  // The location index must exist before the full-text index, which is given its number below.
  auto* byLocation = indices->AddIndex(kLocationIndex, 0, nullptr, nullptr, "", 0);
  static_cast<qr::TqrCompKeyDescriptor*>(byLocation->GetKeyDescriptor())->AddKeyField(location);
  // The null key class above gives a composite key over fields. This index names the token key
  // class instead, because its keys are built from tokens and not from whole field values.
  indices->AddIndex(kTokenIndex, 0, nullptr, &qr::TqrMainIndexTokenKeyDescriptor::StaticClass(), "", 2);
  qr::TqrFulltextIndexDescriptor* index =
      qr::qrGetFulltextDescriptor(dictionary)->AddFulltextIndex(kFulltextIndex, nullptr, byLocation->GetNumber());
  // The extractors are added in the order of the list. Each is named after its field but reads by
  // the number set here; FulltextTokenKeys later collects these numbers.
  for (int32_t n : numbers)
    static_cast<qr::TqrFieldTokenExtractorDescriptor*>(
        index->GetTokenExtractorHub()->AddTokenExtractor(fields.GetField(n)->GetName()))
        ->SetFieldNumber(n);
  // Words are cut first and lower-cased second. Both table-search and FulltextTokenKeys run these
  // stored filters, so a change here applies to rows and search words alike.
  index->GetTokenFilterHub()->AddTokenFilter("Words", &qr::TqrCategorySeparatorTokenFilterDescriptor::StaticClass());
  index->GetTokenFilterHub()->AddTokenFilter("Lower", &qr::TqrLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
  // Ties the full-text index to the table index that holds its keys, by number. The number is
  // looked up by the name given a few lines above.
  static_cast<qr::TqrMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->AddTokenIndex("Keys", &qr::TqrMainIndexTokenIndexDescriptor::StaticClass()))
      ->SetMainIndexNumber(indices->GetIndexNumber(kTokenIndex));
}

// Built on the first call and kept until the program ends. The help text of tokens and
// table-search restates the defaults and limits of the handlers, so change the two together.
const std::vector<Command>& FullTextCommands() {
  static const std::vector<Command> commands = {
      {"tokens", "the tokens a full-text index makes of a text, one per line as TOKEN DISTANCE",
       "qrtool tokens \"Alpha, beta\" --map upper",
       "TEXT [--separators DEFAULT|CHARS] [--map lower|upper] [--fold compose|decompose] [--locale LCID]",
       "  TEXT          the text (UTF-8), as one field of a record\n"
       "  --separators  DEFAULT (blanks, line breaks and punctuation by their Unicode\n"
       "                categories; the default) or the characters that separate tokens\n"
       "  --map         lower or upper: case mapping of each token in the locale\n"
       "  --fold        compose or decompose: Unicode composition of each token\n"
       "  --locale      the LCID of the case mapping (default: the process locale)\n"
       "  DISTANCE      the gap in positions before the token (0 for the first)\n",
       Tokens},
      {"ucat", "the category numbers of a UTF-16 code unit, space-separated", "qrtool ucat 00E9", "HEX",
       "  HEX        the code unit in hexadecimal, 0 to FFFF (an optional U+ prefix is taken);\n"
       "             categories 0-29 are general categories, 30-46 bidirectional classes,\n"
       "             47 has a decomposition, 54 assigned; an empty line: no categories\n",
       Ucat},
      {"table-search", "the rows whose full-text fields hold a word, as CSV",
       "rm -f d.qr1 && qrtool table-create d.qr1 No:Word32 Title:ShortString:40 --fulltext Title && "
       "printf 'No,Title\\n1,Alpha beta\\n2,beta gamma\\n' | qrtool table-insert d.qr1 && qrtool table-search d.qr1 Beta",
       "PATH WORD [--password P]",
       "  PATH          a table file made with table-create --fulltext\n"
       "  WORD          one word, cut and lower-cased as the index does with the fields\n"
       "  --password P  the pass phrase of an encrypted file\n"
       "  prints a header line and the matching rows in the order of their RefNrs, as\n"
       "  table-find prints them, or `not found` and exits 1\n",
       TableSearch},
  };
  return commands;
}

}  // namespace qrtool
