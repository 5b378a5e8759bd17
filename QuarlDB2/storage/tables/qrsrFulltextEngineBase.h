// The two bases through which a table's full-text engines are made: the
// table engine, one per open table with a "Fulltext" descriptor, and the
// cursor engine, one per cursor of such a table.
//
// Engines are found by name: the table engine's class is the descriptor's
// class name with "Descriptor" replaced by "TableEngine", the cursor
// engine's the table engine's with "TableEngine" replaced by
// "CursorEngine", each in the registry of its family (`qrErrUnsupportedEngine` (15503) "Unknown
// Fulltext engine" when missing).  The same rule makes every engine of the
// trees below them.
//
// Invariants:
//   1. A cursor engine refers to its table engine and must be freed first.
//   2. A table without a full-text descriptor has no engines at all.
#pragma once

#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "foundation/engine_registry.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

class TqrBaseIndicesEngine;
class TqrBaseTransaction;

QR_DECLARE_EXCEPTION(EqrBaseFulltextTableEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseFulltextCursorEngineException, EqrBaseRegisterableEngineException);

// What the full-text engines ask of the server's table cursor: a BLOB
// field's length and bytes, as they are or as they were before the change
// under way.  Both answer an error code (0 for success).  The in-process
// server engine implements it; tests fill it with their own.
class IqrFulltextCursor {
 public:
  virtual int32_t GetBlobLength(int32_t fieldNumber, int32_t& length, bool beforeImage, uint64_t blobNumber) = 0;
  // Appends up to count bytes from offset to target.
  [[nodiscard]] virtual int32_t ReadBlob(int32_t fieldNumber, int64_t offset, bool beforeImage, TStream& target,
                                         int32_t count, uint64_t blobNumber) = 0;

 protected:
  ~IqrFulltextCursor() = default;
};

// An engine of class Family made by name: the class registered under
// engineName in Family's registry; `qrErrUnsupportedEngine` (15503) "Unknown <familyWord> engine" when
// none is (or it cannot be made).
template <class Family>
qrOwned<Family> qrNewFulltextEngine(std::string_view engineName, std::string_view familyWord) {
  const ClassInfo& cls = qrFindEngineClass<Family>(engineName, familyWord);
  if (!cls.factory || !cls.InheritsFrom(Family::StaticClass()))
    throw typename Family::ExceptionType(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {familyWord, engineName});
  return qrOwned<Family>(static_cast<Family*>(cls.factory()));
}

// The table-side engine of a descriptor: its class name with "Descriptor"
// replaced by "TableEngine", looked up in Family's registry.
template <class Family>
qrOwned<Family> qrNewTableEngineFor(const TqrDictionaryItem& descriptor, std::string_view familyWord) {
  return qrNewFulltextEngine<Family>(qrDescriptorToEngineName(descriptor.ClassName(), "TableEngine"), familyWord);
}

// The cursor-side engine of a table-side engine.
template <class Family>
qrOwned<Family> qrNewCursorEngineFor(const TqrObject& tableEngine, std::string_view familyWord) {
  return qrNewFulltextEngine<Family>(qrReplaceEngineWord(tableEngine.ClassName(), "TableEngine", "CursorEngine"),
                                     familyWord);
}

class TqrBaseFulltextTableEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseFulltextTableEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseFulltextTableEngineException;

  // The virtual constructor.  A transaction means the table is being made:
  // the engines set up their storage.  The indices engine and the block
  // accesses are borrowed and outlive the engine.
  virtual void Create(TqrFulltextDescriptor& descriptor, TqrBaseTransaction* transaction,
                      TqrBaseIndicesEngine* mainIndices, const TqrBlockAccessList& accesses) = 0;

  // Null when the table has no "Fulltext" descriptor.
  static qrOwned<TqrBaseFulltextTableEngine> CreateForDictionary(TqrBaseTableDescriptor& table,
                                                                 const TqrBlockAccessList& accesses,
                                                                 TqrBaseIndicesEngine* mainIndices,
                                                                 TqrBaseTransaction* transaction);
  static qrOwned<TqrBaseFulltextTableEngine> CreateForDescriptor(TqrFulltextDescriptor& descriptor,
                                                                 const TqrBlockAccessList& accesses,
                                                                 TqrBaseIndicesEngine* mainIndices,
                                                                 TqrBaseTransaction* transaction);
};

class TqrBaseFulltextCursorEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseFulltextCursorEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseFulltextCursorEngineException;

  // The virtual constructor; both are borrowed (the cursor may be null
  // where no BLOB field is read).
  virtual void Create(TqrBaseFulltextTableEngine& tableEngine, IqrFulltextCursor* cursor) = 0;
  // Null for a null table engine.
  static qrOwned<TqrBaseFulltextCursorEngine> CreateForTableEngine(TqrBaseFulltextTableEngine* tableEngine,
                                                                   IqrFulltextCursor* cursor);

  // After a record change, once the table's indices hold their keys: an
  // insert has no old record (old reference 0), a delete no new one (new
  // reference 0).  Answers a result code, 0 for success.
  [[nodiscard]] virtual int32_t RecordChanged(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                              const uint8_t* newRecord, int64_t newRefNr) = 0;
};

}  // namespace qr
