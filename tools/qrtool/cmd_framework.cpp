// zip-backup, zip-verify, zip-restore, fw-util: the framework's backup
// archive, settings and progress texts.  Dialogs are written to stderr, one
// line each (see vx::ConsolePrompts).
#include "framework/vxGauge.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "framework/vxVCLZip.h"
#include "qrtool.h"
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace qrtool {
namespace {

// The backup and restore texts the payroll's drivers pass.
const std::vector<std::string> kBackupTexts = {"Backup", "une copie de cette base de données!",
                                               "En copiant la base de données.", "Aucun backup a été pris!"};
// The texts carry no keys: RestoreTables gets the whole vector, so their order and count are what
// tell them apart. Keep both when you change a wording.
const std::vector<std::string> kRestoreTexts = {"Backup", "Ce backup trouvé:",
                                                "Voulez-vous remplacer les donnés courant avec ce backup?",
                                                "En restaurant la base de données",
                                                "Aucun backup valid trouvé sur la disquette!"};

// What ReadZipArgs fills in for the three zip commands. The defaults are what a command gets when
// the option is absent: questions are answered yes, and havePassword stays false so that
// MakeZipper leaves the password to the zipper.
struct ZipArgs {
  std::vector<std::string> positional;
  bool answerYes = true;
  std::string password;
  bool havePassword = false;
};

// Returns 0 when the arguments were taken, otherwise the exit code the command must return at
// once. Options may stand before, between or after the positional arguments, and a repeated option
// overwrites the earlier one. With answer false, --answer is not recognised and ends in the
// unknown option branch.
int ReadZipArgs(const char* name, const Args& a, bool answer, ZipArgs& out) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (answer && a[i] == "--answer") {
      // The test for a last argument comes first, since a[i + 1] must not be read past the end.
      if (i + 1 == a.size() || (a[i + 1] != "yes" && a[i + 1] != "no"))
        return BadArgument(name, "--answer takes yes or no");
      // The increment steps over the value so that the loop does not take it as a positional
      // argument. For "--answer no" i moves to "no", the comparison is false and answerYes becomes
      // false.
      out.answerYes = a[++i] == "yes";
    } else if (a[i] == "--password") {
      // An empty password is refused, so havePassword set to true means that password holds at
      // least one character.
      if (i + 1 == a.size() || a[i + 1].empty()) return BadArgument(name, "--password takes a password");
      out.password = a[++i];
      out.havePassword = true;
    } else if (a[i].size() > 2 && a[i].compare(0, 2, "--") == 0) {
      // Only arguments longer than the two dashes count as options: "--" alone is kept as a
      // positional argument and does not end the option parsing.
      return BadArgument(name, "unknown option " + Quoted(a[i]));
    } else {
      out.positional.push_back(a[i]);
    }
  }
  return 0;
}

// Table names become entry names: one plain file name each.
int CheckTableNames(const char* name, const std::vector<std::string>& names) {
  // Both slash kinds are refused on every platform, because a name is later extended to NAME.QR1
  // and must not lead into another folder. "T1W" and "a.b" pass, "a/b" and ".." do not.
  for (const std::string& n : names)
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos)
      return BadArgument(name, "NAME " + Quoted(n) + " is not a table name");
  return 0;
}

// The overload with an error code is used so that a missing or unreadable path answers false
// instead of throwing. The code itself is not looked at.
bool IsFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Without --password the default constructor is used rather than an empty password being passed
// on.
std::unique_ptr<vx::TVCLZipper> MakeZipper(const ZipArgs& z) {
  return z.havePassword ? std::make_unique<vx::TVCLZipper>(z.password) : std::make_unique<vx::TVCLZipper>();
}

// Dialogs as lines on stderr: "info|warning|error|message: TEXT", a
// confirmation as "confirm: TEXT -> yes|no" with the command's answer.
class ConsolePrompts : public vx::UserPrompts {
 public:
  explicit ConsolePrompts(bool answerYes) : answerYes_(answerYes) {}
  // The folder proposed by the caller is taken as it is; a yes only makes sure that it ends in a
  // slash, so "bk" becomes "bk/" and "bk/" stays. A no leaves it untouched. The empty test must
  // come first because back() needs at least one character.
  bool ChooseFolder(const std::string& caption, std::string& folder) override {
    std::fprintf(stderr, "folder: %s -> %s\n", EscapeOneLine(caption).c_str(), answerYes_ ? "yes" : "no");
    if (answerYes_ && (folder.empty() || folder.back() != '/')) folder += '/';
    return answerYes_;
  }

 protected:
  void Show(Kind kind, const std::string& text, int) override {
    // Indexed by the numeric value of Kind, so the order here must follow the enumerators of
    // vx::UserPrompts. A kind added there needs a name here, or the lookup runs past the array.
    static const char* const kNames[] = {"info", "warning", "error", "message"};
    std::fprintf(stderr, "%s: %s\n", kNames[static_cast<int>(kind)], EscapeOneLine(text).c_str());
  }
  // The printed answer and the returned one come from the same flag, so the log on stderr shows
  // what the framework was told.
  bool Confirm(const std::string& text, int) override {
    std::fprintf(stderr, "confirm: %s -> %s\n", EscapeOneLine(text).c_str(), answerYes_ ? "yes" : "no");
    return answerYes_;
  }

 private:
  bool answerYes_;
};

// The dialogs of one command go to stderr with the given answer.
struct ConsoleDialogs {
  // prompts is declared before previous and is therefore built before its address is handed to
  // SetUserPrompts. Swapping the two members would install an object that does not exist yet.
  explicit ConsoleDialogs(bool yes) : prompts(yes), previous(vx::SetUserPrompts(&prompts)) {}
  // Puts the earlier prompts back while ours still exist. The object has to be a named local in
  // the command: a temporary would undo the installation at the end of its own statement.
  ~ConsoleDialogs() { vx::SetUserPrompts(previous); }
  ConsolePrompts prompts;
  vx::UserPrompts* previous;
};

// The positional arguments are FOLDER FILE COMMENT SOURCE NAME... in this order. The arguments and
// the source folder are checked before the dialogs are installed or a zipper is made.
int ZipBackup(const Args& a) {
  ZipArgs z;
  if (int rc = ReadZipArgs("zip-backup", a, true, z)) return rc;
  if (z.positional.size() < 5) return Usage("zip-backup");
  // The size test above guarantees at least one name behind the four fixed arguments.
  const std::vector<std::string> names(z.positional.begin() + 4, z.positional.end());
  if (int rc = CheckTableNames("zip-backup", names)) return rc;
  // Only the source folder is tested here; the backup folder goes to BackupTables unchecked.
  if (!IsFolder(z.positional[3])) return Failure(z.positional[3], "no such folder");
  // Declared before the zipper so that it is destroyed after it: the zipper finds the console
  // prompts installed for its whole life.
  ConsoleDialogs dialogs(z.answerYes);
  auto zipper = MakeZipper(z);
  const bool ok = zipper->BackupTables(z.positional[0], z.positional[1], z.positional[2], z.positional[3], names,
                                       kBackupTexts);
  // The line is printed on failure too, so a script can read how many files were written before
  // the backup gave up. The exit code follows the result of BackupTables alone.
  std::printf("written=%d verified=%d\n", zipper->FilesWritten(), ok ? 1 : 0);
  return ok ? 0 : 1;
}

int ZipVerify(const Args& a) {
  ZipArgs z;
  if (int rc = ReadZipArgs("zip-verify", a, false, z)) return rc;
  if (z.positional.size() < 2) return Usage("zip-verify");
  std::vector<std::string> entries;
  // The entry names are built before the check below, which is harmless as they are only strings:
  // nothing is opened until the names have passed. "T2W" becomes "T2W.QR1".
  for (size_t i = 1; i < z.positional.size(); ++i) entries.push_back(z.positional[i] + ".QR1");
  if (int rc = CheckTableNames("zip-verify", std::vector<std::string>(z.positional.begin() + 1, z.positional.end())))
    return rc;
  std::error_code error;
  // The archive is one path here, not FOLDER and FILE as for the other two commands. It must be a
  // regular file, so a folder of that name is refused as well.
  if (!std::filesystem::is_regular_file(z.positional[0], error)) return Failure(z.positional[0], "no such archive");
  // zip-verify takes no --answer, so a confirmation that comes up during the check is declined.
  ConsoleDialogs dialogs(false);
  const bool ok = MakeZipper(z)->VerifyZip(z.positional[0], entries);
  std::printf("verified=%d\n", ok ? 1 : 0);
  return ok ? 0 : 1;
}

// The positional arguments are FOLDER FILE DEST NAME..., which is why the names start at the
// fourth one. Both folders must exist already; this command does not create the destination.
int ZipRestore(const Args& a) {
  ZipArgs z;
  if (int rc = ReadZipArgs("zip-restore", a, true, z)) return rc;
  if (z.positional.size() < 4) return Usage("zip-restore");
  const std::vector<std::string> names(z.positional.begin() + 3, z.positional.end());
  if (int rc = CheckTableNames("zip-restore", names)) return rc;
  if (!IsFolder(z.positional[0])) return Failure(z.positional[0], "no such folder");
  if (!IsFolder(z.positional[2])) return Failure(z.positional[2], "no such folder");
  ConsoleDialogs dialogs(z.answerYes);
  auto zipper = MakeZipper(z);
  const bool ok = zipper->RestoreTables(z.positional[0], z.positional[1], z.positional[2], names, kRestoreTexts);
  std::printf("extracted=%d\n", zipper->FilesExtracted());
  // Success is what RestoreTables answered, not the printed count.
  return ok ? 0 : 1;
}

int FwUtil(const Args& a) {
  const char* name = "fw-util";
  if (a.empty()) return Usage(name);
  const std::string& kind = a[0];
  // The arguments behind KIND, so that the indices below start at 0 with the first value. The
  // empty test above makes a.begin() + 1 valid.
  const Args rest(a.begin() + 1, a.end());
  // Sized for the screen kind, which takes six numbers, more than the other kinds. A kind with
  // more of them needs a larger array.
  long long v[6];
  // Parses the first count arguments into v and stops at the first one that is no number or out of
  // range. It does not check that rest is long enough: each branch has compared rest.size() before
  // calling it.
  auto numbers = [&](size_t count, long long low, long long high) {
    for (size_t i = 0; i < count; ++i)
      if (!ParseIntIn(rest[i], low, high, v[i])) return false;
    return true;
  };
  if (kind == "gauge" && rest.size() == 4) {
    // The upper limit fits an int, so the casts of TOTAL and STEP below lose nothing.
    if (!numbers(4, 0, 1000000000)) return BadArgument(name, "gauge takes TOTAL STEP COUNT INDEX, 0 to 1000000000");
    vx::Gauge gauge;
    gauge.StartProgress("Please wait....", static_cast<int>(v[0]));
    gauge.StepCounter = static_cast<int>(v[1]);
    bool abort = false;
    const vx::GaugeLayout l = gauge.UpdateProgress("", v[2], v[3], abort);
    std::printf("form=%d bevel=%d bar1=%d bar2=%d second=%d\n", l.FormHeight, l.BevelHeight, l.Bar1, l.Bar2,
                l.Second ? 1 : 0);
  } else if (kind == "progress" && rest.size() == 3) {
    if (!numbers(3, 0, 1000000000000LL)) return BadArgument(name, "progress takes DONE TOTAL MS, whole numbers from 0");
    std::printf("%s\n", vx::RebuildProgressText(v[0], v[1]).c_str());
    // A time of 0 prints no speed line, only the progress line. Negative times were refused by the
    // range above.
    if (v[2] > 0) std::printf("%s\n", vx::RebuildSpeedText(v[0], v[2]).c_str());
  } else if (kind == "abort" && rest.size() == 1) {
    vx::Gauge gauge;
    gauge.StartProgress(rest[0], 0);
    std::printf("%s\n", EscapeOneLine(gauge.AbortQuestion()).c_str());
  } else if (kind == "exception" && rest.size() == 2 && (rest[0] == "info" || rest[0] == "incident")) {
    std::printf("%s\n", EscapeOneLine(vx::WrenExceptionText(rest[0] == "incident", rest[1])).c_str());
  } else if (kind == "screen" && rest.size() == 6) {
    // Negative values are accepted because a form may lie left of or above the screen. The limits
    // keep all six casts to int exact.
    if (!numbers(6, -100000, 100000)) return BadArgument(name, "screen takes SW SH LEFT TOP W H, whole numbers");
    const vx::FormPlace p = vx::KeepFormOnScreen(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                                 static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]));
    std::printf("left=%d top=%d\n", p.Left, p.Top);
  } else if (kind == "setting" && (rest.size() == 2 || rest.size() == 3)) {
    ConsoleDialogs dialogs(false);
    // With a value the command only writes: it prints nothing and tells the outcome by its exit
    // code. The dialogs object puts the earlier prompts back on this early return too.
    if (rest.size() == 3) return vx::RegWriteString(false, rest[0], rest[1], rest[2]) ? 0 : 1;
    std::printf("%s\n", Escape(vx::RegReadString(false, rest[0], rest[1])).c_str());
  } else {
    // A known kind with the wrong number of arguments arrives here as well, since the count is
    // part of each condition above. "gauge 100 50" is an example.
    return BadArgument(name, "unknown KIND " + Quoted(kind) + " or wrong arguments for it");
  }
  return 0;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Each entry holds the name, summary, example, argument line, help text and handler, in
// that order; a changed option needs its help text changed with it.
const std::vector<Command>& FrameworkCommands() {
  static const std::vector<Command> commands = {
      {"zip-backup", "zips table files into a password-protected backup archive and verifies it",
       "mkdir -p stage bk && printf 'w' > stage/T1W.qr1 && qrtool zip-backup bk 'T1!.ZIP' 'Copie' stage T1W",
       "FOLDER FILE COMMENT SOURCE NAME... [--answer yes|no] [--password P]",
       "  FOLDER       the backup folder; the archive is FOLDER/FILE\n"
       "  FILE         the archive's file name\n"
       "  COMMENT      the archive's comment (shown before a restore)\n"
       "  SOURCE       the folder holding the table files NAME.qr1 (any case)\n"
       "  NAME...      the tables: entries NAME.QR1\n"
       "  --answer     the answer to the overwrite question, default yes\n"
       "  --password   another archive password (tests only)\n"
       "prints written=N verified=0|1; the dialogs go to stderr, one line each\n",
       ZipBackup},
      {"zip-verify", "checks that a backup archive holds every table entry whole",
       "mkdir -p stage bk && printf 'w' > stage/T2W.qr1 && qrtool zip-backup bk 'T2!.ZIP' c stage T2W && "
       "qrtool zip-verify 'bk/T2!.ZIP' T2W",
       "ARCHIVE NAME... [--password P]",
       "  ARCHIVE      the archive\n"
       "  NAME...      the tables whose entries NAME.QR1 must be present and intact\n"
       "  --password   another archive password (tests only)\n"
       "prints verified=0|1\n",
       ZipVerify},
      {"zip-restore", "unzips a backup archive's table entries into a folder",
       "mkdir -p stage bk out && printf 'w' > stage/T3W.qr1 && qrtool zip-backup bk 'T3!.ZIP' c stage T3W && "
       "qrtool zip-restore bk 'T3!.ZIP' out T3W",
       "FOLDER FILE DEST NAME... [--answer yes|no] [--password P]",
       "  FOLDER FILE  the archive FOLDER/FILE\n"
       "  DEST         the folder the entries are written to, flat\n"
       "  NAME...      the tables: entries NAME.QR1\n"
       "  --answer     the answer to the restore question, default yes\n"
       "  --password   another archive password (tests only)\n"
       "prints extracted=N\n",
       ZipRestore},
      {"fw-util", "the framework's progress arithmetic, dialog texts and settings", "qrtool fw-util gauge 100 50 10 5",
       "KIND ARGS",
       "  gauge TOTAL STEP COUNT INDEX  the gauge's layout: form=H bevel=B bar1=P bar2=Q second=0|1\n"
       "  progress DONE TOTAL MS        the rebuild progress line, and the speed line when MS > 0\n"
       "  abort CAPTION                 the gauge's abort question\n"
       "  exception info|incident MSG   the exception handler's dialog text\n"
       "  screen SW SH LEFT TOP W H     a form moved back onto the screen: left=L top=T\n"
       "  setting SUBKEY NAME [VALUE]   writes a setting, or prints it\n"
       "(carriage returns are written \\r)\n",
       FwUtil},
  };
  return commands;
}

}  // namespace qrtool
