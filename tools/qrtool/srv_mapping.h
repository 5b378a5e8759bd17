// qrtool srv: the mapping cursor verb (`C map M FIELD[=INNER]...`) and the
// references of `build ... --ref`.
#pragma once

#include "srv_cursor.h"
#include <functional>
#include <string>
#include <vector>

namespace qr {
class TqrBaseTableDescriptor;
}  // namespace qr

namespace qrtool {

// w: C map M FIELD[=INNER]...  checkFree refuses a name in use (a script
// error); rebind moves C's name to M with the new cursor (null: C's cursor
// is gone and its name is unbound).
int32_t RunMapVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status,
                   const std::function<void(const std::string&)>& checkFree,
                   const std::function<void(qr::TqrAbstractCursor*)>& rebind);

// Adds each NAME:F[+G]>TABLE.INDEX:ACTION[+ACTION][:skipnull] to the
// dictionary's referential-integrity descriptor (table is the dictionary's
// own name: the target is the table itself).  Bad specs are script errors.
void AddReferenceSpecs(qr::TqrBaseTableDescriptor& dictionary, const std::string& table,
                       const std::vector<std::string>& specs);

}  // namespace qrtool
