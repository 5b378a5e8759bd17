// The referential-integrity engine's abstract base: what a table cursor
// holds to have the references of its table's dictionary enforced.
//
// One engine belongs to each table cursor of a table whose dictionary has a
// "RefIntegrity" descriptor; the cursor offers it every record notice
// (insert, modify, delete; before and after the change) ahead of the
// extenders, and sends those only when the engine answered 0.
#pragma once

#include "contract/server_object.h"
#include "foundation/engine_registry.h"
#include <cstdint>

namespace qr {

class TqrBaseTableDescriptor;
class TqrRefIntegrityDescriptor;
class TqrServerBaseCursor;

QR_DECLARE_EXCEPTION(EqrBaseRefIntegrityEngineException, EqrBaseRegisterableEngineException);

class TqrBaseRefIntegrityEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseRefIntegrityEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseRefIntegrityEngineException;

  // The second half of construction: the descriptor and the referencing
  // cursor are borrowed (both outlive the engine).
  virtual void Create(TqrRefIntegrityDescriptor& descriptor, TqrServerBaseCursor* cursor) = 0;
  // 0, or the code of a refused change with the thread's pending text.
  [[nodiscard]] virtual int32_t Notify(uint8_t code, bool before, TqrNotifyArgs args) = 0;
  // False when the notices of an insert only read: a refused insert is then
  // undone by taking its record back, with no transaction level of its own.
  virtual bool InsertChangesRows() { return true; }
  // False when the notices of a delete only check (or there are none).
  virtual bool DeleteChangesRows() { return true; }
  // False when no reference acts on a record delete, before or after it.
  virtual bool HearsDelete() { return true; }

  // The engine for the table's "RefIntegrity" descriptor, or null when the
  // table has none.  The caller owns the engine.
  static TqrBaseRefIntegrityEngine* CreateForTable(TqrBaseTableDescriptor& table, TqrServerBaseCursor* cursor);
  // Raises `qrErrUnsupportedEngine` (15503) "Unknown RefIntegrity engine" when no class fits.
  static TqrBaseRefIntegrityEngine* CreateForDescriptor(TqrRefIntegrityDescriptor& descriptor,
                                                         TqrServerBaseCursor* cursor);
};

}  // namespace qr
