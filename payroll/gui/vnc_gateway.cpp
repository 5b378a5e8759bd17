// One session per viewer, each a small state machine on two sockets:
// greeting sent -> viewer's version read -> Qt's greeting and security
// type read -> the viewer's security answered -> joined.  A viewer that
// sends anything unreadable, or a server that refuses, ends the session;
// nothing a viewer sends before the join is buffered beyond the handshake's
// fixed sizes.
#include "payroll/gui/vnc_gateway.h"
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace payroll {

namespace {

constexpr qint64 kVersionLength = 12;
constexpr qint64 kBufferLimit = 4 << 20;  // what one direction may hold  // "RFB 003.008\n"
constexpr char kOfferedVersion[] = "RFB 003.008\n";
constexpr char kInnerVersion[] = "RFB 003.003\n";

class VncSession : public QObject {
 public:
  VncSession(QTcpSocket* viewer, uint16_t innerPort, QObject* parent)
      : QObject(parent), viewer_(viewer), inner_(new QTcpSocket(this)) {
    viewer_->setParent(this);
    // Bounded both ways: a side that sends faster than the other takes is
    // held back by the sockets, not buffered here.
    viewer_->setReadBufferSize(kBufferLimit);
    inner_->setReadBufferSize(kBufferLimit);
    connect(viewer_, &QTcpSocket::readyRead, this, [this] { Step(); });
    connect(inner_, &QTcpSocket::readyRead, this, [this] { Step(); });
    connect(viewer_, &QTcpSocket::bytesWritten, this, [this] { Step(); });
    connect(inner_, &QTcpSocket::bytesWritten, this, [this] { Step(); });
    connect(viewer_, &QTcpSocket::disconnected, this, [this] { End(); });
    connect(inner_, &QTcpSocket::disconnected, this, [this] { End(); });
    connect(inner_, &QTcpSocket::errorOccurred, this, [this] { End(); });
    viewer_->write(kOfferedVersion, kVersionLength);
    inner_->connectToHost(QHostAddress::LocalHost, innerPort);
  }

 private:
  enum class State { ViewerVersion, InnerVersion, InnerSecurity, ViewerChoice, Joined, Ended };

  void End() {
    if (state_ == State::Ended) return;
    state_ = State::Ended;
    viewer_->disconnectFromHost();
    inner_->disconnectFromHost();
    deleteLater();
  }

  void Step() {
    for (;;) {
      switch (state_) {
        case State::ViewerVersion: {
          if (viewer_->bytesAvailable() < kVersionLength) return;
          const QByteArray v = viewer_->read(kVersionLength);
          if (!v.startsWith("RFB 003.") || !v.endsWith('\n')) return End();
          const int minor = v.mid(8, 3).toInt();
          minor_ = minor >= 8 ? 8 : minor == 7 ? 7 : 3;
          state_ = State::InnerVersion;
          break;
        }
        case State::InnerVersion:
          if (inner_->bytesAvailable() < kVersionLength) return;
          if (!inner_->read(kVersionLength).startsWith("RFB 003.")) return End();
          inner_->write(kInnerVersion, kVersionLength);
          state_ = State::InnerSecurity;
          break;
        case State::InnerSecurity: {
          if (inner_->bytesAvailable() < 4) return;
          const QByteArray type = inner_->read(4);
          // Only "None" (1) is passed on; a refusal (0) or anything else ends it.
          if (type != QByteArray("\0\0\0\1", 4)) return End();
          if (minor_ == 3) {
            viewer_->write(type);
            state_ = State::Joined;
          } else {
            viewer_->write(QByteArray("\1\1", 2));
            state_ = State::ViewerChoice;
          }
          break;
        }
        case State::ViewerChoice: {
          if (viewer_->bytesAvailable() < 1) return;
          if (viewer_->read(1) != QByteArray("\1", 1)) return End();
          if (minor_ == 8) viewer_->write(QByteArray("\0\0\0\0", 4));
          state_ = State::Joined;
          break;
        }
        case State::Joined:
          Forward(viewer_, inner_);
          Forward(inner_, viewer_);
          return;
        case State::Ended:
          return;
      }
    }
  }

  // Moves what `from` read to `to`, as long as `to` has room to send it.
  static void Forward(QTcpSocket* from, QTcpSocket* to) {
    const qint64 room = kBufferLimit - to->bytesToWrite();
    if (room > 0 && from->bytesAvailable() > 0) to->write(from->read(room));
  }

  QTcpSocket* viewer_;
  QTcpSocket* inner_;
  State state_ = State::ViewerVersion;
  int minor_ = 3;
};

}  // namespace

VncGateway::VncGateway(uint16_t publicPort, uint16_t innerPort) : server_(new QTcpServer(this)), inner_(innerPort) {
  connect(server_, &QTcpServer::newConnection, this, [this] { Accept(); });
  server_->listen(QHostAddress::LocalHost, publicPort);
}

bool VncGateway::Listening() const { return server_->isListening(); }

void VncGateway::Accept() {
  while (QTcpSocket* viewer = server_->nextPendingConnection()) new VncSession(viewer, inner_, this);
}

}  // namespace payroll
