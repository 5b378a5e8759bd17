// The door to the program's window when it is served over VNC.  Qt's VNC
// platform speaks the protocol's version 3.3 only; viewers expect the
// server to offer 3.8.  The gateway listens on the port the program
// announces, greets every viewer with version 3.8, settles the security
// handshake of the viewer's version (no authentication: only this
// machine's users reach the loopback address), then joins the viewer to
// Qt's server, behind it on another loopback port, byte for byte.
#pragma once

#include <QtCore/QObject>
#include <cstdint>

class QTcpServer;

namespace payroll {

class VncGateway : public QObject {
 public:
  // Listens on 127.0.0.1:publicPort; Qt's server listens on 127.0.0.1:innerPort.
  VncGateway(uint16_t publicPort, uint16_t innerPort);
  bool Listening() const;

 private:
  void Accept();
  QTcpServer* server_;
  uint16_t inner_;
};

}  // namespace payroll
