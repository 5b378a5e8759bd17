// The indices of a harness table: the table's indices engine kept in step
// with every record change made through the harness, and its B*-trees'
// invariant checks added to the table's Verify.
//
// Owns: the indices engine (and through it the index engines); borrows the
// harness's dictionary and block access, which outlive it.
//
// Invariants:
//   1. After every record change each index holds exactly the keys of the
//      table's records; a refused key raises `qrErrKeyViolation` (9729) with the violation report
//      after the indices engine has put every index back, so the harness
//      can take the record change back and the transaction go on.
#pragma once

#include "storage/tables/qrseIndicesEngineSimple.h"
#include "storage/tables/table_harness.h"

namespace qr {

class TqrIndicesExtension : public TqrTableExtension {
  QR_CLASS(TqrIndicesExtension, TqrTableExtension)
 public:
  // Joins the indices of the table's dictionary to it: with a transaction
  // the index header is made (a new table), without one it is checked
  // (`qrErrCorruptHeader` (8961)).  A dictionary without indices adds nothing.
  // allowExistingSections: a table whose indices were all dropped keeps its
  // header section, which a new first index takes over.
  static TqrIndicesExtension* Attach(TqrTableHarness& table, TqrBaseTransaction* t,
                                     bool allowExistingSections = false);
  void BeforeDestruction() override;

  TqrSimpleIndicesEngine& Indices() const { return *indices_; }

  void RecordInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) override;
  void RecordUpdated(TqrBaseTransaction* t, int64_t refNr, const uint8_t* oldRecord, const uint8_t* newRecord) override;
  void RecordDeleted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) override;
  void RecordsDeleted(TqrBaseTransaction* t, const int64_t* refNrs, const uint8_t* records, size_t recordLength,
                      size_t count) override;
  bool CanEmpty() const override { return true; }
  // Every index truncated: no keys, its blocks given back.
  void RecordsEmptied(TqrBaseTransaction* t) override;
  // Each B*-tree's invariants, then every entry against its record: the
  // record exists, its key is the entry's and no record of the table lacks
  // its entry or has two.  Token indices (full text) keep several keys per
  // record and are left to the full-text checks.
  void Verify(TqrBaseTransaction* t, std::vector<std::string>& faults) override;

 private:
  void VerifyEntries(TqrBaseTransaction* t, TqrBaseIndexEngine& index, const std::vector<uint8_t>& keys,
                     const std::vector<int64_t>& refs, std::vector<std::string>& faults);

  qrOwned<TqrSimpleIndicesEngine> indices_;
  TqrTableHarness* table_ = nullptr;  // borrowed: the table owns this extension
};

}  // namespace qr
