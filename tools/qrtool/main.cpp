// qrtool's entry: the command table, help, dispatch, and the helpers every
// command uses to check its arguments, read its input and report failures.
// Exit codes: 0 success, 1 failure (not found, refused, unreadable input,
// output that could not be written), 2 usage error.
#include "foundation/platform_exceptions.h"
#include "qrtool.h"
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace qrtool {
namespace {

// The order here is the order of the printed command list and of the search in Find, so of two
// commands with the same name the earlier one would run. The vector holds the addresses of the
// lists, so each function must return a reference to an object that outlives the call.
std::vector<const std::vector<Command>*> AllCommandLists() {
  return {&ErrorCommands(), &TextCommands(), &ValueCommands(), &StreamCommands(), &DictionaryCommands(),
          &CpuCommands(), &RuleCommands(), &KeyCommands(), &CacheCommands(), &SqlCommands(),
          &SqlEvalCommands(), &SqlProxyCommands(), &SqlRunCommands(),
          &FileCommands(),
          &FullTextCommands(), &MappingCommands(), &TableCommands(), &TableIndexCommands(), &BlobCommands(), &SortCommands(),
          &ServerCommands(), &ServerSettingsCommands(), &TransportCommands(), &RemoteCommands(), &PayrollCommands(), &PayrollTableCommands(), &PayrollOpenCommands(), &PayrollCompanyCommands(), &PayrollYearCommands(),
          &PayrollBackupCommands(),
          &FrameworkCommands(), &ClientCommands(),
          &DatasetCommands()};
}

// The name must match exactly, case included. The result points into a command list, which lets
// main keep c->name after the search.
const Command* Find(const std::string& name) {
  for (auto* list : AllCommandLists())
    for (const Command& c : *list)
      if (name == c.name) return &c;
  return nullptr;
}

// Main asks this about the first word. After a command name it takes --help and -h but not "help",
// which stays an ordinary argument there.
bool IsHelpWord(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }

void PrintCommands() {
  std::printf(
      "usage: qrtool COMMAND [ARGUMENTS]\n"
      "       qrtool COMMAND --help   explains the arguments of one command\n"
      "\n"
      "Exit status: 0 success, 1 failure (not found, refused, unreadable input), 2 wrong arguments.\n"
      "\n"
      "commands:\n");
  for (auto* list : AllCommandLists())
    for (const Command& c : *list) std::printf("  %-15s %s\n    example: %s\n", c.name, c.summary, c.example);
}

void PrintCommandHelp(const Command& c) {
  // The summary is stored as a lower-case phrase without a final period, for the one-line list;
  // the copy gets its capital here and its period from the format below.
  std::string summary = c.summary;
  if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::printf("usage: qrtool %s%s%s\n\n%s.\n\n%s\nexample:\n  %s\n", c.name, *c.synopsis ? " " : "", c.synopsis,
              summary.c_str(), c.help, c.example);
}

// Silent when the name is no command, such as the "qrtool" that runningCommand holds before main
// has chosen one.
void PrintSynopsis(const char* name) {
  const Command* c = Find(name);
  if (!c) return;
  std::fprintf(stderr, "usage: qrtool %s%s%s   (qrtool %s --help explains it)\n", c->name, *c->synopsis ? " " : "",
               c->synopsis, c->name);
}

// Output goes through stdio: a full disk or a closed pipe shows up here, once.
int FinishOutput(int status) {
  // The flush finds a failure in what was still buffered, ferror one in an earlier write. Either
  // turns the status into 1, even after a command that succeeded.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "qrtool: cannot write the output: %s\n", std::strerror(error ? error : EIO));
    return 1;
  }
  return status;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // Lead bytes C2..DF start two bytes, E0..EF three and F0..F4 four. C0 and C1 could only start
  // overlong forms and get 0; F5 and above would land in the three-byte branch, so the next line
  // resets them.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
  // The sequence has at least two bytes here and fits in the text, so the second byte exists.
  const auto c1 = static_cast<unsigned char>(text[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
    return 0;  // overlong forms, surrogates, beyond U+10FFFF
  return n;
}

}  // namespace

namespace {
// Borrows the name from the command table. Main sets it before the command runs, so that helpers
// several calls down can name the command in a usage error.
const char* runningCommand = "qrtool";
}  // namespace

const char* CommandName() { return runningCommand; }

void CheckTablePath(const std::string& path, bool mustExist) {
  if (path.empty()) throw CommandExit{BadArgument(runningCommand, "PATH is empty: name a table file")};
  if (!mustExist) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw CommandExit{Failure(Escape(path), "is a folder, not a table file")};
    return;
  }
  // Copied at once, because building and printing the message can change errno. ENOTDIR means that
  // a part of the path before the last is no folder, so the table cannot exist there either.
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) throw CommandExit{Failure(Escape(path), "no such table file")};
  throw CommandExit{Failure(Escape(path), std::strerror(error))};
}

int Usage(const char* name) { return BadArgument(name, "wrong number of arguments"); }

int BadArgument(const char* name, const std::string& why) {
  std::fprintf(stderr, "qrtool %s: %s\n", name, why.c_str());
  PrintSynopsis(name);
  return 2;
}

int Failure(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "qrtool: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

// Leading blanks and a sign are accepted as strtoll takes them, but the whole rest must be digits.
// "010" is 10, not octal; "0x1F" is 31; "0x" alone and "-0x10" are read as decimal, stop at the x
// and fail. The value is written even on failure, so callers must look at the result first.
bool ParseInt(const std::string& text, long long& value) {
  if (text.empty()) return false;
  // Strtoll reports overflow through errno and does not clear it on success, so an old error would
  // make a good number fail.
  errno = 0;
  char* end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && end && end != text.c_str() && *end == '\0';
}

bool ParseIntIn(const std::string& text, long long low, long long high, long long& value) {
  return ParseInt(text, value) && value >= low && value <= high;
}

void AppendEscaped(std::string& out, std::string_view text, bool keepNewlines) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A byte that starts no well-formed sequence gets 0 and is escaped alone; the scan then goes
    // on at the very next byte, so one broken byte does not swallow the good text after it.
    size_t n = c < 0x80 ? 1 : Utf8Length(text, i);
    const bool plain = n > 1 || (c >= 0x20 && c < 0x7F && c != '\\') || (keepNewlines && c == '\n');
    if (plain) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Byte 1B becomes \x1B from its two halves, 1 and 11. The backslash itself is escaped too, as
    // \x5C, so a \x in the result never stands for itself.
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
    ++i;
  }
}

std::string Escape(std::string_view text, bool keepNewlines) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, keepNewlines);
  return out;
}

std::string MessageText(std::string_view text) {
  // The engine joins the lines of a message with CR LF; on a terminal a
  // line ends with LF alone.
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A carriage return is dropped only right before a line feed; a lone one stays and Escape
    // shows it as \x0D.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return Escape(lines, true);
}

std::string Quoted(std::string_view text) { return "\"" + Escape(text) + "\""; }

std::string EscapeOneLine(std::string_view text) {
  std::string line;
  size_t start = 0;
  // The text is cut at the carriage returns because Escape would write them as \x0D. Cutting there
  // cannot split a well-formed UTF-8 sequence.
  for (size_t cr; (cr = text.find('\r', start)) != std::string_view::npos; start = cr + 1)
    line += Escape(text.substr(start, cr - start)) + "\\r";
  return line + Escape(text.substr(start));
}

std::string InputName(const std::string& name) { return name == "-" ? "standard input" : Escape(name); }

bool ReadInputFile(const std::string& name, std::vector<uint8_t>& bytes) {
  const bool standardInput = name == "-";
  const std::string shown = InputName(name);
  FILE* f = standardInput ? stdin : std::fopen(name.c_str(), "rb");
  // Failure prints the message and answers 1, so comparing it with 0 gives the false to return.
  if (!f) return Failure(shown, std::strerror(errno)) == 0;
  struct stat st {};
  // Opening a folder for reading can succeed and fail only at the first read, so it is recognized
  // before reading.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!standardInput) std::fclose(f);
    return Failure(shown, "is a directory") == 0;
  }
  bytes.clear();
  uint8_t chunk[65536];
  bool tooLarge = false;
  int error = 0;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n == 0) {
      if (std::ferror(f)) error = errno ? errno : EIO;
      break;
    }
    // Tested before the chunk is added, so the buffer never passes the limit, while an input of
    // exactly kMaxInputBytes is accepted. After a failure in this loop the buffer keeps what was
    // read so far.
    if (bytes.size() + n > kMaxInputBytes) {
      tooLarge = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (!standardInput) std::fclose(f);
  if (error) return Failure(shown, std::strerror(error)) == 0;
  if (tooLarge)
    return Failure(shown, "larger than " + std::to_string(kMaxInputBytes >> 20) + " MiB, not a dictionary stream") == 0;
  return true;
}

int32_t MaxFieldUnits(qr::TqrFieldType type) {
  using FT = qr::TqrFieldType;
  constexpr int32_t kMaxWordUnits = 0xFFFF;
  if (type == FT::qrtShortString) return 255;
  if (type == FT::qrtFmtBCD || type == FT::qrtBCD) return 64;
  return kMaxWordUnits;
}

std::optional<qr::TqrFieldType> ParseFieldType(const std::string& text) {
  if (auto t = qr::qrFieldTypeFromEnumName(text)) return t;
  if (auto t = qr::qrFieldTypeFromEnumName("qrt" + text)) return t;
  long long n;
  // The cast can cut a large number down to a valid ordinal: 4294967297 becomes 1. The last
  // comparison refuses such a number.
  if (ParseInt(text, n) && qr::qrIsValidFieldType(static_cast<int>(n)) && n == static_cast<int>(n))
    return static_cast<qr::TqrFieldType>(n);
  return std::nullopt;
}

}  // namespace qrtool

int main(int argc, char** argv) {
  using namespace qrtool;
  if (argc < 2 || IsHelpWord(argv[1])) {
    if (argc >= 3) {
      if (const Command* c = Find(argv[2])) {
        PrintCommandHelp(*c);
        return FinishOutput(0);
      }
      std::fprintf(stderr, "qrtool: unknown command %s (qrtool --help lists them)\n", Quoted(argv[2]).c_str());
      return 2;
    }
    PrintCommands();
    return FinishOutput(0);
  }
  const Command* c = Find(argv[1]);
  if (!c) {
    std::fprintf(stderr, "qrtool: unknown command %s (qrtool --help lists them)\n", Quoted(argv[1]).c_str());
    return 2;
  }
  Args args(argv + 2, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    PrintCommandHelp(*c);
    return FinishOutput(0);
  }
  int status;
  runningCommand = c->name;
  try {
    status = c->run(args);
  } catch (const CommandExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    // Puts what the command printed so far ahead of the error text when both streams go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", MessageText(e.what()).c_str());
    status = 1;
  }
  return FinishOutput(status);
}
