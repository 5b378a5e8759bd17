// Sample dictionaries and a readable dump of a dictionary, for the
// diagnostics tool and the tests.
//
// "new" is the default dictionary; "all" uses every descriptor class of the
// dictionary core, all 31 field types, two files, nested tables, several
// index and key kinds and a text key field with its own locale, and it
// passes CheckValid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dictionary/table_descriptors.h"

namespace qr {

// The names qrMakeSampleDictionary knows.
const std::vector<std::string>& qrSampleDictionaryNames();
// A new dictionary built as the sample of that name; null for an unknown
// name.
TqrDataDictionary* qrMakeSampleDictionary(std::string_view name);

// The tree as text: the dictionary, its files, and per table its locale,
// storage descriptors, fields (offsets, lengths), indices with their keys,
// custom descriptors and nested tables; one line per item.
std::string qrDumpDictionary(TqrDataDictionary& dictionary);

// The parts in which two dictionaries differ (IsEqual of each part), one
// name per entry; empty when they are equal.
std::vector<std::string> qrDictionaryDifferences(const TqrDataDictionary& a, const TqrDataDictionary& b);

}  // namespace qr
