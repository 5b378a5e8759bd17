// The safe table operations the application's data module will own, as free
// functions until that data module exists.
#pragma once

#include <string>

namespace qr {
class TqrDataDictionary;
}

namespace vx {

// How the data module names the application's tables: a prefix, then the
// table ID at a 1-based position and of a length.
struct TableNaming {
  std::string TablePrefix;
  int TableIDStart = 0;
  int TableIDLength = 0;
};

// Checks the dictionary's field list and sets the block-size code of its
// first file from the record length: the smallest block that holds a
// record.  A record too long for the largest block keeps its code and says
// so; an empty or invalid field list (or a null dictionary) shows
// "Dictionary for table ID: <ID> is empty or invalid, programming error".
// Both messages go through the process's dialogs (vx::Prompts()); the
// function never raises.  Answers true when the code was set.
bool CheckBlockSizes(qr::TqrDataDictionary* dictionary, const std::string& tableId);

// The block-size code for a record length, or -1 when no block holds it.
int BlockSizeCodeFor(int recordLength);

}  // namespace vx
