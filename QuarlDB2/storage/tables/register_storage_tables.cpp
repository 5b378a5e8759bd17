// Start and end of the table engines of storage.
#include "storage/tables/register_storage_tables.h"
#include "foundation/registration_count.h"
#include "storage/tables/qrseAutoIncEngine.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseBlobEngineSimple.h"
#include "storage/tables/qrseBlockHeapEngineNonfragmenting.h"
#include "storage/tables/qrseFulltextEngineCursor.h"
#include "storage/tables/qrseFulltextEngineTable.h"
#include "storage/tables/qrseHeapEngineCached.h"
#include "storage/tables/qrseIndicesEngineSimple.h"
#include "storage/tables/qrseRecordCompressionEngine.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "storage/tables/qrseRecordEngineVariable.h"
#include "storage/tables/qrseSortEngineMerge.h"
#include "storage/tables/qrseStreamEngine.h"
#include "storage/tables/qrsrSubEngineBase.h"

namespace qr {

namespace {

// Shared by the two functions below: each hands its work to this object as a lambda instead of
// running it directly, so both must keep using the same one.
RegistrationCount gStarted;

// The family list's order is the order of the dictionary checks.
const TqrSubEngineFamily* const kFamilies[] = {
    &TqrBaseRecordCompressionEngine::Family(), &TqrBaseBlockHeapEngine::Family(), &TqrBaseHeapEngine::Family(),
    &TqrBaseRecordEngine::Family(),           &TqrBaseBlobEngine::Family(),      &TqrBaseAutoIncEngine::Family(),
    &TqrBaseStreamEngine::Family(),
};

}  // namespace

// Enters the families first, then the engine classes under the names they are found by, then the
// engines that have their own registration functions. A class added here needs its counterpart in
// qrUnregisterStorageTables.
void qrRegisterStorageTables() {
  gStarted.Start([] {
    for (const TqrSubEngineFamily* f : kFamilies) TqrBaseSubEngine::RegisterFamily(*f);
    // The static record engine is entered twice, under the default name and under "Static", so a
    // lookup by either name means the same class. The variable engine has only its own name.
    TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(TqrStaticRecordEngine::StaticClass(), qrDefaultEngineName);
    TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(TqrStaticRecordEngine::StaticClass(), "Static");
    TqrBaseSubEngine::RegisterEngine<TqrBaseBlockHeapEngine>(TqrNonfragmentingBlockHeapEngine::StaticClass(),
                                                             qrDefaultEngineName);
    TqrBaseSubEngine::RegisterEngine<TqrBaseHeapEngine>(TqrCachedHeapEngine::StaticClass(), qrDefaultEngineName);
    TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(TqrVariableRecordEngine::StaticClass(), "Variable");
    // Unlike the other families here, record compression gets no entry under the default name: its
    // engines are entered as "Null" and "Smart" only.
    TqrBaseSubEngine::RegisterEngine<TqrBaseRecordCompressionEngine>(TqrNullRecordCompressionEngine::StaticClass(),
                                                                     "Null");
    TqrBaseSubEngine::RegisterEngine<TqrBaseRecordCompressionEngine>(TqrSmartRecordCompressionEngine::StaticClass(),
                                                                     "Smart");
    TqrBaseSubEngine::RegisterEngine<TqrBaseAutoIncEngine>(TqrSimpleAutoIncEngine::StaticClass(), qrDefaultEngineName);
    TqrBaseSubEngine::RegisterEngine<TqrBaseStreamEngine>(TqrSimpleStreamEngine::StaticClass(), qrDefaultEngineName);
    // The segmented engine takes the default name for BLOBs; the simple one is entered only under
    // the name it defines itself.
    TqrBaseSubEngine::RegisterEngine<TqrBaseBlobEngine>(TqrSegmentedBlobEngine::StaticClass(), qrDefaultEngineName);
    TqrBaseSubEngine::RegisterEngine<TqrBaseBlobEngine>(TqrSimpleBlobEngine::StaticClass(),
                                                        TqrSimpleBlobEngine::kEngineName);
    // Index, full-text and sort engines have no family in kFamilies; these calls take care of
    // them.
    qrRegisterIndexEngines();
    qrRegisterFulltextTableEngines();
    qrRegisterFulltextCursorEngines();
    qrRegisterMergeSortEngine();
  });
}

// Undoes qrRegisterStorageTables from the far end: the engines with their own functions go first,
// in reverse order, then the engine classes, and the families last.
void qrUnregisterStorageTables() {
  gStarted.Stop([] {
    qrUnregisterMergeSortEngine();
    qrUnregisterFulltextCursorEngines();
    qrUnregisterFulltextTableEngines();
    qrUnregisterIndexEngines();
    // Engines are taken out by class alone, without a name. Eleven registrations above therefore
    // face ten calls here: the static record engine, entered under two names, has one.
    TqrBaseSubEngine::UnregisterEngine<TqrBaseBlobEngine>(TqrSimpleBlobEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseBlobEngine>(TqrSegmentedBlobEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseRecordCompressionEngine>(TqrSmartRecordCompressionEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseRecordCompressionEngine>(TqrNullRecordCompressionEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseRecordEngine>(TqrVariableRecordEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseHeapEngine>(TqrCachedHeapEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseBlockHeapEngine>(TqrNonfragmentingBlockHeapEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseStreamEngine>(TqrSimpleStreamEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseAutoIncEngine>(TqrSimpleAutoIncEngine::StaticClass());
    TqrBaseSubEngine::UnregisterEngine<TqrBaseRecordEngine>(TqrStaticRecordEngine::StaticClass());
    // Families go only after the engines registered under them, the reverse of the start, where
    // each family is entered before its engines.
    for (const TqrSubEngineFamily* f : kFamilies) TqrBaseSubEngine::UnregisterFamily(*f);
  });
}

}  // namespace qr
