// key-build, key-compare, bookmark-check: the key engines and bookmarks
// from the shell.  A schema is one
// argument of comma-separated key fields, each TYPE[:SIZE] followed by any of
// :desc, :ci and :locale=LCID; --nulls top|bottom sets every field's null
// order.  Values are comma-separated, NULL for a null field.
#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "foundation/hex.h"
#include "qrtool.h"
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;

// Gives one part more than there are separators and keeps empty ones: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part. Callers can therefore read the first part without a
// test.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    // For the last part at is npos, and substr cuts the huge count down to the end of the text.
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// One table whose fields and single composite index follow the schema.
struct KeyTable {
  // The order of the members matters: they are destroyed from the last to the first, so the key
  // engine goes before the dictionary whose descriptor it was made for, and the registration goes
  // last.
  DictionaryRegistration registration;
  qrOwned<qr::TqrDataDictionary> dict{qr::qrNewDataDictionary()};
  qr::TqrCompKeyDescriptor* key = nullptr;
  qrOwned<qr::TqrBaseKeyEngine> engine;

  // Call it once, before Build. On a false answer the message is already on stderr and engine is
  // still null, so Build must not follow.
  bool Parse(const std::string& schema, qr::TqrNullBehaviour nulls) {
    // With the dictionary's own locale removed, a key field has a locale only if the schema gives
    // it one with :locale.
    dict->RemoveLocaleDescriptor();
    // The index starts without key fields; the loop adds one table field and one key field for
    // each item, so both have the same order.
    key = static_cast<qr::TqrCompKeyDescriptor*>(
        dict->GetIndicesDescriptor()->AddIndex("Key", 0, nullptr, nullptr, "", 0)->GetKeyDescriptor());
    qr::TqrFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    for (const std::string& item : Split(schema, ',')) {
      std::vector<std::string> parts = Split(item, ':');
      std::optional<qr::TqrFieldType> type = ParseFieldType(parts[0]);
      if (!type) {
        std::fprintf(stderr, "qrtool: \"%s\" is not a field type\n", parts[0].c_str());
        return false;
      }
      long long units = 0;
      bool desc = false, ci = false;
      long long lcid = 0;
      // In "ShortString:10:desc" part 1 is the size and part 2 the option. A number is accepted
      // only as part 1, so "ShortString:desc:10" is refused.
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "desc") {
          desc = true;
        } else if (parts[i] == "ci") {
          ci = true;
        } else if (parts[i].rfind("locale=", 0) == 0) {
          // 7 is the length of "locale=". Zero is refused because lcid 0 means that no locale was
          // given, and the upper limit keeps the cast to 32 bits exact.
          if (!ParseInt(parts[i].substr(7), lcid) || lcid <= 0 || lcid > 0xFFFFFFFFLL) return Bad(parts[i]);
        } else if (i != 1 || !ParseIntIn(parts[i], 0, MaxFieldUnits(*type), units)) {
          return Bad(parts[i]);
        }
      }
      fields->AddField("F" + std::to_string(fields->Count()), "", *type, static_cast<int32_t>(units),
                       *type == qr::TqrFieldType::qrtFmtBCD ? 2 : 0, false);
      // Count() - 1 is the field added just above. The text key class is asked for only with :ci,
      // which is what makes the cast for SetIgnoreCase valid.
      qr::TqrKeyFieldDescriptor* kf =
          key->AddKeyField(fields->Count() - 1, ci ? &qr::TqrTextKeyFieldDescriptor::StaticClass() : nullptr);
      kf->SetAscending(!desc);
      kf->SetNullBehaviour(nulls);
      if (ci) static_cast<qr::TqrTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
      if (lcid) kf->CreateLocaleDescriptor()->SetLocale(static_cast<uint32_t>(lcid));
    }
    // Made last, when all key fields and their options are in place.
    engine.reset(qr::TqrBaseKeyEngine::CreateForDescriptor(*key));
    return true;
  }
  // Returns false so that Parse can report and leave in one statement.
  static bool Bad(const std::string& part) {
    std::fprintf(stderr, "qrtool: \"%s\" is not a key field option\n", part.c_str());
    return false;
  }
  // The key of one record given as comma-separated values.
  bool Build(const std::string& values, std::vector<uint8_t>& k) {
    qr::TqrFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    std::vector<std::string> list = Split(values, ',');
    // A value cannot contain a comma, since the text is split at each one. An empty value still
    // counts: "5," gives two.
    if (static_cast<int32_t>(list.size()) != fields->Count()) {
      std::fprintf(stderr, "qrtool: %zu values for %d fields\n", list.size(), fields->Count());
      return false;
    }
    // The record length is known only once Parse has added the fields. InitRecord prepares the
    // buffer before the values go in.
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    for (size_t i = 0; i < list.size(); ++i)
      fields->SetFieldFromVariant(record.data(), static_cast<int32_t>(i),
                                  list[i] == "NULL" ? qr::Variant::Null() : qr::Variant(list[i]));
    // The buffer gets the full key length and is cleared, so the printed key does not depend on
    // what k held before.
    k.assign(engine->KeyLength(), 0);
    // Any answer but qrKeyBuilt counts as a failure, and its number is shown to the user.
    if (int32_t r = engine->BuildKey(record.data(), k.data(), true, 0); r != qr::qrKeyBuilt) {
      std::fprintf(stderr, "qrtool: key build answered %d\n", r);
      return false;
    }
    return true;
  }
};

// Takes "--nulls top|bottom" from the front of the arguments.
bool KeyOptions(const Args& a, size_t& from, qr::TqrNullBehaviour& nulls) {
  // from becomes the index of the first argument behind the option, 0 or 2. The option is
  // recognised only at the front, and a word other than top or bottom makes the caller print its
  // usage.
  from = 0;
  nulls = qr::TqrNullBehaviour::nbTop;
  if (a.size() >= 2 && a[0] == "--nulls") {
    if (a[1] == "bottom")
      nulls = qr::TqrNullBehaviour::nbBottom;
    else if (a[1] != "top")
      return false;
    from = 2;
  }
  return true;
}

int KeyBuild(const Args& a) {
  size_t from;
  qr::TqrNullBehaviour nulls;
  // KeyOptions runs first and sets from, which the count then uses: with "--nulls top SCHEMA
  // VALUES" from is 2 and four arguments are expected.
  if (!KeyOptions(a, from, nulls) || a.size() != from + 2) return Usage("key-build");
  KeyTable t;
  std::vector<uint8_t> k;
  // Parse and Build have already written their message, so only the exit code is left to return.
  if (!t.Parse(a[from], nulls) || !t.Build(a[from + 1], k)) return 1;
  std::printf("%s\n", qr::qrBytesToHex(k).c_str());
  return 0;
}

int KeyCompare(const Args& a) {
  size_t from;
  qr::TqrNullBehaviour nulls;
  if (!KeyOptions(a, from, nulls) || a.size() != from + 3) return Usage("key-compare");
  KeyTable t;
  std::vector<uint8_t> k1, k2;
  // Both keys are built by the same engine from the same schema, which is what makes them
  // comparable.
  if (!t.Parse(a[from], nulls) || !t.Build(a[from + 1], k1) || !t.Build(a[from + 2], k2)) return 1;
  std::printf("%d\n", t.engine->CompareKey(k1.data(), k2.data()));
  return 0;
}

// With SCHEMA and INDEX the handler of that index over a key of the schema;
// without, the handler of positions without index engine.
int BookmarkCheck(const Args& a) {
  if (a.size() != 1 && a.size() != 3) return Usage("bookmark-check");
  std::string bytes;
  // HEX is the last argument in both forms of the command.
  if (!qr::qrHexToBytes(a.back(), bytes)) {
    std::fprintf(stderr, "qrtool: \"%s\" is not hexadecimal\n", a.back().c_str());
    return 1;
  }
  KeyTable t;
  // Stays -1 in the form with HEX alone. Parse is then not called either, so the handler gets a
  // null engine.
  long long index = -1;
  // The number is held against the 32-bit range before it is cast below. Null fields sort at the
  // top here, as this command has no --nulls.
  if (a.size() == 3 &&
      (!ParseInt(a[1], index) || index < INT32_MIN || index > INT32_MAX || !t.Parse(a[0], qr::TqrNullBehaviour::nbTop)))
    return 1;
  // The handler is given the engine that t owns, so t has to outlive it.
  qr::TqrBookmarkHandler handler(static_cast<int32_t>(index), t.engine.get());
  const int32_t r =
      handler.CheckBookmark(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  // A refused bookmark is a normal result: its code is printed and the command still exits 0. Exit
  // code 1 is left to arguments that cannot be read.
  if (r == 0)
    std::printf("ok\n");
  else
    std::printf("%d\n", r);
  return 0;
}

}  // namespace

// Built on the first call and kept until the program ends. The help texts describe the schema
// syntax that KeyTable::Parse accepts, so a new option there has to be added here as well.
const std::vector<Command>& KeyCommands() {
  static const std::vector<Command> commands = {
      {"key-build", "the key bytes of one record, in hexadecimal", "qrtool key-build Int32,ShortString:10:desc 5,abc",
       "[--nulls top|bottom] SCHEMA VALUES",
       "  --nulls    where null fields sort: top (default) or bottom\n"
       "  SCHEMA     key fields separated by commas, each TYPE[:SIZE] (types as layout takes\n"
       "             them) followed by any of :desc, :ci and :locale=LCID\n"
       "  VALUES     one value per key field, separated by commas; NULL for a null field\n",
       KeyBuild},
      {"key-compare", "the order of two records' keys: -1, 0 or 1",
       "qrtool key-compare WideString:10:locale=0x0407 e f", "[--nulls top|bottom] SCHEMA VALUES1 VALUES2",
       "  --nulls    where null fields sort: top (default) or bottom\n"
       "  SCHEMA     as for key-build\n"
       "  VALUES1    the first record's values, as for key-build\n"
       "  VALUES2    the second record's values\n",
       KeyCompare},
      {"bookmark-check", "ok, or the code a bookmark is refused with",
       "qrtool bookmark-check 20EFBD00FFFFFFFF02000100FBFFFFFFFFFFFFFF00000000", "[SCHEMA INDEX] HEX",
       "  SCHEMA     the index's key fields, as for key-build\n"
       "  INDEX      the index number the bookmark must belong to\n"
       "  HEX        the bookmark in hexadecimal; without SCHEMA and INDEX it is checked as\n"
       "             a position without index (index -1, no key)\n",
       BookmarkCheck},
  };
  return commands;
}

}  // namespace qrtool
