#include "contract_seams.h"

#include "foundation/format.h"

namespace qr {

#ifdef QR_CONTRACT_OWN_ASSERTION
void qrAssertionFailed(std::string_view module, int line) {
  throw EAssertionFailed(Format("Assertion failed (%s, line %d)", {module, line}));
}
#endif

namespace contract_detail {
namespace {
struct CallbackSlot {
  ThreadCallback routine = nullptr;
  void* object = nullptr;
};
thread_local CallbackSlot tlsCallback;
}  // namespace

void SetThreadCallback(ThreadCallback routine, void* object) {
  QR_CHECK(tlsCallback.object == nullptr, "qrllSync");
  tlsCallback = {routine, object};
  QR_CHECK(tlsCallback.object != nullptr, "qrllSync");
}

void ClearThreadCallback() {
  QR_CHECK(tlsCallback.object != nullptr, "qrllSync");
  tlsCallback = {};
}

void CallThreadCallback() {
  if (tlsCallback.object && tlsCallback.routine) tlsCallback.routine(tlsCallback.object);
}

}  // namespace contract_detail
}  // namespace qr
