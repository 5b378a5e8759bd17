/*
 * Chooses a table's block-size code from its record length and writes it into the first file
 * descriptor. CheckBlockSizes turns each failure, thrown standard exceptions included, into a
 * message and false.
 */
#include "framework/vxQuarlDM.h"

#include "dictionary/field_descriptors.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "framework/vxPrompts.h"
#include <cstdint>
#include <exception>

namespace vx {

int BlockSizeCodeFor(int recordLength) {
  // Tested from the largest limit down, so the first match is the right code: 4062 gives 0, 4063
  // gives 1 and 65465 gives -1.
  if (recordLength >= 65465) return -1;
  if (recordLength >= 32733) return 4;
  if (recordLength >= 16349) return 3;
  if (recordLength >= 8157) return 2;
  if (recordLength >= 4063) return 1;
  return 0;
}

bool CheckBlockSizes(qr::TqrDataDictionary* dictionary, const std::string& tableId) {
  const std::string invalid = "Dictionary for table ID: " + tableId + " is empty or invalid, programming error";
  if (!dictionary) {
    Prompts().ShowMessage(invalid);
    return false;
  }
  try {
    qr::TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
    qr::TqrFilesDescriptor* files = dictionary->GetFilesDescriptor();
    if (!fields || !files || files->Count() == 0) {
      Prompts().ShowMessage(invalid);
      return false;
    }
    // Runs before the length is read; if it throws, the handler below reports the dictionary as
    // invalid and the block size stays unchanged.
    fields->Validate();
    const int code = BlockSizeCodeFor(fields->GetRecordLength());
    if (code < 0) {
      Prompts().ShowMessage("This exceeds the permitted block size. HELP!");
      return false;
    }
    files->GetFile(0)->SetBlockSize(static_cast<uint8_t>(code));
    return true;
  } catch (const std::exception&) {
    Prompts().ShowMessage(invalid);
    return false;
  }
}

}  // namespace vx
