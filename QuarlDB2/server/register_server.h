// Registration of the server engine's classes (the component class of the
// engine), once per start-up in the ordered list, undone in reverse.
#pragma once

namespace qr {

void qrRegisterServer();
void qrUnregisterServer();

}  // namespace qr
