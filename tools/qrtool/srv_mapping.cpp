// qrtool srv: the mapping cursor verb and the reference specs of build.
#include "srv_mapping.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "samples/server/name_pairing_handler.h"
#include "server/cursor/qrsrServerCursorMapping.h"
#include "srv_script.h"
#include <map>

namespace qrtool {

// Turns script words into two engine structures: a mapping cursor that presents chosen fields of
// another cursor, and referential-integrity references in a table dictionary. RunMapVerb checks
// the field pairs, builds the handler, creates the cursor and moves the script name over to it.
// AddReferenceSpecs takes each spec apart at its separators, resolves fields and actions, and only
// then adds the reference. Malformed words raise script errors in both, while failures in making
// the mapping cursor come back as result codes with a status line.
int32_t RunMapVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status,
                   const std::function<void(const std::string&)>& checkFree,
                   const std::function<void(qr::TqrAbstractCursor*)>& rebind) {
  if (w.size() < 4) ScriptFault("map takes M FIELD[=INNER]...");
  checkFree(w[2]);
  auto* inner = dynamic_cast<qr::TqrServerBaseCursor*>(c.cursor);
  if (!inner) ScriptFault(Quoted(w[0]) + " is not a server cursor");
  const auto pairs = qr::qrParseFieldPairs({w.begin() + 3, w.end()});
  qr::TqrFieldsDescriptor& fields = *inner->GetTableDescriptor()->GetFieldsDescriptor();
  std::map<std::string, int> seen;
  for (const auto& [presented, innerName] : pairs) {
    if (presented.empty() || fields.FieldIndex(innerName) < 0)
      ScriptFault(Quoted(innerName) + " is no field of the cursor's table");
    std::string key = presented;
    // Folds ASCII letters to upper case so that "Name" and "NAME" count as the same presented
    // field. The counter is 0 on the first sight of a key and nonzero on the second, which raises
    // the error.
    for (char& ch : key) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (seen[key]++) ScriptFault("field " + Quoted(presented) + " is presented twice");
  }
  qr::TqrNamePairingMappingHandler* handler = nullptr;
  try {
    // If this throws, the cursor has not been handed over yet: its script name stays bound and the
    // script can go on using it.
    handler = qr::create<qr::TqrNamePairingMappingHandler>(*inner->GetTableDescriptor(), pairs);
  } catch (...) {
    const int32_t code = qr::qrConvertException();
    out += status(code, "");
    return code;
  }
  qr::TqrServerMappingCursor* m = nullptr;
  const int32_t r = qr::qrCreateMappingCursor(inner, handler, m);
  // The inner cursor belongs to the mapping cursor now, or is gone.
  rebind(m);
  int32_t index = 0;
  if (r != 0) {
    out += status(r, "");
    return r;
  }
  const int32_t ri = m->GetIndexID(index);
  out += status(ri, " index=" + std::to_string(index));
  return ri;
}

namespace {

struct ActionName {
  const char* word;
  const qr::ClassInfo& (*cls)();
};

// Pairs each script word with the function that gives its action class. Delete and modify actions
// are separate entries, so one reference can combine them, as in "cascade-delete+block-modify".
const ActionName kActions[] = {
    {"required", &qr::TqrTargetRequiredActionDescriptor::StaticClass},
    {"cascade-delete", &qr::TqrCascadeDeleteActionDescriptor::StaticClass},
    {"clear-delete", &qr::TqrClearDeleteActionDescriptor::StaticClass},
    {"default-delete", &qr::TqrSetDefaultDeleteActionDescriptor::StaticClass},
    {"block-delete", &qr::TqrBlockDeleteActionDescriptor::StaticClass},
    {"cascade-modify", &qr::TqrCascadeModifyActionDescriptor::StaticClass},
    {"clear-modify", &qr::TqrClearModifyActionDescriptor::StaticClass},
    {"default-modify", &qr::TqrSetDefaultModifyActionDescriptor::StaticClass},
    {"block-modify", &qr::TqrBlockModifyActionDescriptor::StaticClass},
};

// Keeps empty parts: "A+" gives "A" and "", and an empty text gives one empty part. Callers count
// the parts or look each one up, so a doubled or trailing separator does not vanish unnoticed.
std::vector<std::string> SplitMappingOn(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

void AddReferenceSpecs(qr::TqrBaseTableDescriptor& dictionary, const std::string& table,
                       const std::vector<std::string>& specs) {
  for (const std::string& spec : specs) {
    // Raises a script error that quotes the whole spec and the expected form. It does not return,
    // so the code after each call may rely on the tested condition.
    const auto bad = [&](const std::string& why) {
      ScriptFault("--ref " + Quoted(spec) + ": " + why +
                  " (NAME:F[+G]>TABLE.INDEX:ACTION[+ACTION][:skipnull])");
    };
    const size_t arrow = spec.find('>');
    if (arrow == std::string::npos) bad("no \">\"");
    const std::vector<std::string> left = SplitMappingOn(spec.substr(0, arrow), ':');
    const std::vector<std::string> right = SplitMappingOn(spec.substr(arrow + 1), ':');
    if (left.size() != 2 || left[0].empty() || left[1].empty()) bad("the left side is not NAME:FIELDS");
    if (right.size() < 2 || right.size() > 3) bad("the right side is not TABLE.INDEX:ACTIONS[:skipnull]");
    const bool skipNull = right.size() == 3;
    if (skipNull && right[2] != "skipnull") bad("unknown flag " + Quoted(right[2]));
    // The last dot separates the index, so a table name may contain dots itself: "a.b.idx" means
    // table "a.b" and index "idx".
    const size_t dot = right[0].rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == right[0].size()) bad("no TABLE.INDEX");
    const std::string target = right[0].substr(0, dot), index = right[0].substr(dot + 1);
    qr::TqrFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
    std::vector<int32_t> sources;
    for (const std::string& f : SplitMappingOn(left[1], '+')) {
      const int32_t n = fields.FieldIndex(f);
      if (n < 0) bad("no field " + Quoted(f));
      sources.push_back(n);
    }
    std::vector<const qr::ClassInfo*> actions;
    for (const std::string& a : SplitMappingOn(right[1], '+')) {
      const qr::ClassInfo* cls = nullptr;
      for (const ActionName& an : kActions)
        if (a == an.word) cls = &an.cls();
      if (!cls) bad("unknown action " + Quoted(a));
      actions.push_back(cls);
    }
    try {
      // A target equal to the table being built is a reference to itself. It gets a descriptor
      // that clones the cursor and takes no table name; other targets are given their name below.
      const bool self = qr::qrSameText(target, table);
      qr::TqrRefIntegrityDescriptor* ri = qr::qrGetRefIntegrityDescriptor(dictionary);
      qr::TqrReferenceDescriptor* ref = ri->AddReference(
          nullptr, self ? &qr::TqrCloneTargetCursorDescriptor::StaticClass()
                        : &qr::TqrTableTargetCursorDescriptor::StaticClass());
      if (!self) static_cast<qr::TqrTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(target);
      ref->SetTargetIndexName(index);
      // Sources are added in the order written in the spec, so for "F+G" field F comes before G.
      // The skipnull flag applies to all of them alike.
      for (int32_t n : sources) {
        auto* s = static_cast<qr::TqrFieldSourceDescriptor*>(ref->AddSource());
        s->SetFieldNumber(n);
        s->SetNullFlag(skipNull);
      }
      for (const qr::ClassInfo* cls : actions) ref->AddAction(cls);
    } catch (const qr::EqrBaseException& e) {
      bad(e.GetErrorText());
    }
  }
}

}  // namespace qrtool
