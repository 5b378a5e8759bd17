// Window placing and stacking on a screen no window manager keeps (Qt's VNC
// platform, the program's screen on a machine without a display).  There
// the platform shows every window at the top left and stacks windows in the
// order they were last shown or raised, so a form that raises itself when
// it loses the keyboard covers the question it just asked, and the clerk
// cannot reach either.  The keeper does what a desktop would:
//
//   1. A window being shown that the program did not place itself is centred
//      over the window that opened it (else the screen), then moved wholly
//      onto the screen; a window the program placed is only moved onto it.
//   2. A window shown, for the first time or again, is raised and takes
//      the keyboard (the platform does this itself).
//   3. While a modal window is open it stays above every other window: any
//      raise of another window is followed by a raise of the modal one.
//   4. A click on a window that is not blocked raises it.
//   5. A form closed is hidden, its platform window kept: the platform
//      draws a widget only into the first platform window it had, so a form
//      whose window was destroyed on close would show again as a hole
//      through which the windows below it are seen.  The program's main
//      window (no parent) closes as usual.
//
// The check the script surface makes on this screen lives here too: a
// window is "shown whole" when it lies inside the screen and the screen's
// own pixels at its place are the window's drawing.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QString>

class QCloseEvent;
class QWidget;
class QWindow;

namespace vx {

// True on a platform where the program places and stacks its own windows.
bool PlatformWithoutWindowManager();

// The frame a window of `size` takes: centred over `over` (the screen when
// `over` is empty), then moved so it lies wholly inside `screen`; a window
// larger than the screen keeps its top left corner on the screen's.
QRect PlaceWindow(const QRect& screen, const QRect& over, const QSize& size);

// The event filter that keeps the rules above; installed on the
// application by GuiApplication on such a platform.  Disabled, it passes
// everything through untouched (the tests plant the fault that way).
class ScreenKeeper : public QObject {
 public:
  explicit ScreenKeeper(QObject* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void SetEnabled(bool enabled) { enabled_ = enabled; }

 private:
  void Place(QWidget* window);
  bool CloseKeepingSurface(QWindow* surface, QCloseEvent* event);
  void KeepModalOnTop();
  bool enabled_ = true;
  bool restacking_ = false;
  bool pending_ = false;
};

// Empty when `window` lies wholly inside its screen and at least nine in
// ten of the pixels it draws apart from its background are on the screen's
// grab at its place; otherwise why not, naming the window.  Only meaningful
// on a platform whose screen can be grabbed whole (VNC).
QString WindowShownWhole(QWidget* window);

}  // namespace vx
