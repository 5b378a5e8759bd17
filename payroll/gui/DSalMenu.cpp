// The main form keeps no company state of its own: the selection lives in
// the three lists (and is remembered in the settings on every change), the
// open company and the login in the session and the framework's login
// state.  Every button goes through the session's OpenCompany, so the
// company is rebuilt from the lists each time; while a user is logged in
// the lists are disabled and the prefix cannot change.
#include "payroll/gui/DSalMenu.h"
#include "foundation/datetime.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxDBUtil.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "payroll/data/payroll_tables.h"
#include <QtGui/QCloseEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <cstdio>

namespace payroll {

namespace {

// WriteSelection and FormShow share this key; if it changes, a selection remembered under the old
// one is no longer found.
constexpr const char* kSettingsKey = "Solvenda";

// The remainder keeps the text to two digits, so 7 gives "07" and 123 gives "23", and the result
// always fits the buffer.
std::string TwoDigits(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", n % 100);
  return buffer;
}

// The short date (dd/mm/yyyy) and long time (hh:mm:ss) of a date-time.
std::string ShortDate(double at) {
  int y = 0, m = 0, d = 0;
  qr::DecodeDate(at, y, m, d);
  return TwoDigits(d) + "/" + TwoDigits(m) + "/" + std::to_string(y);
}

std::string LongTime(double at) {
  int h = 0, mi = 0, s = 0, ms = 0;
  qr::DecodeTime(at, h, mi, s, ms);
  return TwoDigits(h) + ":" + TwoDigits(mi) + ":" + TwoDigits(s);
}

// The Tag property is only stored here. The click handlers pass their tag to OpenThen themselves,
// so a button's tag and its handler's have to be changed together.
QPushButton* MenuButton(QWidget* parent, const char* name, const char* caption, int tag) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setProperty("Tag", tag);
  button->setMinimumWidth(110);
  return button;
}

QComboBox* SelectionList(QWidget* parent, const char* name, bool editable) {
  auto* list = new QComboBox(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setEditable(editable);
  // A typed office or year selects from the list; it never joins it (an
  // office's position is part of its tables' names).
  list->setInsertPolicy(QComboBox::NoInsert);
  list->setMinimumWidth(editable ? 120 : 240);
  return list;
}

}  // namespace

// Builds both texts from its arguments alone and touches no control; FormActivate puts them on the
// form. The server address appears only when there is also a server name, separated from it by a
// dash.
LoginStateView ShowLoginState(const vx::TQuarlDM& dm, const vx::LoginState& login, bool companyOpen) {
  LoginStateView view;
  std::string server;
  if (!dm.ConnectedTo.empty())
    server = dm.ServerAddress.empty() ? "Serveur: " + dm.ConnectedTo
                                      : dm.ServerAddress + "  -  " + "Serveur: " + dm.ConnectedTo;
  else
    server = "Pas encore connect\xc3\xa9 \xc3\xa0 un serveur.";
  view.Server = (dm.DBAppType == vx::kAppClient ? "Mode client. " : "Mode serveur interne. ") + server;
  // A user name alone is not enough: while the company table is closed the form reports nobody
  // connected and leaves the lists enabled.
  view.LoggedIn = !login.LoginUserID.empty() && companyOpen;
  if (view.LoggedIn)
    view.Info = "Utilisateur courant: " + std::string(" ") + "\"" + login.LoginUserID + "\" " + "connect\xc3\xa9 le " +
                ShortDate(login.LoginTime) + " \xc3\xa0 " + LongTime(login.LoginTime) + " heures" + "\r";
  else
    view.Info = "Personne connect\xc3\xa9";
  return view;
}

// The window flags leave out the maximize button and, on Windows, give a border the user cannot
// drag. The form sets its own height in FormShow and FormActivate. Companies and the hooks are
// still empty here, so the lists stay empty until FormShow.
TfrmPayrollMenu::TfrmPayrollMenu(TPayrollData& data, CompanySession& session)
    : QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      data_(data),
      session_(session) {
  setObjectName(QStringLiteral("frmPayrollMenu"));
  setWindowTitle(QStringLiteral("Wrenware Gestion de Salaire"));
  auto* central = new QWidget(this);
  setCentralWidget(central);

  cmbCompany = SelectionList(central, "cmbCompany", false);
  cmbOffice = SelectionList(central, "cmbOffice", true);
  cmbYear = SelectionList(central, "cmbYear", true);
  lblServer = new QLabel(central);
  lblServer->setObjectName(QStringLiteral("lblServer"));
  lblInfo = new QLabel(central);
  lblInfo->setObjectName(QStringLiteral("lblInfo"));
  lblInfo->setWordWrap(true);
  btnBrowse = MenuButton(central, "btnBrowse", "&Salari\xc3\xa9s", 0);
  btnUser = MenuButton(central, "btnUser", "&Employeur", kBasicDataTag);
  btnBackUp = MenuButton(central, "btnBackUp", "Sauvegarder", 0);
  btnRestore = MenuButton(central, "btnRestore", "Restaurer", kBasicDataTag);
  // The literal is split after the accented letter because the following "c" is itself a hex digit
  // and would be read as part of the escape.
  btnLogOff = MenuButton(central, "btnLogOff", "D\xc3\xa9""connecter", 0);
  btnExit = MenuButton(central, "btnExit", "&Quitter", kBasicDataTag);

  auto* grid = new QGridLayout;
  const char* const kLabels[][2] = {{"lblCompany", "Societ\xc3\xa9:"}, {"lblOffice", "Bureau:"}, {"lblYear", "Ann\xc3\xa9""e:"}};
  // This array runs parallel to kLabels: entry i gives the list for label i, and both go in column
  // i.
  QComboBox* const lists[] = {cmbCompany, cmbOffice, cmbYear};
  for (int i = 0; i < 3; ++i) {
    auto* label = new QLabel(QString::fromUtf8(kLabels[i][1]), central);
    label->setObjectName(QString::fromLatin1(kLabels[i][0]));
    label->setBuddy(lists[i]);
    grid->addWidget(label, 0, i);
    grid->addWidget(lists[i], 1, i);
  }
  auto* buttons = new QGridLayout;
  QPushButton* const all[] = {btnBrowse, btnUser, btnBackUp, btnRestore, btnLogOff, btnExit};
  // Two rows of three: index 4, btnLogOff, lands in row 1, column 1.
  for (int i = 0; i < 6; ++i) buttons->addWidget(all[i], i / 3, i % 3);
  auto* layout = new QVBoxLayout(central);
  layout->addLayout(grid);
  layout->addWidget(lblServer);
  layout->addWidget(lblInfo);
  layout->addLayout(buttons);

  QMenu* files = menuBar()->addMenu(QStringLiteral("Files"));
  files->setObjectName(QStringLiteral("mnuFiles"));
  actLanguage = files->addAction(QStringLiteral("Language"));
  actLanguage->setObjectName(QStringLiteral("actLanguage"));
  actExit = files->addAction(QStringLiteral("Exit"));
  actExit->setObjectName(QStringLiteral("actExit"));

  // FormCreate: the framework's help menu and pop-up.
  vx::AddHelpMenu(this, [this] {
    // The hook is tested when the menu item is used, not now, so it may be set after construction.
    if (ShowAbout) ShowAbout();
  });
  vx::AddHelpPopup(this);

  // Turns a member function into a slot that runs inside vx::Guarded with this form as its parent.
  // The exit button and menu item skip it, since closeEvent does its own guarding.
  auto guarded = [this](void (TfrmPayrollMenu::*handler)()) {
    return [this, handler] { vx::Guarded(this, [this, handler] { (this->*handler)(); }); };
  };
  connect(btnBrowse, &QPushButton::clicked, this, guarded(&TfrmPayrollMenu::btnBrowseClick));
  connect(btnUser, &QPushButton::clicked, this, guarded(&TfrmPayrollMenu::btnUserClick));
  connect(btnBackUp, &QPushButton::clicked, this, guarded(&TfrmPayrollMenu::btnBackUpClick));
  connect(btnRestore, &QPushButton::clicked, this, guarded(&TfrmPayrollMenu::btnRestoreClick));
  connect(btnLogOff, &QPushButton::clicked, this, guarded(&TfrmPayrollMenu::btnLogOffClick));
  connect(btnExit, &QPushButton::clicked, this, &QWidget::close);
  connect(actExit, &QAction::triggered, this, &QWidget::close);
  connect(cmbCompany, &QComboBox::currentIndexChanged, this, [this] {
    // Refilling a list also changes its index; filling_ keeps those changes from coming back into
    // SelectionChanged and being stored as the user's choice.
    if (!filling_) vx::Guarded(this, [this] { SelectionChanged(false); });
  });
  connect(cmbOffice, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) vx::Guarded(this, [this] { SelectionChanged(false); });
  });
  connect(cmbYear, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) vx::Guarded(this, [this] { SelectionChanged(true); });
  });
}

// Rebuilds the list for the current company and selects the entry whose text equals `keep`.
// Without a match findText gives -1, so nothing is selected instead of the first office. With no
// company selected the list stays empty.
void TfrmPayrollMenu::FillOffices(const QString& keep) {
  filling_ = true;
  cmbOffice->clear();
  const int c = cmbCompany->currentIndex();
  if (c >= 0 && c < static_cast<int>(Companies.size()))
    for (const std::string& office : Companies[c].Offices) cmbOffice->addItem(QString::fromStdString(office));
  cmbOffice->setCurrentIndex(cmbOffice->findText(keep));
  filling_ = false;
}

// Works as FillOffices does. Both set filling_ to false at the end, so a caller that holds the
// flag has to finish its own filling before calling them.
void TfrmPayrollMenu::FillYears(const QString& keep) {
  filling_ = true;
  cmbYear->clear();
  const int c = cmbCompany->currentIndex();
  if (c >= 0 && c < static_cast<int>(Companies.size()))
    for (const std::string& year : Companies[c].Years) cmbYear->addItem(QString::fromStdString(year));
  cmbYear->setCurrentIndex(cmbYear->findText(keep));
  filling_ = false;
}

// The company is stored by its position in Companies, the office and year by their text.
// Reordering the companies therefore changes which one a stored index means. No selection is
// stored as -1, which FormShow reads back as none.
void TfrmPayrollMenu::WriteSelection() {
  vx::RegWriteString(false, kSettingsKey, "LastCompany", std::to_string(cmbCompany->currentIndex()));
  vx::RegWriteString(false, kSettingsKey, "LastOffice", cmbOffice->currentText().toStdString());
  vx::RegWriteString(false, kSettingsKey, "LastYear", cmbYear->currentText().toStdString());
}

void TfrmPayrollMenu::FormShow() {
  // The destructor places and sizes the form on every way out of FormShow, also when an exception
  // leaves it. The height follows the layout but is at least 235.
  struct Placement {
    TfrmPayrollMenu* form;
    ~Placement() {
      form->move(2, 2);
      form->resize(form->width(), std::max(235, form->sizeHint().height()));
    }
  } placement{this};
  if (RunChecks) vx::CheckStartupEnvironment();
  btnBrowse->setToolTip(QStringLiteral("Gestion de la base de données, ajouter, modifier et entretien des données"));
  btnUser->setToolTip(QStringLiteral("Entretien des données de la societé"));
  btnBackUp->setToolTip(QStringLiteral("Sauvegarder un backup des données de cette session"));
  btnRestore->setToolTip(QStringLiteral("Restaurer un backup de ces données pris anterieurement"));
  btnExit->setToolTip(QStringLiteral("Enregistrer les données courant et quitter le logiciel"));
  cmbOffice->setToolTip(QStringLiteral("Séléctionner le nom du bureau à ouvrir"));
  cmbYear->setToolTip(QStringLiteral("Séléctionner l'année à ouvrir"));
  cmbCompany->setToolTip(QStringLiteral("Séléctionner la societé à ouvrir"));
  btnLogOff->setToolTip(QStringLiteral("Déconnecter l'utilisateur courant et fermer les tableaux"));
  vx::TQuarlDM& dm = *vx::QuarlDM();
  dm.DBAppType = dm.SetDBAppType(RunMode);

  // All three values are read before any list is filled, and the filling is done under filling_,
  // so showing the form cannot overwrite the remembered selection.
  const std::string lastCompany = vx::RegReadString(false, kSettingsKey, "LastCompany");
  const QString lastOffice = QString::fromStdString(vx::RegReadString(false, kSettingsKey, "LastOffice"));
  const QString lastYear = QString::fromStdString(vx::RegReadString(false, kSettingsKey, "LastYear"));
  filling_ = true;
  cmbCompany->clear();
  for (const CompanyEntry& c : Companies)
    cmbCompany->addItem(QString::fromStdString(c.Name + " (" + c.Code + ")"));
  // The company is remembered as its index, read as an integer whose
  // absence is 0: the first company until another was chosen.
  int index = 0;
  try {
    index = lastCompany.empty() ? 0 : std::stoi(lastCompany);
  } catch (const std::exception&) {
    // Text that is not a number, or is too large for an int, selects no company; it does not fall
    // back to the first.
    index = -1;
  }
  // An index outside the present list becomes -1: with three companies, a stored 3 selects none.
  cmbCompany->setCurrentIndex(index >= 0 && index < cmbCompany->count() ? index : -1);
  filling_ = false;
  FillOffices(lastOffice);
  FillYears(lastYear);
  if (cmbCompany->currentIndex() >= 0 && cmbOffice->currentIndex() >= 0 && cmbYear->currentIndex() >= 0) {
    OpenCompany open;
    std::string error;
    // A failure here is silent and leaves the session's selection as it was. TakeSelection makes
    // the same call on a button press and then shows the error.
    if (SelectCompany(Companies, Companies[cmbCompany->currentIndex()].Code, cmbOffice->currentText().toStdString(),
                      cmbYear->currentText().toStdString(), open, error))
      session_.Selection = open;
  }
}

void TfrmPayrollMenu::FormActivate() {
  // An activation change can still arrive once closing has begun, when the tables are being
  // closed, so nothing is refreshed from then on.
  if (closed_) return;
  vx::TQuarlDM* dm = vx::QuarlDM();
  if (!dm) return;
  const LoginStateView view = ShowLoginState(*dm, vx::Login(), data_.tblCompany && data_.tblCompany->Active());
  lblServer->setText(vx::ToQt(view.Server));
  lblInfo->setText(vx::ToQt(view.Info));
  QFont font = lblInfo->font();
  // The size changes with the login state, so the height is worked out again below, after the text
  // and font are set.
  font.setPointSize(view.LoggedIn ? 8 : 14);
  lblInfo->setFont(font);
  for (QComboBox* list : {cmbCompany, cmbOffice, cmbYear}) list->setEnabled(!view.LoggedIn);
  resize(width(), std::max(230, sizeHint().height()));
  bool number = false;
  const int year = cmbYear->currentText().toInt(&number);
  // The open year changes only when the text is a number and an entry of the list is selected;
  // otherwise the previous value stays.
  if (cmbYear->currentIndex() >= 0 && number) data_.OpenYear = static_cast<uint16_t>(year);
}

void TfrmPayrollMenu::SelectionChanged(bool yearList) {
  // Both texts are copied first because refilling clears the lists. After a change of company, an
  // office or year that the new company also has stays selected, and one it lacks is dropped. The
  // year list is not refilled when it caused the change.
  const QString office = cmbOffice->currentText();
  const QString year = cmbYear->currentText();
  FillOffices(office);
  if (!yearList) FillYears(year);
  WriteSelection();
}

bool TfrmPayrollMenu::TakeSelection() {
  const int c = cmbCompany->currentIndex();
  // Office and year are tested by text, not by index, because both lists can be typed in;
  // SelectCompany then decides whether the text is accepted.
  if (c < 0 || c >= static_cast<int>(Companies.size()) || cmbOffice->currentText().isEmpty() ||
      cmbYear->currentText().isEmpty()) {
    vx::Prompts().ShowErrorDlg("S\xc3\xa9lectionnez d'abord la soci\xc3\xa9t\xc3\xa9, le bureau et l'ann\xc3\xa9""e!");
    return false;
  }
  OpenCompany open;
  std::string error;
  if (!SelectCompany(Companies, Companies[c].Code, cmbOffice->currentText().toStdString(),
                     cmbYear->currentText().toStdString(), open, error)) {
    vx::Prompts().ShowErrorDlg(error);
    return false;
  }
  // The session gets the selection only after SelectCompany succeeds, so a refused one leaves the
  // previous selection in place.
  session_.Selection = open;
  return true;
}

void TfrmPayrollMenu::OpenThen(int tag, const std::function<void()>& then) {
  // The destructor refreshes the status lines and lists on every way out: a refused selection, a
  // company that did not open, or the end of `then`, even by an exception.
  struct Activate {
    TfrmPayrollMenu* form;
    ~Activate() { form->FormActivate(); }
  } activate{this};
  // The order matters: the selection has to be in the session before the session opens the
  // company, and `then` runs only if both succeed.
  if (!TakeSelection()) return;
  if (!session_.OpenCompany(tag)) return;
  if (then) then();
}

void TfrmPayrollMenu::btnBrowseClick() {
  OpenThen(0, [this] {
    if (ShowBrowse) ShowBrowse();
  });
}

void TfrmPayrollMenu::btnUserClick() {
  OpenThen(kBasicDataTag, [this] {
    if (EditCompany) EditCompany();
  });
}

void TfrmPayrollMenu::btnBackUpClick() {
  OpenThen(0, [this] {
    const double now = Now ? Now() : 0.0;
    // This runs after the company is opened, so the name is that of the user logged in by then.
    // Without a Now hook the time is 0.0.
    const std::string comment =
        "Copi\xc3\xa9 par l'utilisateur " + vx::Login().LoginUserID + " le " + ShortDate(now) + " " + LongTime(now);
    if (BackupCompany) BackupCompany(comment);
  });
}

void TfrmPayrollMenu::btnRestoreClick() {
  OpenThen(kBasicDataTag, [this] {
    if (RestoreCompany) RestoreCompany();
  });
}

void TfrmPayrollMenu::btnLogOffClick() {
  session_.LogOff("Personne est connect\xc3\xa9""e!", "Confirmez la d\xc3\xa9""connection!", false);
  vx::Login().LoginUserID.clear();
  if (ClearLoginEdits) ClearLoginEdits();
  // Log-off does not go through OpenThen, so it refreshes the form itself; with the user name
  // empty, the lists are enabled again.
  FormActivate();
}

void TfrmPayrollMenu::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    // Set before any work, so a second close event skips the clean-up and FormActivate does
    // nothing. The month state is stored while the tables are still open, and only then are they
    // closed.
    closed_ = true;
    vx::Guarded(nullptr, [this] {
      data_.StoreMonthState();
      if (vx::TQuarlDM* dm = vx::QuarlDM()) dm->CloseAllTables(data_.Module());
    });
    vx::CloseOtherForms(this);
    if (OnClose) OnClose();
  }
  event->accept();
}

void TfrmPayrollMenu::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Qt sends this event both when the window gains and when it loses activation; only the gain
  // refreshes the form.
  if (event->type() == QEvent::ActivationChange && isActiveWindow())
    vx::Guarded(this, [this] { FormActivate(); });
}

}  // namespace payroll
