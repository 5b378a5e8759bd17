// qrtool srv: table maintenance verbs.  Each calls one database operation of
// the contract; on success the task is bound to the script name K and the
// line is `ok`, the task then followed with `K wait`, `K status` or
// `K cancel`.
#include "srv_maintenance.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include "mapping/qrsdRecordMapperDescriptor.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "record_text.h"
#include "srv_cursor.h"
#include "srv_script.h"
#include "storage/tables/qrsdServerDataDict.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "table_index_commands.h"

namespace qrtool {
namespace {

using qr::qrOwned;

// Runs the table maintenance verbs of a script against one database. RunMaintenanceVerb matches
// the verb, checks its words and calls the database operation. Verbs that start a task end in
// Started, which binds the task only when the call returned 0 and writes the status line either
// way. The task name is tested with checkFree before the operation starts, so a taken name cannot
// leave a running task without one. The index verbs add-index and drop-index finish within the
// call and bind nothing.
int32_t Started(int32_t r, qr::TqrAbstractTaskInfo* task, const std::string& name, std::string& out,
                const SrvMaintenanceHooks& hooks) {
  if (r == 0) hooks.bindTask(name, task);
  out = hooks.status(r, "");
  return r;
}

// The new dictionary of `restructure`: fields and --index specs as `build`
// takes them, or a dictionary stream file.
void ReadNewDictionary(qr::TqrServerDataDict& dict, const std::vector<std::string>& fields,
                       const std::vector<std::string>& indices, const std::string* dictFile) {
  if (dictFile) {
    // A dictionary stream brings its own fields and indices, so mixing it with either kind of spec
    // is refused instead of merged.
    if (!fields.empty() || !indices.empty()) ScriptFault("restructure takes fields or --dict, not both");
    std::vector<uint8_t> bytes;
    if (!ReadInputFile(*dictFile, bytes)) ScriptFault("cannot read " + Quoted(*dictFile));
    try {
      qr::TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
      qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(&s));
      dict.ReadFromReader(*r);
    } catch (const std::exception& e) {
      ScriptFault(Quoted(*dictFile) + " is not a dictionary stream: " + e.what());
    }
    return;
  }
  if (fields.empty()) ScriptFault("restructure needs at least one field NAME:TYPE[:SIZE[:DEC]] or --dict FILE");
  try {
    AddSchemaFields(*dict.GetFieldsDescriptor(), fields);
    // Depends on the fields added just above: the filled field list tells whether a BLOB engine is
    // needed. A dictionary that has a BLOB descriptor already keeps it.
    if (dict.GetFieldsDescriptor()->GetBlobFields(nullptr) && !dict.GetBlobDescriptor())
      qr::qrUseBlobEngine(dict, qr::qrDefaultEngineName);
    AddIndexSpecs(dict, indices);
  } catch (const qr::EConvertError& e) {
    ScriptFault(e.what());
  }
}

// Replaces (or adds) the mapping of one target field.
void MapField(qr::TqrRecordMapperDescriptor& record, const std::string& target, const std::string& source,
              qr::TqrDataLossAction action) {
  struct Pair {
    std::string source, target;
    qr::TqrDataLossAction action;
  };
  // Copies of the other mappings, taken because the descriptor is emptied before it is filled
  // again. With A from A and B from B, mapping target B to source C keeps the first pair and its
  // own action, then appends B from C.
  std::vector<Pair> kept;
  for (int32_t i = 0; i < record.Count(); ++i) {
    const qr::TqrFieldMapperDescriptor* m = record.GetMapping(i);
    if (!qr::qrSameText(m->TargetFieldName, target)) kept.push_back({m->SourceFieldName, m->TargetFieldName, m->DataLossAction});
  }
  record.ClearFieldMappings();
  for (const Pair& p : kept) (void)record.AddFieldMapping(p.source, p.target, p.action);
  (void)record.AddFieldMapping(source, target, action);
}

int32_t Restructure(qr::TqrAbstractDatabase& d, const std::vector<std::string>& w, std::string& out,
                    const SrvMaintenanceHooks& hooks) {
  if (w.size() < 5) ScriptFault("restructure takes T K (FIELD...|--dict FILE) [--index SPEC]... [--action A] [--map T=S]...");
  const std::string& table = w[2];
  const std::string& name = w[3];
  hooks.checkFree(name);
  std::vector<std::string> fields, indices, maps;
  std::string dictFile, actionText = "fail";
  bool dictGiven = false, actionGiven = false;
  for (size_t i = 4; i < w.size(); ++i) {
    const std::string& a = w[i];
    // Moves i on to the option's value, so the loop does not see that word again as a field. A
    // value may therefore begin with "--" itself.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= w.size()) ScriptFault("option " + Quoted(a) + " needs a value");
      return w[++i];
    };
    if (a == "--index") indices.push_back(value());
    else if (a == "--map") maps.push_back(value());
    else if (a == "--dict" && !dictGiven) dictFile = value(), dictGiven = true;
    else if (a == "--action" && !actionGiven) actionText = value(), actionGiven = true;
    else if (a.rfind("--", 0) == 0) ScriptFault("unknown or repeated restructure option " + Quoted(a));
    else fields.push_back(a);
  }
  qr::TqrDataLossAction action;
  if (actionText == "fail") action = qr::TqrDataLossAction::dlaFail;
  else if (actionText == "null") action = qr::TqrDataLossAction::dlaNull;
  else if (actionText == "bestfit") action = qr::TqrDataLossAction::dlaBestFit;
  else ScriptFault("--action " + Quoted(actionText) + " is not fail, null or bestfit");
  qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
  ReadNewDictionary(*dict, fields, indices, dictGiven ? &dictFile : nullptr);
  qrOwned<qr::TqrServerDataDict> source(qr::qrNewItem<qr::TqrServerDataDict>());
  // The table's present dictionary is the source side of the mapping. A failure here is a result
  // code of the engine and becomes an error= line, not a script error.
  if (int32_t r = d.TableGetDictionary(table, "", source.get())) {
    out = hooks.status(r, "");
    return r;
  }
  qrOwned<qr::TqrTableMapperDescriptor> mapper(qr::create<qr::TqrTableMapperDescriptor>());
  try {
    // Every --map refines this default mapping, so it has to exist first; fields the script does
    // not name keep what the default gave them.
    mapper->BuildDefaultMapping(*source, *dict, action);
    if (!maps.empty()) {
      auto* record = dynamic_cast<qr::TqrRecordMapperDescriptor*>(mapper->RecordMapping());
      // The default mapping may hold no record mapper of this class; one is then created so that
      // MapField has something to edit.
      if (!record) record = static_cast<qr::TqrRecordMapperDescriptor*>(
                        mapper->CreateRecordMapper(qr::TqrRecordMapperDescriptor::StaticClass()));
      for (const std::string& m : maps) {
        // Splits at the first "=", so A=B=C maps target A to source "B=C". An empty target or
        // source is refused.
        const size_t eq = m.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == m.size()) ScriptFault("--map takes TARGET=SOURCE, not " + Quoted(m));
        MapField(*record, m.substr(0, eq), m.substr(eq + 1), action);
      }
    }
  } catch (const ScriptError&) {
    // Lets the message about a bad --map word through as it stands, without the prefix the next
    // handler puts before mapping failures.
    throw;
  } catch (const std::exception& e) {
    ScriptFault(std::string("the mapping cannot be made: ") + e.what());
  }
  qr::TqrAbstractTaskInfo* task = nullptr;
  const int32_t r = d.TableRestructure(table, "", dict.get(), mapper.get(), task);
  return Started(r, task, name, out, hooks);
}

}  // namespace

bool RunMaintenanceVerb(qr::TqrAbstractDatabase& d, const std::vector<std::string>& w, std::string& out,
                        int32_t& result, const SrvMaintenanceHooks& hooks) {
  // Callers try this before their own verbs: on false neither out nor result has been touched, so
  // another handler can take the same words.
  const std::string& verb = w[1];
  qr::TqrAbstractTaskInfo* task = nullptr;
  if (verb == "pack" || verb == "recover") {
    if (w.size() != 4) ScriptFault(verb + " takes T K");
    hooks.checkFree(w[3]);
    const int32_t r = verb == "pack" ? d.TablePack(w[2], "", task) : d.TableRecover(w[2], "", task);
    result = Started(r, task, w[3], out, hooks);
    return true;
  }
  if (verb == "reindex") {
    if (w.size() != 5) ScriptFault("reindex takes T NAME|#N K");
    hooks.checkFree(w[4]);
    std::string index = w[3];
    int32_t number = 0;
    // A lone "#" is too short to be a number and is passed on as an index name.
    if (index.size() > 1 && index[0] == '#') {
      try {
        size_t used = 0;
        number = std::stoi(index.substr(1), &used);
        // The "#" is not part of what stoi saw, hence the 1. For "#3" used is 1 and the size 2,
        // which fits; for "#3x" used is still 1 but the size 3, so the word is refused.
        if (used + 1 != index.size()) throw std::invalid_argument(index);
      } catch (const std::exception&) {
        ScriptFault("reindex takes an index name or #N, not " + Quoted(index));
      }
      // With a number given the name goes out empty; with a name given the number stays 0.
      index.clear();
    }
    const int32_t r = d.TableRebuildIndex(w[2], "", index, number, task);
    result = Started(r, task, w[4], out, hooks);
    return true;
  }
  if (verb == "backup") {
    if (w.size() != 5) ScriptFault("backup takes T DB2 K");
    // Resolves DB2 through the script's names. A name that is no database raises a script error
    // before the backup starts.
    qr::TqrAbstractDatabase* target = hooks.database(w[3]);
    hooks.checkFree(w[4]);
    const int32_t r = d.TableBackup(w[2], "", target, task);
    result = Started(r, task, w[4], out, hooks);
    return true;
  }
  if (verb == "add-index") {
    if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "default"))
      ScriptFault("add-index takes T SPEC [default]");
    qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
    if (int32_t r = d.TableGetDictionary(w[2], "", dict.get())) {
      out = hooks.status(r, "");
      result = r;
      return true;
    }
    // The spec is read against the table's current dictionary, which is why that is fetched first.
    // Index() hands out a reference, so spec has to live until TableAddIndex returns.
    const SrvIndexSpec spec(*dict, w[3]);
    result = d.TableAddIndex(w[2], "", &spec.Index(), w.size() == 5);
    out = hooks.status(result, "");
    return true;
  }
  if (verb == "drop-index") {
    if (w.size() != 4) ScriptFault("drop-index takes T NAME|#N");
    int32_t number = 0;
    const std::string name = SrvIndexNameOrNumber(w[3], number);
    result = d.TableDropIndex(w[2], "", name, number);
    out = hooks.status(result, "");
    return true;
  }
  if (verb == "restructure") {
    result = Restructure(d, w, out, hooks);
    return true;
  }
  return false;
}

}  // namespace qrtool
