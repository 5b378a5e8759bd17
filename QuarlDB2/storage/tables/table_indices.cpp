/*
 * Keeps a table's indices in step with its records and, on demand, compares the two. Attach builds
 * the index engine from the dictionary and hands the extension to the table, whose record changes
 * then arrive here as calls. Each of these wraps the caller's transaction for the index engine,
 * and the result codes go through Check, which turns a refusal into an exception. Verify walks the
 * B*-trees and gathers their entries, which VerifyEntries matches against the records in both
 * directions.
 */
#include "storage/tables/table_indices.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qr {

namespace {

// Raises a refused key change (or a key found missing) with the report the
// index engine left.
void Check(int32_t result) {
  if (result == 0) return;
  // The pending report is used only when its code equals the result, so a report left by some
  // other failure is not attached to this one.
  const auto [code, text] = EqrBaseException::GetPendingError();
  if (code == result && !text.empty()) throw EqrBaseIndicesEngineException(result, text);
  throw EqrBaseIndicesEngineException(result);
}

}  // namespace

TqrIndicesExtension* TqrIndicesExtension::Attach(TqrTableHarness& table, TqrBaseTransaction* t,
                                                 bool allowExistingSections) {
  TqrMainIndicesDescriptor* descriptor = table.Dictionary().GetIndicesDescriptor();
  if (!descriptor || descriptor->Count() == 0) return nullptr;
  qrOwned<TqrIndicesExtension> extension(create<TqrIndicesExtension>());
  extension->indices_.reset(create<TqrSimpleIndicesEngine>());
  // Set before Create, the call that makes or checks the header section.
  extension->indices_->AllowExistingSections = allowExistingSections;
  if (t) {
    TqrBlockIndexTransaction it(*t);
    extension->indices_->Create(*descriptor, &it, {&table.Access()});
  } else {
    extension->indices_->Create(*descriptor, nullptr, {&table.Access()});
  }
  extension->table_ = &table;
  // The plain pointer is taken before release gives ownership to the table; it is valid only as
  // long as the table keeps the extension. If Create raises, the table has not seen the extension
  // yet.
  TqrIndicesExtension* result = extension.get();
  table.AddExtension(qrOwned<TqrTableExtension>(extension.release()));
  return result;
}

void TqrIndicesExtension::BeforeDestruction() {
  indices_.reset();
  TqrTableExtension::BeforeDestruction();
}

void TqrIndicesExtension::RecordInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  TqrBlockIndexTransaction it(*t);
  Check(indices_->InsertRecordKeys(it, record, refNr));
}

void TqrIndicesExtension::RecordUpdated(TqrBaseTransaction* t, int64_t refNr, const uint8_t* oldRecord,
                                        const uint8_t* newRecord) {
  TqrBlockIndexTransaction it(*t);
  // The RefNr is passed as both the old and the new one, since an update leaves the record its
  // number.
  Check(indices_->ModifyRecordKeys(it, oldRecord, refNr, refNr, newRecord));
}

void TqrIndicesExtension::RecordDeleted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  TqrBlockIndexTransaction it(*t);
  Check(indices_->DeleteRecordKeys(it, record, refNr));
}

void TqrIndicesExtension::RecordsDeleted(TqrBaseTransaction* t, const int64_t* refNrs, const uint8_t* records,
                                         size_t recordLength, size_t count) {
  TqrBlockIndexTransaction it(*t);
  // The whole batch goes down in one call instead of the base class's loop; with a record length
  // of 40, the record of refNrs[2] starts at byte 80.
  Check(indices_->DeleteRecordsKeys(it, records, recordLength, refNrs, count));
}

void TqrIndicesExtension::RecordsEmptied(TqrBaseTransaction* t) {
  TqrBlockIndexTransaction it(*t);
  for (int32_t i = 0; i < indices_->GetIndexCount(); ++i) indices_->GetIndexEngine(i)->Truncate(it);
}

void TqrIndicesExtension::Verify(TqrBaseTransaction* t, std::vector<std::string>& faults) {
  for (int32_t i = 0; i < indices_->GetIndexCount(); ++i) {
    // An index engine of another type is passed over and adds no fault.
    auto* tree = dynamic_cast<TqrStaticKeyBstarTreeIndexEngine*>(indices_->GetIndexEngine(i));
    if (!tree) continue;
    // A token tree still has its invariants checked, but its entries are not gathered: several per
    // record would be reported as duplicates.
    const bool byRecord = !tree->KeyEngine().Is<TqrBaseTokenKeyEngine>();
    const size_t length = tree->KeyEngine().KeyLength();
    std::vector<uint8_t> keys;
    std::vector<int64_t> refs;
    const auto report = tree->CheckInvariants(t, [&](const uint8_t* key, int64_t refNr) {
      if (!byRecord) return;
      // Keys lie end to end at a fixed length, parallel to refs: with length 12, the key of
      // refs[3] starts at byte 36.
      keys.insert(keys.end(), key, key + length);
      refs.push_back(refNr);
    });
    for (const std::string& fault : report.Faults) faults.push_back("index " + tree->IndexName() + ": " + fault);
    // A tree that is itself damaged says enough; its entries prove nothing.
    if (byRecord && report.Faults.empty()) VerifyEntries(t, *tree, keys, refs, faults);
  }
}

void TqrIndicesExtension::VerifyEntries(TqrBaseTransaction* t, TqrBaseIndexEngine& index,
                                        const std::vector<uint8_t>& keys, const std::vector<int64_t>& refs,
                                        std::vector<std::string>& faults) {
  TqrBaseKeyEngine& keyEngine = index.KeyEngine();
  TqrBaseRecordEngine& records = table_->Records();
  const size_t length = keyEngine.KeyLength();
  const std::string name = "index " + index.IndexName() + ": ";
  std::vector<uint8_t> record(records.GetRecordLength());
  const TqrOwnedKey owned(keyEngine);
  uint8_t* built = owned.get();
  std::set<int64_t> seen;
  for (size_t i = 0; i < refs.size(); ++i) {
    const int64_t ref = refs[i];
    // The RefNr is noted before its record is read, so an entry found bad below is not reported
    // again as missing in the second pass. For refs 5, 7, 5 the second 5 gives one fault and is
    // not compared.
    if (!seen.insert(ref).second) {
      faults.push_back(Format("%sRefNr %d has two entries", {name, ref}));
      continue;
    }
    try {
      records.ReadRecord(t, record.data(), ref);
    } catch (const EqrBaseException& e) {
      faults.push_back(Format("%sthe entry of RefNr %d names no record: %s", {name, ref, std::string(e.what())}));
      continue;
    }
    if (keyEngine.BuildKey(record.data(), built, false, ref) != qrKeyBuilt) {
      faults.push_back(Format("%sRefNr %d has an entry, its record no key", {name, ref}));
    } else if (keyEngine.CompareKey(built, keys.data() + i * length) != 0) {
      faults.push_back(Format("%sthe entry of RefNr %d holds %s, its record %s",
                              {name, ref, keyEngine.KeyToText(keys.data() + i * length), keyEngine.KeyToText(built)}));
    }
  }
  // Every record with a key has its entry.
  try {
    // Zero starts the walk and also ends it: records 3 and 8 give 3, 8, then 0.
    for (int64_t ref = 0;;) {
      records.GetNextRecord(t, ref, ref, record.data());
      if (ref == 0) break;
      if (keyEngine.BuildKey(record.data(), built, false, ref) == qrKeyBuilt && !seen.count(ref))
        faults.push_back(Format("%sthe record of RefNr %d has no entry", {name, ref}));
    }
  } catch (const EqrBaseException& e) {
    // A read error ends this pass, leaving later records unchecked, but the faults found so far
    // are kept.
    faults.push_back(name + "the records cannot be read: " + e.what());
  }
}

}  // namespace qr
