// srv, srv-counter: the in-process server engine driven by a script, and a
// folder's transaction counter file as the engine would read it.
#include "qrtool.h"
#include "server/qrsrServerEngine.h"
#include "server/server_platform.h"
#include "srv_script.h"
#include "table_support.h"
#include <cstdio>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// Checks the whole command line before anything runs: the options become a SrvSettings value, and
// RunServerScript then does the work and supplies the exit status. A bad number or a surplus word
// ends the command before the script is opened.
int Srv(const Args& a) {
  Options o;
  int status = 0;
  // Options that take a value and plain flags go in separate lists, so a new option has to join
  // the right one. When the answer is false, status already holds the exit code to return.
  if (!ParseOptions("srv", a, {"--phys-mem", "--free-bytes"}, o, status, {"--details", "--stop-on-error"}))
    return status;
  if (o.positional.size() > 1) return Usage("srv");
  SrvSettings s;
  // Needs no initial value: it is read only after ParseIntIn has accepted the text, and a refusal
  // returns at once.
  long long v;
  if (const std::string* p = o.Find("--phys-mem")) {
    if (!ParseIntIn(*p, 0, INT64_MAX, v)) return BadArgument("srv", "--phys-mem " + Quoted(*p) + " is not a byte count");
    s.physicalMemory = v;
  }
  if (const std::string* p = o.Find("--free-bytes")) {
    // The lower bound is -1 rather than 0 because -1 is a setting of its own, a volume whose free
    // space cannot be read. So -1 and 0 pass, and -2 is refused.
    if (!ParseIntIn(*p, -1, INT64_MAX, v))
      return BadArgument("srv", "--free-bytes " + Quoted(*p) + " is not a byte count or -1");
    // A separate flag records that the option was given. Both 0 and -1 are meaningful values, so
    // no number in freeBytes could stand for "not given".
    s.freeBytesGiven = true;
    s.freeBytes = v;
  }
  s.details = o.Has("--details");
  s.stopOnError = o.Has("--stop-on-error");
  // With no positional argument the script name becomes "-", which selects standard input, so
  // "srv" and "srv -" behave alike.
  return RunServerScript(o.positional.empty() ? "-" : o.positional[0], s);
}

// Validates the extension first and the folder second, then leaves the inspection to
// qrInspectCounter and only formats its answer. A missing or invalid counter file is a normal
// result here: it is printed after ok and the exit status stays 0.
int SrvCounter(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("srv-counter", a, {"--ext"}, o, status)) return status;
  if (o.positional.size() != 1) return Usage("srv-counter");
  // Find answers a null pointer for an option that was not given, so it is tested before it is
  // dereferenced.
  const std::string ext = o.Find("--ext") ? *o.Find("--ext") : "qr1";
  // The extension is meant to be part of a file name inside the folder. A slash would turn it into
  // a path, so "a/b" is refused, as is an empty text.
  if (ext.empty() || ext.find('/') != std::string::npos)
    return BadArgument("srv-counter", "--ext " + Quoted(ext) + " is not a file extension");
  // An empty result is the sign that the folder could not be resolved. The message quotes the name
  // as it was typed, since there is no canonical one to show.
  const std::string folder = qr::qrCanonicalFolder(o.positional[0]);
  if (folder.empty()) return Failure(Escape(o.positional[0]), "no such directory");
  const qr::TqrCounterInfo info = qr::qrInspectCounter(folder, ext);
  // Two states are tested by name and whatever remains prints as "missing". A state added to
  // TqrCounterInfo would therefore show up as missing until it gets its own branch.
  const char* file = info.File == qr::TqrCounterInfo::Valid     ? "valid"
                     : info.File == qr::TqrCounterInfo::Invalid ? "invalid"
                                                                : "missing";
  // The casts make both arguments match %llu whatever integer types Number() and Scan have; a
  // mismatch in a printf argument list is undefined behaviour.
  std::printf("ok file=%s number=%llu scan=%llu\n", file, static_cast<unsigned long long>(info.Number()),
              static_cast<unsigned long long>(info.Scan));
  return 0;
}

}  // namespace

// Builds the list on the first call and hands out the same one afterwards. Being a function-local
// static it is initialised once, even with several threads, and the reference stays valid for
// callers to keep.
const std::vector<Command>& ServerCommands() {
  // The lambda is called on the spot. It lets the list be put together in steps while the finished
  // vector stays const.
  static const std::vector<Command> commands = [] {
    // An entry gives name, summary, example, argument synopsis, help text and handler by position,
    // so their order matters. Neighbouring literals are joined without a separator, which is why
    // help lines carry their own \n. In the example, \\n leaves \n for the shell's printf to turn
    // into a line end. Its numbers are 1073741824 = 1024 * 1024 * 1024 bytes of memory and
    // 62914560 = 60 * 1024 * 1024 bytes free.
    std::vector<Command> list = {
      {"srv", "a script of server engine commands run against one in-process engine",
       "printf 'engine activate\\nengine info\\n' | qrtool srv --phys-mem 1073741824 --free-bytes 62914560 -",
       "[SCRIPT|-] [--phys-mem BYTES] [--free-bytes BYTES|-1] [--details] [--stop-on-error]",
       "  SCRIPT           the script file; - or none: standard input.  One command a\n"
       "                   line, [@T[&]] WORDS; blanks separate words, \"...\" groups them\n"
       "                   (\\\", \\\\ and \\xNN inside); empty lines and # lines do nothing.\n"
       "  --phys-mem       the physical memory the engine sees, in bytes\n"
       "  --free-bytes     the free space every volume reports; -1: it cannot be read\n"
       "  --details        error lines add the error's details as {Name=Value;...}\n"
       "  --stop-on-error  stop after the first error= line\n"
       "Commands (each prints ok[ key=value...] or error=CODE TEXT; lists first, two\n"
       "blanks in):\n"
       "  engine set PROP VALUE | get PROP | activate | start | stop | deactivate |\n"
       "    info | stats | settings-out | settings-in HEX     (PROP: MaxRAM,\n"
       "    TempStorePath, TempStoreSize, TableExtension, ServerName,\n"
       "    JournalEngineClass, Options as a comma list of ReadOnly, ForceFailSafe,\n"
       "    CloseInactiveFolders, CloseInactiveTables, InMemOnly, IsSecure)\n"
       "  session S [user=U] [password=P] [from=T] [timeout=MS] [version=V]\n"
       "  close NAME;  NAME option-set N V;  NAME option-get N\n"
       "  S alias-add A PATH | alias-del A | alias-mod A NEW NEWPATH | alias-list |\n"
       "    alias-path A | password-add P | password-remove P | password-clear |\n"
       "    close-folders | close-tables | engines KIND | default-locale |\n"
       "    ctx X [timeout=MS] | open DB Path|Name VALUE [ro|wo|rw]\n"
       "    [excl|shared|shareread] [ctx=X] [timeout=MS]\n"
       "  DB or X: start [snapshot] | commit | rollback | corrupt | level\n"
       "  DB build T FIELD... [--index NAME:F[+G][:unique][:desc]]... [--default F=V]...\n"
       "    [--required F]... [--dict FILE] [--overwrite]\n"
       "    [--scope persistent|global|database|unnamed]\n"
       "    [--nested CHILD=FIELD[,FIELD...]]...\n"
       "    [--password P] [--reserved]\n"
       "    [--ref NAME:F[+G]>TABLE.INDEX:ACTION[+ACTION][:skipnull]]...;\n"
       "    DB delete T [password=P] | empty T\n"
       "    [password=P] | rename T NEW | exists T | list | changed | dict T | free |\n"
       "    path;  DB cursor C T [ro|wo|rw] [excl|shared|shareread] [password=P]\n"
       "    [timeout=MS] [reserved] | autoinc T | change-password T OLD NEW |\n"
       "    temp C FIELD... [--index SPEC]... | add-index T SPEC [default] |\n"
       "    drop-index T NAME|#N\n"
       "  DB pack T K | reindex T NAME|#N K | recover T K | backup T DB2 K |\n"
       "    restructure T K (FIELD...|--dict FILE) [--index SPEC]...\n"
       "    [--action fail|null|bestfit] [--map TARGET=SOURCE]...  (each starts\n"
       "    task K; recover overwrites the tables T_Recovered and T_Failed)\n"
       "  DB or X: start-with CUR...\n"
       "  C first | last | next|prior|get [lock=read|write] | insert VALUES\n"
       "    [lock=read|write] (CSV in field order or NAME=V,...; a BLOB field's\n"
       "    value is its bytes, or @last: the BLOB the cursor made last) |\n"
       "    modify NAME=V,... [keep] | delete | unlock [all] | range-reset |\n"
       "    force-implicit | rename-field F NEW | locked | index NAME|#N [keep] |\n"
       "    indexid |\n"
       "    find ACTION KEY [fields=N] [partial=L] | seek KEY [again] [backward] |\n"
       "    range [from=KEY] [to=KEY] [xfrom] [xto] [fields=N] | compare KEY1 KEY2 |\n"
       "    cmp-bookmarks B1 B2 | filter FIELD OP CONSTANT [case] [partial N] |\n"
       "    filter-on H | filter-off H | filter-remove H | filter-timeout MS |\n"
       "    bookmark NAME | goto NAME | recno | count [mode=0..4] [estimate] | scan |\n"
       "    dup C2 [ro|rw] | blob-create F | blob-write F N OFFSET TEXT |\n"
       "    blob-read F N OFFSET COUNT | blob-len F N | blob-get F |\n"
       "    blob-link F TABLE FROM N (N as FROM reads it; own transaction if none) |\n"
       "    lock-table read|write|none | unlock-table read|write|all |\n"
       "    table-locked read|write | sort F[+G][:desc] | add-index SPEC [default] |\n"
       "    drop-index NAME|#N | count-async MODE K | batch-get [max-bytes=N]\n"
       "    [max-records=N] [blobs] [bookmarks] [backward] [out=FILE] |\n"
       "    batch-put FILE|hex:HEX | copy C2 [blobs=0|1|2] [validate=0|1] |\n"
       "    delete-all | stream-list | stream-write NAME TEXT|@FILE |\n"
       "    stream-read NAME | stream-delete NAME | blob-delete F N | blob-free F N |\n"
       "    blob-truncate F N LEN | map M FIELD[=INNER]...\n"
       "    (KEY: the key fields' values as CSV; N: a number, last or cur)\n"
       "  K wait [percent=P] | status | status-raw | cancel   (K: a task)\n"
       "  @T CMD runs CMD on worker T; @T& CMD keeps its output until @T wait.\n"
       "  sleep MS;  echo WORDS\n"
       "Each line runs as soon as it is read (a pipe kept open, a terminal).\n"
       "Exit status: 0 when every command answered ok; 1 when one answered error= (the run\n"
       "goes on unless --stop-on-error) or a file cannot be read; 2 for a fault in the script\n"
       "(stderr names its line).\n",
       Srv},
      {"srv-counter", "the transaction counter a folder opened now would start from",
       "mkdir -p srvdir && qrtool srv-counter srvdir", "DIR [--ext E]",
       "  DIR    the table folder\n"
       "  --ext  the table file extension without the dot (default qr1)\n"
       "Prints ok file=missing|valid|invalid number=N scan=M: N the number a folder\n"
       "opened now starts from, M the highest header transaction number of the table\n"
       "files plus 1 (1 for none).  Writes nothing.\n",
       SrvCounter},
    };
    const std::vector<Command>& stress = StressServerCommands();
    // The stress commands are copied in behind the two above, so srv and srv-counter stay first in
    // the list. The source list is const and keeps its own entries.
    list.insert(list.end(), stress.begin(), stress.end());
    return list;
  }();
  return commands;
}

}  // namespace qrtool
