// The data dictionary: the descriptor tree that describes a table
// completely, its record layout, its keys and storage, and its stream.
//
// Include this header to use the dictionary; qrRegisterDictionary() must
// have run before a dictionary stream is read (the stream names classes).
#pragma once

#include "dictionary/dictionary_item.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/rule_descriptors.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"

namespace qr {

// Registers the descriptor classes under their names in the registries of
// their families.  Calls nest: only the first registers and only the
// matching last unregister removes them.
void qrRegisterDictionary();
void qrUnregisterDictionary();

}  // namespace qr
