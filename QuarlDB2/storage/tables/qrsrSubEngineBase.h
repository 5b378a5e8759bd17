// Sub-engines: the per-table storage engines (records, BLOBs, auto-increment
// values, streams, heaps, block heaps, record compression) and the way a
// table's dictionary names them.
//
// A storage descriptor stores a short engine name; each engine family has a
// registry of name -> class, filled at engine start (qrRegisterStorageTables)
// and emptied at its end, never from static initialisers.  A class may stand
// under several names.  Creation is two-phase: the registry's factory makes an
// empty engine, the family's Create (the "virtual constructor") gives it its
// descriptor, block access and transaction.  Class-level checks
// (CheckDescriptor) run on such an empty engine, which holds no state.
//
// Owns: the family list (the families registered, in start-up order) and,
// through each family base, that family's registry.
//
// Invariants:
//   1. A registry exists exactly while it has at least one entry; the family
//      list exactly while it holds a family.
//   2. BlockOwnerID is the item id of the engine's storage descriptor (0
//      without one); every block the engine allocates carries it and every
//      block it reads is checked against it.
//   3. An unknown engine name raises the family's exception with 15503
//      "Unknown <family word> engine: "<name>"".
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/class_registry.h"
#include "foundation/engine_registry.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/stream.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrBaseTransaction;
class TqrBlockAccess;
class TqrBaseFilterEngine;

// The block accesses of a table, one per file of its dictionary, by number.
using TqrBlockAccessList = std::vector<TqrBlockAccess*>;

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseSubEngineException, EqrServerException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRecordEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseBlobEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseAutoIncEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrStreamEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseHeapEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseBlockHeapEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRecordCompressionEngineException, EqrBaseSubEngineException);

// What the family list keeps of a family: its base class, the word its
// errors use, its registry variable and its class-level dictionary check.
struct TqrSubEngineFamily {
  const ClassInfo* Base;
  const char* Word;
  TqrClassRegistry** (*Registry)();
  void (*CheckDictionary)(TqrBaseTableDescriptor& table);
};

class TqrBaseSubEngine : public TqrObject {
  QR_CLASS(TqrBaseSubEngine, TqrObject)
 public:
  using ExceptionType = EqrBaseSubEngineException;

  // The abstract base has no registry: a consistency failure.
  static TqrClassRegistry** GetRegistry();

  // Class-level, run on an empty engine of the chosen class: checks and may
  // adjust the dictionary around the engine's descriptor.  Nothing here.
  virtual void CheckDescriptor(TqrDictionaryItem& descriptor) { (void)descriptor; }

  uint32_t BlockOwnerID = 0;

  // --- registries (class-level, on the family base F) ---

  // Adds name -> cls to F's registry (made on first use); a name already
  // there raises EStringListError.
  template <class F>
  static void RegisterEngine(const ClassInfo& cls, std::string_view name) {
    qrRegistryAdd(*F::GetRegistry(), name, cls);
  }
  // Removes every name of cls; the registry goes with its last entry.
  template <class F>
  static void UnregisterEngine(const ClassInfo& cls) {
    qrRegistryRemoveClass(*F::GetRegistry(), cls);
  }
  // The class under name in F's registry, or null.
  template <class F>
  static const ClassInfo* FindEngineClass(std::string_view name) {
    return qrRegistryFind(*F::GetRegistry(), name);
  }
  // An empty engine of the class under name; 15503 when F knows no such
  // engine (or the class cannot be made or is not of F).
  template <class F>
  static qrOwned<F> NewEngine(std::string_view name) {
    const ClassInfo* cls = FindEngineClass<F>(name);
    if (!cls || !cls->factory || !cls->InheritsFrom(F::StaticClass())) RaiseUnknown<F>(name);
    return qrOwned<F>(static_cast<F*>(cls->factory()));
  }
  // The class-level CheckDescriptor of the engine named name in F.
  template <class F>
  static void CheckDescriptorOf(std::string_view name, TqrDictionaryItem& descriptor) {
    NewEngine<F>(name)->CheckDescriptor(descriptor);
  }
  template <class F>
  [[noreturn]] static void RaiseUnknown(std::string_view name) {
    throw typename F::ExceptionType(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {F::FamilyWord(), name});
  }

  // --- the family list ---

  static void RegisterFamily(const TqrSubEngineFamily& family);
  // Removes every occurrence; the list goes with its last family.
  static void UnregisterFamily(const TqrSubEngineFamily& family);
  static std::vector<const TqrSubEngineFamily*> Families();
  // Visits the dictionary's table and its nested tables (pre-order, depth
  // first) and runs every family's CheckDictionary on each, in list order.
  static void CheckAllFamilies(TqrDataDictionary& dictionary);

 protected:
  // Stores the descriptor's item id (0 for none) as BlockOwnerID.
  void SetOwnerFrom(const TqrDictionaryItem* descriptor) { BlockOwnerID = descriptor ? descriptor->GetID() : 0; }
};

// Declares what a family base answers at class level: its registry, its word
// and its entry for the family list.
#define QR_SUB_ENGINE_FAMILY(Exc, WordText)                                 \
  QR_ENGINE_FAMILY_REGISTRY                                                \
 public:                                                                   \
  using ExceptionType = Exc;                                               \
  static const char* FamilyWord() { return WordText; }                     \
  static const ::qr::TqrSubEngineFamily& Family();                         \
                                                                           \
 private:

// --- the families ---------------------------------------------------------------------------

class TqrBaseRecordEngine;
class TqrBaseBlobEngine;
class TqrBaseAutoIncEngine;
class TqrBaseStreamEngine;

// The accesses entry of a descriptor's file; 9999 when the table has no
// access of that number.
TqrBlockAccess* qrAccessOfFile(const TqrBlockAccessList& accesses, int32_t fileNumber);

// Heaps, block heaps and record compression are checked through the engines
// that use them, so their families keep the empty dictionary check.
class TqrBaseHeapEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseHeapEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseHeapEngineException, "Heap")
 public:
  // The virtual constructor; headerHandler is the heap user's (owned from
  // here on).
  virtual void Create(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access, TqrObject* headerHandler) = 0;
  // Null for a null descriptor.
  static qrOwned<TqrBaseHeapEngine> CreateEngine(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access,
                                                 TqrObject* headerHandler);
};

class TqrBaseBlockHeapEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseBlockHeapEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseBlockHeapEngineException, "BlockHeap")
 public:
  virtual void Create(TqrBaseBlockHeapDescriptor* descriptor, uint32_t usableBlockSize, uint32_t headerBytes) = 0;
  static qrOwned<TqrBaseBlockHeapEngine> CreateEngine(TqrBaseBlockHeapDescriptor* descriptor,
                                                      uint32_t usableBlockSize, uint32_t headerBytes);
};

class TqrBaseRecordCompressionEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseRecordCompressionEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseRecordCompressionEngineException, "RecordCompression")
 public:
  virtual void Create(TqrBaseRecordCompressionDescriptor* descriptor) = 0;
  // A null descriptor gets the engine registered as "Null".
  static qrOwned<TqrBaseRecordCompressionEngine> CreateEngine(TqrBaseRecordCompressionDescriptor* descriptor);
  // The descriptor's engine looked up (15503) and its class-level check;
  // nothing for a null descriptor.
  static void CheckCompressionDescriptor(TqrBaseRecordCompressionDescriptor* descriptor);
};

class TqrBaseBlobEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseBlobEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseBlobEngineException, "BLOB")
 public:
  virtual void Create(TqrBaseBlobDescriptor& descriptor, const TqrBlockAccessList& accesses,
                      TqrBaseTransaction* transaction) = 0;
  // Null when the table has no BLOB descriptor.
  static qrOwned<TqrBaseBlobEngine> CreateEngine(TqrBaseTableDescriptor& table, const TqrBlockAccessList& accesses,
                                                 TqrBaseTransaction* transaction);
  static void CheckDictionary(TqrBaseTableDescriptor& table);
};

class TqrBaseAutoIncEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseAutoIncEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseAutoIncEngineException, "autoinc")
 public:
  // With a transaction (creation) the engine sets up its header section.
  virtual void Create(TqrBaseAutoIncDescriptor& descriptor, const TqrBlockAccessList& accesses,
                      TqrBaseTransaction* transaction) = 0;
  // Null when the table has no auto-increment descriptor.
  static qrOwned<TqrBaseAutoIncEngine> CreateEngine(TqrBaseTableDescriptor& table, const TqrBlockAccessList& accesses,
                                                    TqrBaseTransaction* transaction);
  static void CheckDictionary(TqrBaseTableDescriptor& table);

  // The next value, stored as the last one handed out.
  virtual uint32_t NextValue(TqrBaseTransaction* t) = 0;
  // The last value handed out.
  virtual uint32_t GetValue(TqrBaseTransaction* t) = 0;
  virtual void SetValue(TqrBaseTransaction* t, uint32_t value) = 0;
};

class TqrBaseStreamEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseStreamEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrStreamEngineException, "stream")
 public:
  // descriptor may be null (the dictionary is not read yet).  With a
  // transaction (creation) the engine sets up its header section.
  virtual void Create(TqrBaseStreamDescriptor* descriptor, TqrBlockAccess* access,
                      TqrBaseTransaction* transaction) = 0;
  // Always an engine: its name is the one the table file keeps in its
  // header, so it exists before the dictionary is read.
  static qrOwned<TqrBaseStreamEngine> CreateEngine(TqrBaseStreamDescriptor* descriptor, TqrBlockAccess* access,
                                                   TqrBaseTransaction* transaction);
  // Only a top-level dictionary has a stream descriptor to check.
  static void CheckDictionary(TqrBaseTableDescriptor& table);

  // Takes the descriptor's item id as BlockOwnerID (once the dictionary is read).
  virtual void SetDescriptor(TqrBaseStreamDescriptor* descriptor) { SetOwnerFrom(descriptor); }
  virtual void FreeStream(TqrBaseTransaction* t, uint32_t firstBlock) = 0;
  // Replaces the stream's content by the stored bytes; position 0.
  virtual void ReadStream(TqrBaseTransaction* t, uint32_t firstBlock, TStream& stream) = 0;
  // Writes the whole content: a fresh chain (firstBlock receives it) or over
  // the chain firstBlock names.
  virtual void WriteStream(TqrBaseTransaction* t, uint32_t& firstBlock, TStream& stream, bool isNew,
                           uint32_t kindTag) = 0;
  // The user streams in map order, then "DICT" when it exists; answers 0.
  virtual int32_t GetStreamNames(TqrBaseTransaction* t, std::vector<std::string>& names) = 0;
  // 0, or 8712 when there is no such stream.
  virtual int32_t DeleteStreamByName(TqrBaseTransaction* t, std::string_view name) = 0;
  virtual int32_t ReadStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) = 0;
  // Creates the stream when it does not exist; answers 0.
  virtual int32_t WriteStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) = 0;

  // The block access of the table's main file.
  TqrBlockAccess* Access() const { return access_; }

 protected:
  TqrBlockAccess* access_ = nullptr;
};

}  // namespace qr
