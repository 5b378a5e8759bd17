// The program's start, in the order the pieces depend on each other: the
// arguments and the platform are settled before Qt starts (the platform is
// chosen once, by environment), the single-instance guard before any form,
// the engine before the data modules, the data modules before the forms
// that show them.  Objects are declared in that order so that they end in
// the reverse one.
//
// Without a display the window is served by Qt's VNC platform.  That
// platform listens on every address; the program's windows hold payroll
// data, so while it starts the listening socket is bound to the loopback
// address instead (the `bind` below), and the viewer reaches it from this
// machine or through an SSH tunnel.
#include "payroll/gui/payroll_program.h"
#include "foundation/datetime.h"
#include "framework/gui/fraDBNav.h"
#include "framework/gui/vxFormScript.h"
#include "framework/gui/vxForms.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxPrompts.h"
#include "payroll/data/backup_company.h"
#include "payroll/data/company_list.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/gui/DSalMenu.h"
#include "payroll/gui/payroll_main.h"
#include "payroll/gui/vnc_gateway.h"
#include "server/settings/qrExeConst.h"
#include "startup/engine_startup.h"
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QHashFunctions>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtCore/QTranslator>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set while the VNC platform starts: its listening socket goes to the
// loopback address.
std::atomic<bool> vncLoopbackOnly{false};
// The bind below and FreeVncPort share this range and have to agree: a VNC port outside it would
// pass through bind unchanged and listen on every address.
constexpr int kFirstVncPort = 5900;
constexpr int kLastVncPort = 5999;

}  // namespace

// Rewrites a bind to every address into a bind to the loopback address,
// only while the VNC platform starts and only for its ports; every other
// bind goes through unchanged.
extern "C" int bind(int fd, const struct sockaddr* address, socklen_t length) {
  using BindFn = int (*)(int, const struct sockaddr*, socklen_t);
  // This definition stands in the executable, so the dynamic linker finds it before the C
  // library's, also for calls made inside shared libraries such as Qt. RTLD_NEXT looks past it to
  // the next one; a plain call to bind here would recurse.
  static const BindFn real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  // ChoosePlatform sets the flag once it has picked VNC, and it stays set for the run. The
  // program's own binds to the loopback address do not match the tests below and go through as
  // they are.
  if (vncLoopbackOnly.load() && address) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
      sockaddr_in v4;
      // The address is changed in a copy, since the caller's is const and may be used again after
      // the call; copying also avoids reading it through a pointer of another type.
      std::memcpy(&v4, address, sizeof v4);
      const int port = ntohs(v4.sin_port);
      if (v4.sin_addr.s_addr == htonl(INADDR_ANY) && port >= kFirstVncPort && port <= kLastVncPort) {
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return real(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
      }
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6;
      std::memcpy(&v6, address, sizeof v6);
      const int port = ntohs(v6.sin6_port);
      if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) && port >= kFirstVncPort && port <= kLastVncPort) {
        // The dual-stack socket keeps taking IPv4 clients, on 127.0.0.1 only.
        static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        std::memcpy(&v6.sin6_addr, kMappedLoopback, sizeof kMappedLoopback);
        return real(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
      }
    }
  }
  return real(fd, address, length);
}

namespace payroll {

namespace {

// Both names lie in the folder that Acquire settles on. The lock decides which process is first;
// the socket only carries the second one's message to it.
constexpr const char* kLockName = "VAVozuvov.lock";
constexpr const char* kSocketName = "VAVozuvov.sock";

// Takes the variable only when it holds an absolute path, else the folder under HOME. With
// XDG_CONFIG_HOME "conf" and HOME "/home/u", the answer for ".config" is "/home/u/.config". Empty
// when HOME is no absolute path either, which the caller must check.
std::string EnvFolder(const char* name, const char* underHome) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/" + underHome;
  return {};
}

// Writes a file whole: a temporary beside it, then renamed.
bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
  std::error_code ec;
  // A failure here is not reported on its own: the stream below then cannot open its file, and
  // that gives the message.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temporary stands in the same folder, so the rename stays within one file system and
  // replaces the target in one step: a reader finds the old text or the new one, never half of it.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered text may fail only when it is written out, so the flush comes before the state is
    // tested. The block then closes the file ahead of the rename.
    out.flush();
    if (!out) {
      error = "cannot write " + path;
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // The message is made before the temporary is removed, since std::remove may change errno.
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// The first free port of the VNC range from `from` on the loopback
// address, else 0.
int FreeVncPort(int from) {
  // Each candidate is tried by binding a socket to it and closing that socket at once: with 5900
  // in use the answer is 5901. The port is found, not held, so RunPayroll still asks the gateway
  // whether it is listening. A `from` above the range gives 0 without a try.
  for (int port = from; port <= kLastVncPort; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// At file scope because a signal handler gets no context of its own: OnTerminate writes to end 1,
// and the notifier in RunForms reads from end 0. -1 stands for no pipe.
int signalPipe[2] = {-1, -1};

// Only write() is called here, as it is among the few functions allowed in a signal handler; Qt's
// are not. The pipe does not block, so when it is full the byte is dropped, which loses nothing:
// one unread byte already wakes the event loop.
void OnTerminate(int) {
  const char byte = 1;
  const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

// The status form as the company session's status sink.
class StatusForm : public StatusSink {
 public:
  // The form is borrowed. PayrollForms clears session.Status before it deletes the status form, so
  // the session is not left with a sink whose form is gone.
  explicit StatusForm(vx::TfrmStatus* form) : form_(form) {}
  void ShowStatus(const std::string& text) override { form_->SetStatus(text); }
  void CloseStatus() override {
    // Lets events still waiting, such as the painting of the last text, run before the form
    // disappears.
    QCoreApplication::processEvents();
    form_->hide();
  }

 private:
  vx::TfrmStatus* form_;
};

namespace {

// `ok` turns false only when the file cannot be opened; an empty script is read as empty text with
// `ok` true. For "-" the call returns when standard input ends.
std::string ReadScript(const std::string& name, bool& ok) {
  ok = true;
  if (name == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return text;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    ok = false;
    return {};
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Walks the arguments once and stops at the first mistake: Error is then set, and the caller must
// look at it before the other fields, which hold only what came earlier.
ProgramOptions ParseProgramOptions(const std::vector<std::string>& args) {
  ProgramOptions o;
  bool runModeSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--offscreen") {
      o.Offscreen = true;
    } else if (a == "--help") {
      o.Help = true;
    } else if (a == "--port") {
      char* end = nullptr;
      const long port = hasValue ? std::strtol(args[i + 1].c_str(), &end, 10) : 0;
      // The order of the tests matters: `end` is null when there is no value, and the first test
      // keeps it from being read. "80x" fails because `end` stops at the x, "70000" by its range,
      // and a number too long for strtol comes back as its limit and fails the range too.
      if (!hasValue || args[i + 1].empty() || *end != '\0' || port < 1 || port > 65535) {
        o.Error = "--port takes a port number from 1 to 65535";
        return o;
      }
      o.Port = static_cast<int>(port);
      ++i;
    } else if (a == "--script" || a == "--dump-form") {
      if (!hasValue) {
        o.Error = a + " takes a value";
        return o;
      }
      (a == "--script" ? o.Script : o.DumpForm) = args[++i];
    } else if (a.rfind("--", 0) == 0) {
      // rfind from position 0 is a test for the prefix, so this branch takes whatever the known
      // options above left over. A new option has to be tested before it.
      o.Error = "unknown option " + a;
      return o;
    } else if (a.size() >= 8 && strncasecmp(a.c_str(), "/CONFIG:", 8) == 0) {
      // The engine's library reads the switch itself.
    } else if (!runModeSeen) {
      // The first plain word is the mode and later ones are ignored. A separate flag tells "seen"
      // from "empty", because an empty argument is a mode too: with "" followed by SERVER the mode
      // stays empty.
      o.RunMode = a;
      runModeSeen = true;
    }
  }
  return o;
}

std::string ProgramHelp() {
  return "usage: payroll [MODE] [/CONFIG:NAME] [--port N] [--offscreen] [--script FILE|-] [--dump-form NAME] "
         "[--help]\n"
         "  MODE             the engine's run mode: empty (the embedded engine), SERVER (it also serves\n"
         "                   the payroll database over TCP/IP) or CLIENT (it reaches a server's)\n"
         "  /CONFIG:NAME     a named configuration folder of the engine\n"
         "  --port N         the TCP/IP port of SERVER and CLIENT (default 16000); discovery asks on\n"
         "                   UDP N and hears answers on N + 1\n"
         "  --offscreen      no window on a display (for scripts and tests)\n"
         "  --script FILE    drives the forms with the steps of FILE (\"-\": standard input) and\n"
         "                   writes a transcript; exit 0 when every step held\n"
         "  --dump-form NAME prints the named controls of the form NAME (frmPayrollMenu, frmWrenLogin,\n"
         "                   frmStatus, frmGauge, frmRebuildProgress, frmAboutWren, frmSplash, frmHelp,\n"
         "                   frmServerSelection)\n"
         "  --help           this text\n"
         "Without a display the window is served over VNC on 127.0.0.1 (port 5900 or the next free one,\n"
         "printed at start; a 1280x1024 screen): connect a viewer that speaks the protocol version 3.8,\n"
         "for example Debian's xtightvncviewer (xtightvncviewer 127.0.0.1::5900), from this machine or\n"
         "through an SSH tunnel.\n"
         "The first start makes the demonstration company DEM (\"Soci\xc3\xa9t\xc3\xa9 de d\xc3\xa9monstration\", office\n"
         "Bamako); a new company's administrator is \"quorv\", password \"quorv\".\n"
         "QR_NOW=YYYY-MM-DD[Thh:mm[:ss]] fixes the program's clock.\n";
}

bool ProgramNow(double& now) {
  const char* fixed = std::getenv("QR_NOW");
  if (!fixed) {
    const QDateTime t = QDateTime::currentDateTime();
    now = qr::EncodeDate(t.date().year(), t.date().month(), t.date().day()) +
          qr::EncodeTime(t.time().hour(), t.time().minute(), t.time().second(), 0);
    return true;
  }
  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
  // Catches trailing characters: the final %c matches only when something is left, which raises
  // the count and fails the comparison. "2024-05-0x" has the right length of 10, but its x makes
  // the count 4 instead of 3.
  char tail = 0;
  const std::string text = fixed;
  int fields = 0;
  if (text.size() == 10)
    fields = std::sscanf(fixed, "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 ? 3 : 0;
  else if (text.size() == 16)
    fields = std::sscanf(fixed, "%4d-%2d-%2dT%2d:%2d%c", &y, &m, &d, &h, &mi, &tail) == 5 ? 5 : 0;
  else if (text.size() == 19)
    fields = std::sscanf(fixed, "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &m, &d, &h, &mi, &s, &tail) == 6 ? 6 : 0;
  qr::TDateTime date = 0, time = 0;
  // sscanf checks the shape only; the encoders refuse values such as month 13. Parts that were not
  // given are still 0, so a date alone means midnight. `now` is left alone when the answer is
  // false.
  if (fields == 0 || !qr::TryEncodeDate(y, m, d, date) || !qr::TryEncodeTime(h, mi, s, 0, time)) return false;
  now = date + time;
  return true;
}

bool WriteFirstStartFiles(double now, std::string& error) {
  const std::string alias = qr::qrFindProgramFile("qrServer.init");
  const std::string settings = qr::qrFindProgramFile("qrServer.qrdbworksettings");
  // Either file counts as an engine that is already configured, and then nothing is written for
  // it. The company list is checked on its own further down, so one can be made without the other.
  if (alias.empty() && settings.empty()) {
    const std::string config = EnvFolder("XDG_CONFIG_HOME", ".config");
    const std::string data = EnvFolder("XDG_DATA_HOME", ".local/share");
    if (config.empty() || data.empty()) {
      error = "neither XDG_CONFIG_HOME nor HOME names a folder";
      return false;
    }
    const std::string folder = data + "/Wrenware/Solvenda";
    std::error_code ec;
    // The data folder is made before the alias that names it is written, so a failure here leaves
    // no alias to a folder that does not exist.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      error = "cannot make " + folder + ": " + ec.message();
      return false;
    }
    if (!WriteWhole(config + "/QuarlDB2/qrServer.init", "[Aliases]\nSolvenda=" + folder + "\n", error)) return false;
  }
  const std::string list = CompanyListPath();
  if (list.empty()) {
    error = "neither XDG_CONFIG_HOME nor HOME names a folder";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::exists(list, ec)) {
    int y = 0, m = 0, d = 0;
    qr::DecodeDate(now, y, m, d);
    // The years run from the one before the clock's to the one after it: a start in 2024 writes
    // "2023;2024;2025". The clock is the program's, so QR_NOW decides here as well.
    const std::string text = "[DEM]\nName=Soci\xc3\xa9t\xc3\xa9 de d\xc3\xa9monstration\nOffices=Bamako\nYears=" +
                             std::to_string(y - 1) + ";" + std::to_string(y) + ";" + std::to_string(y + 1) +
                             "\nOvertime=1\n";
    if (!WriteWhole(list, text, error)) return false;
  }
  return true;
}

SingleInstance::~SingleInstance() {
  // The server goes first and the lock last: closing the descriptor gives up the lock, and a new
  // start may then set up its own socket at the same path. The cast gives the pointer its type
  // back, so that the destructor runs.
  delete static_cast<QLocalServer*>(server_);
  if (lock_ >= 0) ::close(lock_);
}

SingleInstance::State SingleInstance::Acquire(const std::string& given) {
  std::string folder = given.empty() ? vx::GetTempFolder() : given;
  if (folder.empty()) return kError;
  if (folder.back() != '/') folder += '/';
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  // The folder is the user's alone: its lock and socket must be too.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return kError;
  // Takes the permissions of group and others away if the folder has them. The owner was checked
  // just above, so changing the mode is this user's to do.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return kError;
  const std::string lockPath = folder + kLockName;
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) return kError;
  const QString socketPath = QString::fromStdString(folder + kSocketName);
  // The kernel gives the lock up when its holder ends, even by a crash, so a lock file left on
  // disk does not block the next start. EWOULDBLOCK is the one error that means another process
  // holds it.
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return kError;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // The message is tried, not required: when the first process does not answer within three
    // seconds, this one still reports kSecond and brings up no program of its own.
    if (socket.waitForConnected(3000)) {
      socket.write("activate\n");
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
    }
    return kSecond;
  }
  // Only the holder of the lock gets here, so a socket file at this path was left by a process
  // that has ended; listen() would fail on it. Done before the lock is taken, this would cut off a
  // running first process.
  QLocalServer::removeServer(socketPath);
  auto* server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // Stored before listen(), so the destructor frees the server also when this returns kError.
  server_ = server;
  if (!server->listen(socketPath)) return kError;
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QLocalSocket* client = server->nextPendingConnection()) {
      QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
        // OnActivate is looked up when the message arrives, not when the connection is made:
        // RunForms sets it long after Acquire, and a message before that is dropped.
        if (client->readAll().startsWith("activate") && OnActivate) OnActivate();
      });
    }
  });
  return kFirst;
}

// The widget has no parent, so the caller owns it; RunPayroll and DumpNamedForm keep it in a
// unique_ptr.
QWidget* MakeSplash() {
  auto* splash = new QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
  splash->setObjectName(QStringLiteral("frmSplash"));
  splash->setWindowTitle(QStringLiteral("Payroll"));
  auto* layout = new QVBoxLayout(splash);
  const char* const kLabels[][2] = {
      {"lblTitle", "Payroll"}, {"lblInitializing", "Initializing database engine...."}, {"lblMaker", "Wrenware"}};
  for (const auto& l : kLabels) {
    auto* label = new QLabel(QString::fromUtf8(l[1]), splash);
    label->setObjectName(QString::fromLatin1(l[0]));
    label->setAlignment(Qt::AlignCenter);
    if (std::string(l[0]) == "lblTitle") {
      QFont font = label->font();
      font.setPointSize(24);
      font.setBold(true);
      label->setFont(font);
    }
    layout->addWidget(label);
  }
  splash->resize(360, 180);
  return splash;
}

// Makes the forms and joins them by callbacks, so that one form opens another or reads its data
// without holding it. The lambdas capture `this` and look members up when they are called. The
// parents given here, menu for most and browse for reports and import, fix the order of deletion
// in the destructor.
PayrollForms::PayrollForms(std::vector<CompanyEntry> companies, std::function<double()> clock)
    : loginForm(new vx::TfrmWrenLoginForm(nullptr, [this] { return dm.ConnectedTo; })),
      session(data, util, *loginForm),
      menu(new TfrmPayrollMenu(data, session)),
      status(new vx::TfrmStatus(menu.get())),
      about(new vx::TfrmAboutWren(menu.get(), [this] { return dm.VersionText; })),
      progress(new vx::QtProgressSink(menu.get())),
      browse(new TfrmSalaryBrowse(menu.get(), data, session, util)),
      company(new TfrmEditCompany(menu.get(), data, session, util)),
      reports(new TfrmSalaryFastReport(browse.get(), data, session)),
      import(new TfrmImport(browse.get(), data)),
      statusSink_(new StatusForm(status.get())) {
  vx::FrameClock().Local = clock;
  // A client stamps its records with the server's clock.
  vx::FrameClock().Server = [this] {
    const auto& local = vx::FrameClock().Local;
    return dm.ServerTimeStamp(local ? local() : vx::DefaultLocalNow());
  };
  // The sink that was set before is kept, and the destructor puts it back.
  previousProgress_ = vx::SetProgressSink(progress.get());
  session.Status = statusSink_.get();
  session.LoginForm.Now = clock;
  session.OnActivate = [this] { menu->FormActivate(); };
  session.CloseOtherForms = [this] { vx::CloseOtherForms(menu.get()); };
  session.RestoreDriver = [this] { CompanyBackupHooks().Restore(data); };
  serverSelection.reset(new vx::TfrmServerSelection(menu.get(), dm));
  dm.SelectServer = [this](const std::string& key, const std::string& name) {
    return serverSelection->Select(key, name);
  };
  loginForm->OnServer = [this] {
    vx::RegWriteString(true, "Payroll", "UseServerName", "");
    dm.CloseDatabase();
  };
  menu->Companies = std::move(companies);
  menu->Now = clock;
  menu->ShowAbout = [this] { about->exec(); };
  menu->ClearLoginEdits = [this] { loginForm->ClearEdits(); };
  menu->BackupCompany = [this](const std::string& comment) { CompanyBackupHooks().Backup(data, comment); };
  menu->RestoreCompany = [this] { CompanyBackupHooks().Restore(data); };
  menu->ShowBrowse = [this] { browse->Open(); };
  menu->EditCompany = [this] { company->Open(); };
  reports->Now = clock;
  browse->ShowReports = [this] { reports->Open(); };
  import->Imported = [this] { browse->RefreshGrids(); };
  browse->ShowImport = [this] {
    import->exec();
    browse->activateWindow();
  };
  // Reads the menu's list at each call, since `companies` was moved there, and finds the entry of
  // the company now selected. A code that is not in the list gives no years.
  company->YearList = [this] {
    for (const CompanyEntry& entry : menu->Companies)
      if (entry.Code == session.Selection.Code) return entry.Years;
    return std::vector<std::string>{};
  };
}

PayrollForms::~PayrollForms() {
  // The shared sink is put back first, while the progress form it pointed to still exists.
  vx::SetProgressSink(previousProgress_);
  // The forms go before the data modules they show.
  menu->OnClose = nullptr;
  session.Status = nullptr;
  dm.SelectServer = nullptr;
  serverSelection.reset();
  vx::FrameClock().Local = nullptr;
  vx::FrameClock().Server = nullptr;
  import.reset();
  // Children go before their parents: reports and import belong to browse, browse and the rest to
  // menu. A Qt parent deletes its children, so with menu gone first the owning pointers would
  // delete the same forms a second time.
  reports.reset();
  company.reset();
  browse.reset();
  about.reset();
  status.reset();
  progress.reset();
  menu.reset();
}

void PayrollForms::FormShow(const std::function<void()>& releaseSplash) {
  vx::Guarded(menu.get(), [&] {
    // Releases the splash from a destructor, so it goes away also when menu->FormShow() leaves by
    // an exception, and is not left standing over the message.
    struct Release {
      const std::function<void()>& release;
      ~Release() {
        if (release) release();
      }
    } release{releaseSplash};
    menu->FormShow();
  });
  menu->FormActivate();
}

QWidget* PayrollForms::Form(const QString& name) {
  // Each pointer here must be set, as the loop calls objectName() without a test. A form that is
  // missing from the list cannot be found by name, --dump-form included.
  QWidget* const all[] = {menu.get(),         loginForm.get(),    status.get(),
                          about.get(),        progress->Gauge(),  progress->Rebuild(),
                          serverSelection.get(), browse.get(),    browse->BonusForm.get(),
                          browse->SalaryForm.get(), browse->SalaryForm->PersonForm,
                          browse->SalaryForm->PersonForm->BrutSalForm, browse->SalaryForm->SetBonusForm,
                          browse->SalaryForm->OverHoursForm, browse->SalaryForm->TaxHelpForm,
                          company.get(),      reports.get(),      import.get()};
  for (QWidget* f : all)
    if (f->objectName() == name) return f;
  return nullptr;
}

BackupHooks DriverBackupHooks() {
  return {[](TPayrollData& data, const std::string& comment) { (void)BackupCompany(data, kBackupSuffix, {}, comment); },
          [](TPayrollData& data) { (void)RestoreCompany(data, kBackupSuffix, {}); }};
}

BackupHooks& CompanyBackupHooks() {
  // One set of hooks for the whole process, handed out by reference. The forms' callbacks ask for
  // it at each use, so hooks replaced after the forms were built still take effect.
  static BackupHooks hooks = DriverBackupHooks();
  return hooks;
}

namespace {

// Qt's platform plug-ins report what they cannot do (the offscreen one
// cannot pass size hints on); the rest of Qt's messages go on to stderr.
void QuietPlatformMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (message.startsWith(QLatin1String("This plugin does not support"))) return;
  // RunPayroll prints the address that viewers connect to, so the platform's own line about its
  // server is dropped.
  if (type == QtDebugMsg || message.startsWith(QLatin1String("QVncServer created"))) return;
  std::fprintf(stderr, "payroll: %s\n", message.toLocal8Bit().constData());
}

}  // namespace

// The platform, before Qt reads it: offscreen, the display there is, or
// VNC on the first free pair of ports (the outer one the gateway's).  False
// after the message when no port is free.
bool ChoosePlatform(const ProgramOptions& options, int& vncPort, int& innerVncPort) {
  // A form dump needs no window, so it runs offscreen without being told to.
  const bool headless = options.Offscreen || !options.DumpForm.empty();
  if (headless) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    vncPort = FreeVncPort(kFirstVncPort);
    // The second search starts above the first port: with 5900 for the gateway, Qt gets 5901 or
    // later. A 0 is not passed on, because 0 + 1 would start the search at port 1, far below the
    // range.
    innerVncPort = vncPort == 0 ? 0 : FreeVncPort(vncPort + 1);
    if (vncPort == 0 || innerVncPort == 0) {
      std::fprintf(stderr, "payroll: no display, and no free port from %d to %d for VNC\n", kFirstVncPort,
                   kLastVncPort);
      return false;
    }
    const std::string platform = "vnc:size=1280x1024:port=" + std::to_string(innerVncPort);
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    vncLoopbackOnly = true;
  }
  return true;
}

// A terminating signal closes the main form as "&Quitter" does: the
// handler writes to a pipe the event loop watches.  Null when no pipe could
// be made.
std::unique_ptr<QSocketNotifier> WatchTerminateSignals() {
  // Neither end blocks: the handler must not wait on a full pipe, and the loop that drains it in
  // RunForms ends when read() finds nothing more.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
  // With no pipe the handlers are not installed, and both signals keep their default action of
  // ending the process.
  if (signalPipe[0] < 0) return nullptr;
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
}

// --dump-form NAME: the form shown, its named controls printed; 2 when the
// program has no such form.
int DumpNamedForm(PayrollForms& forms, const std::string& formName, std::unique_ptr<QWidget>& splash,
                  const std::function<void()>& formShow) {
  int exitStatus = 0;
  auto& menu = forms.menu;
  // The menu's show step runs first, as in a normal start, so the dump prints the forms as they
  // are after it.
  formShow();
  std::unique_ptr<QDialog> help;
  QWidget* form = forms.Form(QString::fromStdString(formName));
  const QString name = QString::fromStdString(formName);
  // These two are not among the forms that PayrollForms::Form knows, so they are made here; the
  // smart pointers keep them until the dump is printed.
  if (name == QLatin1String("frmHelp")) {
    help.reset(vx::MakeHelpPage(menu.get(), nullptr));
    form = help.get();
  } else if (name == QLatin1String("frmSplash")) {
    splash.reset(MakeSplash());
    form = splash.get();
  }
  if (!form) {
    std::fprintf(stderr, "payroll: no form %s\n", formName.c_str());
    exitStatus = 2;
  } else {
    form->show();
    // Showing a widget leaves events in the queue; they run before the controls are printed.
    QCoreApplication::processEvents();
    for (const QString& line : vx::DumpForm(form)) std::printf("%s\n", line.toUtf8().constData());
    form->hide();
  }
  return exitStatus;
}

// The program's run: the script read when one is given, the main form
// shown and the event loop until it closes.  1 when the script failed, 2
// when it cannot be read.
int RunForms(vx::GuiApplication& app, PayrollForms& forms, const ProgramOptions& options, SingleInstance& instance,
             QSocketNotifier* terminate, const std::function<void()>& formShow) {
  int exitStatus = 0;
  auto& menu = forms.menu;
  std::unique_ptr<vx::FormScript> script;
  if (!options.Script.empty()) {
    bool ok = false;
    const std::string text = ReadScript(options.Script, ok);
    if (!ok) {
      std::fprintf(stderr, "payroll: cannot read the script %s\n", options.Script.c_str());
      exitStatus = 2;
    } else {
      script = std::make_unique<vx::FormScript>(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }
  }
  // An unreadable script skips all of this: no window is shown, and the status 2 is returned.
  if (exitStatus == 0) {
    instance.OnActivate = [&menu, &script] {
      menu->showNormal();
      menu->raise();
      menu->activateWindow();
      if (script) script->Note(QStringLiteral("activated by a second start"));
    };
    if (terminate)
      QObject::connect(terminate, &QSocketNotifier::activated, menu.get(), [&menu] {
        char drained[16];
        // Empties the pipe, so several signals in a row lead to one closing. With nothing left,
        // read() returns -1 and the loop ends.
        while (::read(signalPipe[0], drained, sizeof drained) > 0) {
        }
        // Set before any form is closed, so that a step still running opens no new file dialog:
        // ChooseFile answers false from here on.
        vx::SetClosingDown(true);
        vx::CloseOtherForms(menu.get());
        menu->close();
      });
    // The program ends with its main form, whatever other window is left.
    app.setQuitOnLastWindowClosed(false);
    menu->OnClose = [] {
      vx::SetClosingDown(true);
      // The quit waits for the next turn of the event loop, which lets the closing of the menu
      // finish first.
      QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    };
    if (script)
      script->Start([&menu](bool) {
        vx::CloseOtherForms(menu.get());
        menu->close();
      });
    menu->show();
    // Queued rather than called, so it runs once exec() has started the event loop and the main
    // form is already shown. With the menu as its context, the call is dropped if the menu is gone
    // by then.
    QTimer::singleShot(0, menu.get(), formShow);
    QApplication::exec();
    if (script && !script->Finished()) {
      // The main form closed (by a step, or a signal) with steps left.
      script->Note(QStringLiteral("FAIL: the program ended before the script did"));
      script->Note(QStringLiteral("script: failed"));
    }
    if (script && !script->Ok()) exitStatus = 1;
  }
  return exitStatus;
}

// The whole run in its required order. It answers 2 for wrong arguments, a bad QR_NOW, an
// unreadable script or an unknown form, 1 for a start that failed or a script that did not hold,
// and 0 otherwise, which includes the second start that only activated the first.
int RunPayroll(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const ProgramOptions options = ParseProgramOptions(args);
  if (!options.Error.empty()) {
    std::fprintf(stderr, "payroll: %s\n%s", options.Error.c_str(), ProgramHelp().c_str());
    return 2;
  }
  if (options.Help) {
    std::fputs(ProgramHelp().c_str(), stdout);
    return 0;
  }
  double now = 0;
  if (!ProgramNow(now)) {
    std::fprintf(stderr, "payroll: QR_NOW \"%s\" is not YYYY-MM-DD[Thh:mm[:ss]]\n", std::getenv("QR_NOW"));
    return 2;
  }
  const bool fixedClock = std::getenv("QR_NOW") != nullptr;
  // A fixed clock stands still at the value read once above; otherwise each call reads the time
  // anew. The lambda holds copies, so it can be passed on and kept by the forms.
  auto clock = [fixedClock, now] {
    double at = now;
    if (!fixedClock) ProgramNow(at);
    return at;
  };

  int vncPort = 0, innerVncPort = 0;
  // Has to come before the application object, whose constructor reads QT_QPA_PLATFORM.
  if (!ChoosePlatform(options, vncPort, innerVncPort)) return 1;

  qInstallMessageHandler(QuietPlatformMessages);
  // The PDF writer lays out its font subsets through hashes: a fixed seed
  // makes a saved report the same file for the same company, user and clock.
  QHashSeed::setDeterministicGlobalSeed();
  // The VNC platform listens once its event loop runs, so the loopback rule
  // stays for the run (it touches only binds to every address on the VNC ports).
  vx::GuiApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Payroll manager"));
  // The program speaks French: so do Qt's own buttons and dialogs.
  const std::unique_ptr<QTranslator> qtFrench = vx::InstallQtTranslations(QStringLiteral("fr"));
  std::unique_ptr<VncGateway> gateway;
  if (vncPort != 0) {
    gateway = std::make_unique<VncGateway>(static_cast<uint16_t>(vncPort), static_cast<uint16_t>(innerVncPort));
    if (!gateway->Listening()) {
      std::fprintf(stderr, "payroll: cannot listen on 127.0.0.1:%d for VNC\n", vncPort);
      return 1;
    }
    std::printf("payroll: no display; the window is served over VNC at 127.0.0.1:%d (a VNC viewer on this machine, "
                "or an SSH tunnel)\n",
                vncPort);
    // Standard output is buffered when it goes to a pipe or file; without the flush, whoever waits
    // for the address there would see it only much later.
    std::fflush(stdout);
  }

  const std::unique_ptr<QSocketNotifier> terminate = WatchTerminateSignals();

  SingleInstance instance;
  // A form dump takes no lock, so it also works while the program is open.
  if (options.DumpForm.empty()) {
    const SingleInstance::State state = instance.Acquire();
    if (state == SingleInstance::kSecond) return 0;
    if (state == SingleInstance::kError) {
      std::fprintf(stderr, "payroll: Error creating mutex\n");
      return 1;
    }
  }

  std::string error;
  // Comes before the company list is loaded and the engine started, since both read what is
  // written here on a first start.
  if (!WriteFirstStartFiles(now, error)) {
    std::fprintf(stderr, "payroll: %s\n", error.c_str());
    return 1;
  }
  std::vector<CompanyEntry> companies;
  try {
    companies = LoadCompanyList(CompanyListPath());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "payroll: %s\n", e.what());
    return 1;
  }

  std::unique_ptr<QWidget> splash(MakeSplash());
  splash->show();
  // Draws the splash now: the steps that follow keep this thread busy and run no event loop.
  QCoreApplication::processEvents();

  vx::QtUserPrompts prompts;
  vx::UserPrompts* previousPrompts = vx::SetUserPrompts(&prompts);
  qr::EngineStartup startup;
  vx::UtilsCreate();
  // Declared after `startup` and `prompts`, so the forms and their data modules end before the
  // engine does.
  PayrollForms forms(companies, clock);
  // 0 means that no port was given, and the data module keeps its own. Set here, before formShow
  // runs the menu's first steps.
  if (options.Port != 0) forms.dm.SetTransportPort(static_cast<uint16_t>(options.Port));
  app.MainForm = forms.menu.get();
  auto& menu = forms.menu;
  menu->RunMode = options.RunMode;
  // Off for scripted runs and form dumps.
  menu->RunChecks = options.Script.empty() && options.DumpForm.empty();
  auto formShow = [&] {
    forms.FormShow([&splash] {
      if (splash) splash->close();
    });
  };

  const int exitStatus = options.DumpForm.empty()
                             ? RunForms(app, forms, options, instance, terminate.get(), formShow)
                             : DumpNamedForm(forms, options.DumpForm, splash, formShow);
  // `prompts` lives on this stack, so the earlier handler is put back before the function returns.
  vx::SetUserPrompts(previousPrompts);
  menu->OnClose = nullptr;
  return exitStatus;
}

int PayrollMain(int argc, char** argv) {
  // The call is kept apart so that everything RunPayroll declares, the application object
  // included, has ended before the wait begins.
  const int status = RunPayroll(argc, argv);
  // The application is gone; its pool threads may still be ending.
  vx::AwaitPoolThreadsGone(2000);
  return status;
}

}  // namespace payroll
