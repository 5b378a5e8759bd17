/*
 * Shows the server search as a modal dialog and acts as the view the search model writes to.
 * Select hands the model its inputs, queues the first search and runs the dialog; the model then
 * calls back through the view methods to fill the list, set texts, pause and start the closing
 * timer. Searches run on the GUI thread and let events through while they run, so searching_ keeps
 * a second one from starting inside the first. Connection probes run on threads the data module
 * owns, and they are joined before Select returns and again in the destructor.
 */
#include "framework/gui/vxServerSelection.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/uQuarlDM.h"
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QVBoxLayout>

namespace vx {

namespace {

QPushButton* SelectionButton(QWidget* parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  // Push buttons in a QDialog are auto-default, so Enter in the address edit would otherwise press
  // one of them.
  button->setAutoDefault(false);
  return button;
}

QLabel* PanelLabel(QWidget* parent, const char* name, const QString& text, int width) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFixedWidth(width);
  return label;
}

}  // namespace

// The model keeps working on the data module and its transport, so `dm` must be fully built before
// the dialog and outlive it.
TfrmServerSelection::TfrmServerSelection(QWidget* parent, TQuarlDM& dm)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      dm_(dm),
      model_(dm, *dm.qrWinsockTransport1) {
  setObjectName(QStringLiteral("frmServerSelection"));
  setWindowTitle(QStringLiteral("frmServerSelection"));
  lblStatus = new QLabel(this);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setWordWrap(true);
  // A label does not paint its own background unless told to; without this the cream colour set
  // below would not show.
  lblStatus->setAutoFillBackground(true);
  lblStatus->setMinimumHeight(48);
  lblStatus->setMargin(6);
  QPalette cream = lblStatus->palette();
  cream.setColor(QPalette::Window, QColor(0xFF, 0xFB, 0xF0));
  cream.setColor(QPalette::WindowText, Qt::black);
  lblStatus->setPalette(cream);
  auto* hint = new QLabel(QStringLiteral("Enter server IP addess like xxx.xxx.xxx.xxx"), this);
  hint->setObjectName(QStringLiteral("lblAddress"));
  cmbServers = new QComboBox(this);
  cmbServers->setObjectName(QStringLiteral("cmbServers"));
  cmbServers->setMinimumWidth(300);
  edServerName = new QLineEdit(this);
  edServerName->setObjectName(QStringLiteral("edServerName"));
  btnRetry = SelectionButton(this, "btnRetry", QStringLiteral("&Retry"));
  btnClose = SelectionButton(this, "btnClose", QStringLiteral("&Close"));
  btnLocal = SelectionButton(this, "btnLocal", QStringLiteral("Set &Local"));
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->addWidget(PanelLabel(StatusBar1, "pnlStatus", QStringLiteral("Status"), 300));
  StatusBar1->addWidget(PanelLabel(StatusBar1, "pnlEmpty", QString(), 50));
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(500);
  Timer1->setSingleShot(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblStatus);
  layout->addWidget(hint);
  layout->addWidget(cmbServers);
  layout->addWidget(edServerName);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnRetry);
  buttons->addWidget(btnLocal);
  buttons->addStretch();
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);
  layout->addWidget(StatusBar1);
  resize(380, 250);

  connect(btnRetry, &QPushButton::clicked, this, [this] { Search(true); });
  connect(btnLocal, &QPushButton::clicked, this, [this] { model_.SetLocal(*this); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  // QComboBox::activated comes from a user's choice alone, so the selection SetServers makes in
  // code does not count as choosing a server.
  connect(cmbServers, &QComboBox::activated, this,
          [this](int index) { model_.ServerChosen(*this, index, cmbServers->itemText(index).toStdString()); });
  // The result is taken from the transport's state when the timer fires, not when it was started.
  connect(Timer1, &QTimer::timeout, this, [this] {
    Timer1->stop();
    done(model_.Connected() ? QDialog::Accepted : QDialog::Rejected);
  });
}

TfrmServerSelection::~TfrmServerSelection() { dm_.JoinProbes(); }

bool TfrmServerSelection::Select(const std::string& registryKey, const std::string& serverName) {
  model_.RegistryKey = registryKey;
  model_.ServerName = serverName;
  model_.Show();
  setWindowTitle(QStringLiteral("frmServerSelection"));
  lblStatus->clear();
  // Queued before exec, so it runs inside the dialog's own event loop, once the window is visible.
  // Search gives up on an invisible dialog.
  QTimer::singleShot(0, this, [this] { Search(false); });
  const int result = exec();
  // If the user closed the dialog while the timer was running, a late timeout must not call done
  // on it again.
  Timer1->stop();
  // A probe may still be waiting out its pause: it ends before the
  // selection does, so nothing outlives the form that started it.
  dm_.JoinProbes();
  return result == QDialog::Accepted && model_.Connected();
}

void TfrmServerSelection::Search(bool retry) {
  // Reached when a click is delivered through ProcessMessages during a search. The request is
  // queued again until the running one has cleared the flag.
  if (searching_) {
    QTimer::singleShot(0, this, [this, retry] { Search(retry); });
    return;
  }
  // A queued search can come up after the dialog was closed; it is dropped then.
  if (!isVisible()) return;
  searching_ = true;
  // Clears the flag however the search ends. Left set, it would make each later request queue
  // itself again for good.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{searching_};
  Guarded(parentWidget(), [this, retry] {
    if (retry)
      model_.Retry(*this);
    else
      model_.SearchServer(*this);
  });
}

void TfrmServerSelection::SetCaption(const std::string& text) { setWindowTitle(ToQt(text)); }

void TfrmServerSelection::SetStatus(const std::string& text) { lblStatus->setText(ToQt(text)); }

void TfrmServerSelection::SetServers(const std::vector<std::string>& lines) {
  cmbServers->clear();
  for (const std::string& line : lines) cmbServers->addItem(ToQt(line));
  cmbServers->setCurrentIndex(lines.empty() ? -1 : 0);
}

std::string TfrmServerSelection::ServerEditText() const { return edServerName->text().trimmed().toStdString(); }

void TfrmServerSelection::SetServerEditText(const std::string& text) { edServerName->setText(ToQt(text)); }

// The control's value indexes the array, so the order here must follow the Control enumeration.
void TfrmServerSelection::FocusOn(Control control) {
  QWidget* const targets[] = {btnRetry, cmbServers, edServerName};
  targets[control]->setFocus();
}

// Lets Retry, Close and the list react during a search. The dialog may therefore be closed when
// this returns, which the model can ask through StillOpen.
void TfrmServerSelection::ProcessMessages() { QCoreApplication::processEvents(); }

// Blocks the GUI thread for the whole time; nothing is repainted or clicked meanwhile.
void TfrmServerSelection::Pause(uint32_t milliseconds) { QThread::msleep(milliseconds); }

void TfrmServerSelection::StartTimer() { Timer1->start(); }

bool TfrmServerSelection::StillOpen() const { return isVisible(); }

}  // namespace vx
