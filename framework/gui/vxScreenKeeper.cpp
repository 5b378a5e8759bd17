// The keeper acts only on events of top-level windows and restacks at most
// once per turn of the event loop: a raise it makes itself is not answered
// by another (rule 3 would otherwise chase its own tail).
#include "framework/gui/vxScreenKeeper.h"
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>
#include <algorithm>

namespace vx {

namespace {

// The windows a clerk sees as forms and questions: not menus, pop-ups or tips.
bool KeptWindow(QObject* o) {
  // Anything that is not a widget, or is a widget inside a window, is turned away here, so the
  // filter can pass in whatever object it watches.
  auto* w = qobject_cast<QWidget*>(o);
  if (!w || !w->isWindow() || qobject_cast<QMenu*>(w)) return false;
  const Qt::WindowType type = w->windowType();
  return type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet || type == Qt::Tool;
}

}  // namespace

bool PlatformWithoutWindowManager() { return QGuiApplication::platformName() == QLatin1String("vnc"); }

// Centres first, then clamps. On a 1024x768 screen at 0,0 a 600x200 window over a 400x300 one at
// 200,100 starts at x = 200 + (400 - 600) / 2 = 100 and y = 100 + (300 - 200) / 2 = 150, which
// needs no clamping.
QRect PlaceWindow(const QRect& screen, const QRect& over, const QSize& size) {
  const QRect area = over.isValid() ? over : screen;
  QPoint topLeft = area.topLeft() + QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2);
  // Right and bottom first, so a window larger than the screen ends with
  // its top left corner (its caption and first controls) on the screen.
  topLeft.setX(std::max(screen.left(), std::min(topLeft.x(), screen.right() + 1 - size.width())));
  // QRect::bottom() is top + height - 1, hence the + 1. A window 900 high on a 768 high screen
  // gets 768 - 900 = -132 from the inner limit, and the outer max brings it back to the screen's
  // top.
  topLeft.setY(std::max(screen.top(), std::min(topLeft.y(), screen.bottom() + 1 - size.height())));
  return QRect(topLeft, size);
}

ScreenKeeper::ScreenKeeper(QObject* parent) : QObject(parent) {}

bool ScreenKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (!enabled_) return false;
  switch (event->type()) {
    case QEvent::Show:
      if (KeptWindow(watched)) {
        Place(static_cast<QWidget*>(watched));
        // The window just shown lies above an open modal one, so the modal window has to be raised
        // again.
        KeepModalOnTop();
      }
      break;
    case QEvent::Close:
      // The platform's close arrives at the QWindow. The close event that CloseKeepingSurface
      // sends on to the widget passes this filter too, but fails this cast, so it is not handled
      // twice.
      if (auto* surface = qobject_cast<QWindow*>(watched))
        return CloseKeepingSurface(surface, static_cast<QCloseEvent*>(event));
      break;
    case QEvent::ZOrderChange:
    case QEvent::WindowActivate:
      // Events of the modal window itself are left out, as are those caused by the keeper's own
      // raise; either would start another restacking.
      if (!restacking_ && KeptWindow(watched) && watched != QApplication::activeModalWidget()) KeepModalOnTop();
      break;
    case QEvent::MouseButtonPress:
      if (auto* w = qobject_cast<QWidget*>(watched); w && KeptWindow(w->window()) && w->isVisible()) {
        QWidget* modal = QApplication::activeModalWidget();
        // With a modal window open, a click in another window must not raise that window above it.
        if (!modal || modal == w->window()) {
          w->window()->raise();
          w->window()->activateWindow();
        }
      }
      break;
    default:
      break;
  }
  // The event still goes on to its receiver; only a close taken over above is swallowed.
  return false;
}

void ScreenKeeper::Place(QWidget* window) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect over;
  if (!window->testAttribute(Qt::WA_Moved)) {
    // A window without a parent counts the active window as its opener. If there is no visible
    // opener, `over` stays invalid and PlaceWindow centres on the screen.
    QWidget* opener = window->parentWidget() ? window->parentWidget()->window() : QApplication::activeWindow();
    if (opener && opener != window && opener->isVisible()) over = opener->frameGeometry();
  } else {
    // Placed by the program: kept where it is, only moved onto the screen.
    over = window->frameGeometry();
  }
  const QRect place = PlaceWindow(screen->geometry(), over, window->frameGeometry().size());
  if (place.topLeft() != window->frameGeometry().topLeft()) {
    const bool moved = window->testAttribute(Qt::WA_Moved);
    window->move(place.topLeft());
    // QWidget::move sets WA_Moved. Without putting the old value back, a window centred here would
    // count as placed by the program at its next show and would no longer follow its opener.
    window->setAttribute(Qt::WA_Moved, moved);
  }
}

bool ScreenKeeper::CloseKeepingSurface(QWindow* surface, QCloseEvent* event) {
  QWidget* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowHandle() == surface) window = w;
  // The program's main window closes as usual: its close ends the program.
  if (!window || !KeptWindow(window) || !window->parentWidget()) return false;
  // The widget gets a close event of its own, so its close handler runs and may refuse. The answer
  // is copied to the platform's event.
  QCloseEvent close;
  QCoreApplication::sendEvent(window, &close);
  event->setAccepted(close.isAccepted());
  if (close.isAccepted()) {
    window->hide();
    // The widget is hidden here rather than closed through QWidget::close, so delete-on-close has
    // to be honoured by hand.
    if (window->testAttribute(Qt::WA_DeleteOnClose)) window->deleteLater();
  }
  // True keeps the event from the QWindow, whose default handling would destroy the platform
  // window.
  return true;
}

void ScreenKeeper::KeepModalOnTop() {
  if (pending_) return;
  pending_ = true;
  // Zero delay puts the raise after the events now being delivered, and pending_ folds several
  // requests into one. The modal window is looked up when the timer fires, since it may have
  // changed by then.
  QTimer::singleShot(0, this, [this] {
    pending_ = false;
    if (!enabled_) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    restacking_ = true;
    modal->raise();
    if (QApplication::activeWindow() != modal) modal->activateWindow();
    restacking_ = false;
  });
}

QString WindowShownWhole(QWidget* window) {
  const QString name = window->objectName().isEmpty() ? window->windowTitle() : window->objectName();
  QScreen* screen = window->screen();
  if (!screen) return QStringLiteral("the window %1 is on no screen").arg(name);
  const QRect place = window->frameGeometry();
  if (!screen->geometry().contains(place))
    return QStringLiteral("the window %1 is not whole on the screen: %2x%3 at %4,%5 on a %6x%7 screen")
        .arg(name)
        .arg(place.width())
        .arg(place.height())
        .arg(place.x())
        .arg(place.y())
        .arg(screen->geometry().width())
        .arg(screen->geometry().height());
  const QImage shown = screen->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  const QImage own = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The loop below reads both pictures at the same coordinates, so their sizes must agree.
  if (shown.size() != own.size())
    return QStringLiteral("the window %1 is not on the screen's picture").arg(name);
  // Alpha is forced to opaque here and in the comparisons, because the top byte of an RGB32 pixel
  // carries no colour.
  const QRgb background = window->palette().color(window->backgroundRole()).rgb() | 0xff000000u;
  qint64 ink = 0, seen = 0;
  for (int y = 0; y < own.height(); ++y) {
    const auto* mine = reinterpret_cast<const QRgb*>(own.constScanLine(y));
    const auto* there = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
    for (int x = 0; x < own.width(); ++x) {
      if ((mine[x] | 0xff000000u) == background) continue;
      ++ink;
      if ((mine[x] | 0xff000000u) == (there[x] | 0xff000000u)) ++seen;
    }
  }
  // Nine tenths in whole numbers: with 1000 drawn pixels, 899 seen gives 8990 < 9000 and counts as
  // covered, while 900 passes. A window that draws nothing but background passes as well.
  if (ink > 0 && seen * 10 < ink * 9)
    return QStringLiteral("the window %1 is covered on the screen (%2 of its %3 drawn pixels shown)")
        .arg(name)
        .arg(seen)
        .arg(ink);
  return {};
}

}  // namespace vx
