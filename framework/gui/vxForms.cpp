// The forms lay themselves out with fixed sizes where the framework fixes
// them (the gauge's 93 and 137 pixel heights) and with layouts elsewhere.
// Progress forms let the interface run on each update, so a press of
// Abort or Cancel is seen by the operation that asked.
#include "framework/gui/vxForms.h"
#include "foundation/qrllErrors.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

namespace vx {

namespace {

// The object name is the handle by which scripts and the form dump find a control, so renaming one
// here breaks the scripts that use it. The parent given to the constructor owns the label and
// deletes it.
QLabel* NamedLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QPushButton* NamedButton(QWidget* parent, const char* name, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

// The range is 0 to 100, so callers pass percents. QProgressBar ignores a value outside its range
// and keeps the old one, which is why the forms clamp before setValue.
QProgressBar* NamedBar(QWidget* parent, const char* name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QString::fromLatin1(name));
  bar->setRange(0, 100);
  bar->setValue(0);
  return bar;
}

// The move uses the form's present size, so the size must be settled before this runs. With `over`
// centred at (500, 400) and a form of 360 by 120, the form goes to (320, 340). Without `over` the
// screen's available area is used, which leaves out panels and docks.
void CentreOn(QWidget* form, QWidget* over) {
  const QRect area = over ? over->frameGeometry() : form->screen()->availableGeometry();
  form->move(area.center() - QPoint(form->width() / 2, form->height() / 2));
}

}  // namespace

// ---- gauge --------------------------------------------------------------------------

TfrmGauge::TfrmGauge(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  // The window flags ask for a title bar without a close button, which leaves btnAbort as the
  // visible way to stop the operation.
  setObjectName(QStringLiteral("frmGauge"));
  setWindowTitle(QStringLiteral("Please wait...."));
  setFixedWidth(360);
  Bevel = new QFrame(this);
  Bevel->setObjectName(QStringLiteral("Bevel1"));
  Bevel->setFrameShape(QFrame::Box);
  Bevel->setFrameShadow(QFrame::Sunken);
  // The text and both bars are children of the bevel, so the positions Apply gives them count from
  // the bevel's corner, while btnAbort is placed from the form's.
  lblProgress = NamedLabel(Bevel, "lblProgress", QString());
  lblProgress->setAlignment(Qt::AlignCenter);
  Gauge1 = NamedBar(Bevel, "Gauge1");
  Gauge2 = NamedBar(Bevel, "Gauge2");
  lblComplete = NamedLabel(Bevel, "lblComplete", QStringLiteral("Complete operation"));
  btnAbort = NamedButton(this, "btnAbort", QStringLiteral("&Abort"));
  btnAbort->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  btnAbort->setCursor(Qt::ArrowCursor);
  connect(btnAbort, &QPushButton::clicked, this, [this] {
    // The press goes into the model, not to the operation, which learns of it from the answer of
    // UpdateProgress. Guarded stops an exception here from travelling on into Qt's event delivery;
    // the parent is the window it spares if the user chooses to close the others.
    Guarded(parentWidget(), [this] {
      model_.AbortClick(Prompts());
    });
  });
  Gauge2->hide();
  lblComplete->hide();
  Apply();
}

// Carries the model's layout into the widgets, so it must follow each change of the model. The
// width is fixed at 360: the bevel gets 344, the bars 328, and the button starts at 264 and ends
// at 352, 8 short of the edge. The bevel starts at 8, so the button at BevelHeight + 12 sits 4
// below it.
void TfrmGauge::Apply() {
  const GaugeLayout& l = model_.Layout();
  // Positions inside the bevel: text, first bar, then the second bar with
  // its label when the overall steps are followed.
  Bevel->setGeometry(8, 8, width() - 16, l.BevelHeight);
  lblProgress->setGeometry(8, 4, Bevel->width() - 16, 16);
  Gauge1->setGeometry(8, 24, Bevel->width() - 16, 18);
  lblComplete->setGeometry(8, 46, Bevel->width() - 16, 16);
  Gauge2->setGeometry(8, 64, Bevel->width() - 16, 18);
  // An unclamped 101 would be ignored by the bar, which would then stay at its last value instead
  // of showing full.
  Gauge1->setValue(std::clamp(l.Bar1, 0, 100));
  Gauge2->setValue(std::clamp(l.Bar2, 0, 100));
  Gauge2->setVisible(l.Second);
  lblComplete->setVisible(l.Second);
  setFixedHeight(l.FormHeight);
  btnAbort->setGeometry(width() - 96, l.BevelHeight + 12, 88, 24);
}

// The model starts first because Apply reads its layout, and Apply comes before CentreOn because
// it fixes the height that the centring halves. The text label stays hidden until the first
// UpdateProgress brings a text.
void TfrmGauge::StartProgress(const std::string& caption, int totalSteps) {
  model_.StartProgress(caption, totalSteps);
  setWindowTitle(ToQt(caption));
  lblProgress->hide();
  // Override cursors form a stack and each start pushes one. EndProgress empties the stack, so
  // repeated starts need a single end.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  Apply();
  CentreOn(this, parentWidget());
  show();
}

// Events run before the model is updated, so an Abort pressed since the last call is already in
// the model when it fills `abort`, and the same call answers it. Any other pending event is
// delivered here too, so the calling operation must bear slots running in the middle of its work.
bool TfrmGauge::UpdateProgress(const std::string& text, int64_t count, int64_t index) {
  lblProgress->setText(ToQt(text));
  lblProgress->show();
  QCoreApplication::processEvents();
  bool abort = false;
  model_.UpdateProgress(text, count, index, abort);
  Apply();
  return abort;
}

// Pops override cursors until none is left, including ones pushed outside this form. The form is
// hidden, not deleted, so the next StartProgress can show it again.
void TfrmGauge::EndProgress() {
  hide();
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

// ---- rebuild progress ------------------------------------------------------------------

TfrmRebuildProgress::TfrmRebuildProgress(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("frmRebuildProgress"));
  auto* layout = new QVBoxLayout(this);
  lbProgress = NamedLabel(this, "lbProgress", QString());
  lbSpeed = NamedLabel(this, "lbSpeed", QString());
  pbPercentComplete = NamedBar(this, "pbPercentComplete");
  auto* animation = NamedLabel(this, "Animate1", QString());
  animation->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(32, 32));
  btnCancel = NamedButton(this, "btnCancel", QStringLiteral("Cancel"));
  layout->addWidget(animation, 0, Qt::AlignHCenter);
  layout->addWidget(lbProgress);
  layout->addWidget(lbSpeed);
  layout->addWidget(pbPercentComplete);
  layout->addWidget(btnCancel, 0, Qt::AlignHCenter);
  setMinimumWidth(340);
  setCursor(Qt::WaitCursor);
  // The press just raises a flag; the task goes on until it reads the answer of ShowStatus.
  connect(btnCancel, &QPushButton::clicked, this, [this] { cancel_ = true; });
}

// Clears the flag, so a press left from an earlier rebuild does not cancel this one, and starts
// the clock that ShowStatus reads when it gets no elapsed time. This must therefore run before the
// first status. The labels are hidden before adjustSize so that the form is measured without them.
void TfrmRebuildProgress::StartRebuild(const std::string& caption) {
  cancel_ = false;
  setWindowTitle(ToQt(caption));
  started_.start();
  lbProgress->hide();
  lbSpeed->hide();
  pbPercentComplete->setValue(0);
  adjustSize();
  CentreOn(this, nullptr);
  show();
}

// The flag is read on entry, while events run at the end, so a press handled during the third
// status is answered by the fourth. It stays raised until the next StartRebuild.
bool TfrmRebuildProgress::ShowStatus(const TaskProgress& status, int64_t elapsedMs) {
  const bool cancel = cancel_;
  // The message box blocks the task here until it is answered. The form's clock is read further
  // down, so the time the box stood open counts in the speed shown.
  if (status.Error != 0) Prompts().ShowMessage(RebuildErrorText(status.Error, qr::qrErrorCodeToMessage(status.Error)));
  lbProgress->setText(ToQt(RebuildProgressText(status.Done, status.Total)));
  lbProgress->show();
  const std::string speed = RebuildSpeedText(status.Done, elapsedMs < 0 ? started_.elapsed() : elapsedMs);
  // An empty text means there is no speed to show: the label stays hidden if none came before,
  // else it keeps the last figure.
  if (!speed.empty()) {
    lbSpeed->setText(ToQt(speed));
    lbSpeed->show();
  }
  pbPercentComplete->setValue(std::clamp(status.Percent, 0, 100));
  QCoreApplication::processEvents();
  return cancel;
}

// ---- progress sink -------------------------------------------------------------------

QtProgressSink::QtProgressSink(QWidget* parent)
    : gauge_(new TfrmGauge(parent)), rebuild_(new TfrmRebuildProgress(parent)) {}

// A total of 0 steps asks for the single-bar gauge, so the second bar is not used through this
// sink.
void QtProgressSink::GaugeStart(const std::string& caption) { gauge_->StartProgress(caption, 0); }
// The position is handed on as an index out of 100, so a caller passes percents: 40 stands for 40
// of 100.
bool QtProgressSink::GaugeUpdate(const std::string& text, int position) {
  return gauge_->UpdateProgress(text, 100, position);
}
void QtProgressSink::GaugeEnd() { gauge_->EndProgress(); }
void QtProgressSink::RebuildStart(const std::string& caption) { rebuild_->StartRebuild(caption); }
// The text argument is dropped because ShowStatus builds its own from the counts; the elapsed time
// is left to the form's clock.
bool QtProgressSink::RebuildStatus(const TaskProgress& status, const std::string&) {
  return rebuild_->ShowStatus(status);
}
// Hiding is enough here: the rebuild form sets the wait cursor on itself and pushes no override
// cursor that would need undoing.
void QtProgressSink::RebuildEnd() { rebuild_->hide(); }

// ---- status --------------------------------------------------------------------------

TfrmStatus::TfrmStatus(QWidget* parent) : QDialog(parent, Qt::Tool) {
  setObjectName(QStringLiteral("frmStatus"));
  setWindowTitle(QStringLiteral("PetitCaption...."));
  auto* layout = new QVBoxLayout(this);
  lblStatus = NamedLabel(this, "lblStatus", QString());
  lblStatus->setAlignment(Qt::AlignCenter);
  memStatus = new QPlainTextEdit(this);
  memStatus->setObjectName(QStringLiteral("memStatus"));
  memStatus->setReadOnly(true);
  memStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(lblStatus);
  layout->addWidget(memStatus);
  resize(320, 160);
}

// The label shows the latest text while the memo gathers them all, since nothing here clears it.
// Events run so that the window is painted although the caller is still busy and has not returned
// to the event loop.
void TfrmStatus::SetStatus(const std::string& text) {
  lblStatus->setText(ToQt(text));
  memStatus->appendPlainText(ToQt(text));
  if (!isVisible()) show();
  QCoreApplication::processEvents();
}

// ---- about ---------------------------------------------------------------------------

TfrmAboutWren::TfrmAboutWren(QWidget* parent, std::function<std::string()> versionText)
    : QDialog(parent), versionText_(std::move(versionText)) {
  setObjectName(QStringLiteral("frmAboutWren"));
  setWindowTitle(QStringLiteral("About...."));
  auto* layout = new QGridLayout(this);
  auto* picture = NamedLabel(this, "imgProgram", QString());
  picture->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
  lblApplicationInfo = NamedLabel(this, "lblApplicationInfo", QString());
  lblVersionInfo = NamedLabel(this, "lblVersionInfo", QString());
  lblFileDate = NamedLabel(this, "lblFileDate", QString());
  lblReportEngine = NamedLabel(this, "lblReportEngine", QString());
  lblDatabaseVersion = NamedLabel(this, "lblDatabaseVersion", QString());
  btnGreat = NamedButton(this, "btnGreat", QStringLiteral("&Great!"));
  btnGreat->setDefault(true);
  layout->addWidget(picture, 0, 0, 5, 1, Qt::AlignTop);
  QLabel* const labels[] = {lblApplicationInfo, lblVersionInfo, lblFileDate, lblReportEngine, lblDatabaseVersion};
  for (int i = 0; i < 5; ++i) layout->addWidget(labels[i], i, 1);
  layout->addWidget(btnGreat, 5, 1, Qt::AlignRight);
  connect(btnGreat, &QPushButton::clicked, this, &QDialog::accept);
}

// The texts are read at each show, not in the constructor, so a version that changes between two
// shows is seen. They are set before adjustSize, and the size is settled before centring, so that
// the form fits them.
void TfrmAboutWren::showEvent(QShowEvent* event) {
  const AboutTexts texts = AboutFormTexts(QCoreApplication::applicationFilePath().toStdString());
  lblApplicationInfo->setText(ToQt(texts.ApplicationInfo));
  lblVersionInfo->setText(ToQt(texts.VersionInfo));
  lblFileDate->setText(ToQt(texts.FileDate));
  lblReportEngine->setText(ToQt(texts.ReportEngine));
  // Calling an empty std::function throws, so a form made without one shows an empty line instead.
  lblDatabaseVersion->setText(ToQt(versionText_ ? versionText_() : std::string()));
  adjustSize();
  CentreOn(this, nullptr);
  QDialog::showEvent(event);
}

// ---- login ---------------------------------------------------------------------------

TfrmWrenLoginForm::TfrmWrenLoginForm(QWidget* parent, std::function<std::string()> connectedTo)
    : QDialog(parent), connectedTo_(std::move(connectedTo)) {
  setObjectName(QStringLiteral("frmWrenLogin"));
  setWindowTitle(QStringLiteral("Boîte de connexion"));
  auto* layout = new QGridLayout(this);
  edUsername = new QLineEdit(this);
  edUsername->setObjectName(QStringLiteral("edUsername"));
  edUsername->setToolTip(QStringLiteral("Remplir avec votre nom d'utilisateur"));
  edPassword = new QLineEdit(this);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setToolTip(QStringLiteral("Remplir avec votre mot de passe"));
  lblServerName = NamedLabel(this, "lblServerName", QString());
  btnLogin = NamedButton(this, "btnLogin", QStringLiteral("&Connexion"));
  btnLogin->setToolTip(QStringLiteral("Cliquer ici pour vous connecter à la base de données séléctionnée"));
  btnLogin->setDefault(true);
  btnCancel = NamedButton(this, "btnCancel", QStringLiteral("&Annuler"));
  btnCancel->setToolTip(QStringLiteral("Cliquer ici si vous voulez abandonner la procedure de conncetion"));
  btnServer = NamedButton(this, "btnServer", QStringLiteral("&Serveur"));
  btnServer->setToolTip(QStringLiteral("Cliquer ici si vous voulez connecter à un autre serveur"));
  layout->addWidget(NamedLabel(this, "lblUser", QStringLiteral("Nom d'utilisateur")), 0, 0);
  layout->addWidget(edUsername, 0, 1, 1, 2);
  layout->addWidget(NamedLabel(this, "lblPassword", QStringLiteral("Mot de passe")), 1, 0);
  layout->addWidget(edPassword, 1, 1, 1, 2);
  layout->addWidget(NamedLabel(this, "lblConnected", QStringLiteral("Connecté au serveur")), 2, 0);
  layout->addWidget(lblServerName, 2, 1, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnServer);
  buttons->addStretch();
  buttons->addWidget(btnLogin);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons, 3, 0, 1, 3);
  setMinimumWidth(360);

  // The edits are copied into the model because the check reads them there. The dialog closes only
  // when btnLoginClick answers true; a refusal, or an exception reported by Guarded, leaves it
  // open for another try.
  connect(btnLogin, &QPushButton::clicked, this, [this] {
    Guarded(parentWidget(), [this] {
      // The model is set only while ShowModal runs; a press outside it has nothing to check
      // against.
      if (!model_) return;
      model_->edUsername = edUsername->text().toStdString();
      model_->edPassword = edPassword->text().toStdString();
      if (model_->btnLoginClick()) accept();
    });
  });
  // The model handles the cancel first and its two texts are then copied back, so the edits show
  // whatever it left in them before the dialog closes.
  connect(btnCancel, &QPushButton::clicked, this, [this] {
    if (model_) {
      model_->btnCancelClick();
      edUsername->setText(ToQt(model_->edUsername));
      edPassword->setText(ToQt(model_->edPassword));
    }
    reject();
  });
  connect(btnServer, &QPushButton::clicked, this, [this] {
    Guarded(parentWidget(), [this] {
      if (OnServer) OnServer();
    });
    // This stands outside Guarded's work, so the dialog closes even when OnServer threw and the
    // error was reported.
    reject();
  });
}

// For "db@alpha@x" the signs are at 2 and 8, so five characters from position 3 are taken:
// "alpha". Without a second "@" the rest of the text is taken, and "db@" gives "".
std::string TfrmWrenLoginForm::ServerLabelText(const std::string& connectedTo) {
  const size_t first = connectedTo.find('@');
  if (first == std::string::npos) return {};
  const size_t second = connectedTo.find('@', first + 1);
  return Trim(connectedTo.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
}

// The edits keep their text after the dialog closes, and ShowModal copies it into the next model,
// so a log-off has to empty them.
void TfrmWrenLoginForm::ClearEdits() {
  edUsername->clear();
  edPassword->clear();
}

// Lends `dialog` to the button handlers for the length of the call; the form does not own it. The
// outcome reaches the caller through that object, as this function returns nothing.
void TfrmWrenLoginForm::ShowModal(TfrmWrenLogin& dialog) {
  model_ = &dialog;
  model_->edUsername = edUsername->text().toStdString();
  model_->edPassword = edPassword->text().toStdString();
  dialog.FormShow();
  lblServerName->setText(ToQt(ServerLabelText(connectedTo_ ? connectedTo_() : std::string())));
  edUsername->setFocus();
  CentreOn(this, nullptr);
  // During closing down the dialog is not opened, so the call returns at once with no button
  // handled. The pointer is then dropped in either case, so a later press cannot reach a model
  // that may be gone.
  if (!ClosingDown()) exec();
  model_ = nullptr;
}

}  // namespace vx
