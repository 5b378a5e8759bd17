// qrtool srv: the verbs of a cursor (records, keys, ranges, filters,
// bookmarks, counts and BLOBs), each a call of the contract's cursor.
//
// A cursor of the script keeps an edit buffer: the row a read returned, the
// row an insert stored, the row a modify changes.
#pragma once

#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "storage/tables/qrsdServerDataDict.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qrtool {

struct SrvCursor {
  qr::TqrAbstractCursor* cursor = nullptr;
  std::vector<uint8_t> edit;
  std::map<std::string, std::vector<uint8_t>> bookmarks;
  uint64_t lastBlob = 0;
  int32_t handlesGiven = 0;
  std::map<int32_t, qr::TqrFilterHandle> handles;
  // Names for the tasks a verb makes: checkFreeName raises ScriptError when
  // the name cannot be bound; bindTask binds it to the task.
  std::function<void(const std::string&)> checkFreeName;
  std::function<void(const std::string&, qr::TqrAbstractTaskInfo*)> bindTask;
  // The cursor a name is bound to (ScriptError when none).
  std::function<qr::TqrAbstractCursor*(const std::string&)> findCursor;
  // The script's state of the cursor a name is bound to (ScriptError when none).
  std::function<SrvCursor*(const std::string&)> findScriptCursor;
};

// The status line of a result ("ok" + okText, or the error line).
using SrvStatus = std::function<std::string(int32_t code, const std::string& okText)>;

// Runs one cursor verb (w[0] the name, w[1] the verb); the lines go to out;
// answers the result code.  Unknown verbs and bad arguments raise
// ScriptError.
int32_t RunCursorVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status);

// The bulk verbs of a cursor (asynchronous counts, batches, copies, deletes
// of all records, table streams), in srv_cursor_bulk.cpp.
bool IsCursorBulkVerb(const std::string& verb);
int32_t RunCursorBulkVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status);
// The maintenance verbs (srv_cursor_maint.cpp): false when w[1] is none of
// them, else true with the verb's result code.
bool RunCursorMaintVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status,
                        int32_t& result);

// An index made from SPEC as `build --index` takes it, over the fields of a
// table's dictionary (ScriptError for a bad spec).
class SrvIndexSpec {
 public:
  SrvIndexSpec(qr::TqrDataDictionary& table, const std::string& spec);
  qr::TqrIndexDescriptor& Index() const;

 private:
  qr::qrOwned<qr::TqrServerDataDict> dictionary_;
};
// NAME, or "" with number set for #N (ScriptError for a bad number).
std::string SrvIndexNameOrNumber(const std::string& text, int32_t& number);

}  // namespace qrtool
