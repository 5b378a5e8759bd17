// ThreadSanitizer settings of the foundation test program.
//
// A notify-link broadcast holds the sender's link lock while receivers lock
// their own (to unlink, or to pass the broadcast on), so locks of linked
// components are taken in both orders.  That is safe under the components'
// rule that one thread at a time changes a group of linked components; the
// lock-order report for it is expected.
#include "foundation/sanitizers.h"

#if QR_TSAN
extern "C" const char* __tsan_default_suppressions() { return "deadlock:qr::TqrComponent::NotifyLinks\n"; }
#endif
