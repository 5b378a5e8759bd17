// qrtool: the engine's diagnostics program.  Each subcommand is a thin wrapper
// over library calls; it prints what the library answers and exits 0, or
// prints the library's error on stderr and exits 1 (2 for a usage error).
//
// One table of commands (name, one-line summary, example, synopsis, argument
// help, handler) feeds the command list, `qrtool CMD --help`, the dispatch and
// the shell checks, so a command cannot exist without its help and example.
// Arguments are checked here before they reach the library: a wrong argument
// gets a sentence naming it, never a library consistency-check text.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/datetime.h"
#include "foundation/qrsdTypes.h"
#include "startup/engine_startup.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {
class TqrServerDataDict;
}  // namespace qr

namespace qrtool {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;   // one line, for the command list
  const char* example;   // a command line that works as printed
  const char* synopsis;  // the arguments, after the name
  const char* help;      // every argument explained, for `qrtool CMD --help`
  int (*run)(const Args& args);
};

// Each area's file defines one of these; main.cpp lists them in order.
const std::vector<Command>& ErrorCommands();
const std::vector<Command>& TextCommands();
const std::vector<Command>& ValueCommands();
const std::vector<Command>& StreamCommands();
const std::vector<Command>& DictionaryCommands();
const std::vector<Command>& CpuCommands();
const std::vector<Command>& RuleCommands();
const std::vector<Command>& KeyCommands();
const std::vector<Command>& CacheCommands();
const std::vector<Command>& SqlCommands();
const std::vector<Command>& SqlEvalCommands();
const std::vector<Command>& SqlProxyCommands();
const std::vector<Command>& SqlRunCommands();
const std::vector<Command>& FileCommands();
const std::vector<Command>& FullTextCommands();
const std::vector<Command>& MappingCommands();
const std::vector<Command>& TableCommands();
// table-create --fulltext FIELD[+FIELD]: a full-text index of the named text
// fields, its tokens kept as keys of a table index; qr::EConvertError says
// what is wrong with the list.
void AddFulltextIndex(qr::TqrServerDataDict& dictionary, const std::string& fields);
const std::vector<Command>& TableIndexCommands();
const std::vector<Command>& BlobCommands();
const std::vector<Command>& SortCommands();
const std::vector<Command>& ServerCommands();
const std::vector<Command>& ServerSettingsCommands();
const std::vector<Command>& TransportCommands();
const std::vector<Command>& RemoteCommands();
const std::vector<Command>& PayrollCommands();
const std::vector<Command>& PayrollTableCommands();
const std::vector<Command>& PayrollOpenCommands();
const std::vector<Command>& PayrollCompanyCommands();
const std::vector<Command>& PayrollYearCommands();
const std::vector<Command>& PayrollBackupCommands();
const std::vector<Command>& FrameworkCommands();
const std::vector<Command>& ClientCommands();
const std::vector<Command>& DatasetCommands();
// geometry --index: the B*-tree page capacities for a key length.
int IndexGeometry(const Args& args);

// Prints "qrtool <name>: wrong number of arguments" and the synopsis on
// stderr and answers 2.
int Usage(const char* name);
// Prints "qrtool <name>: <why>" and the synopsis on stderr and answers 2.
int BadArgument(const char* name, const std::string& why);
// Ends the running command with a status whose message is printed already:
// thrown by helpers that find, several calls down, that the command cannot
// go on (a table path that names nothing); main exits with it.
struct CommandExit {
  int status;
};
// The name of the command main runs ("qrtool" before one is chosen).
const char* CommandName();
// A table file named on the command line, checked before the library opens
// it: an empty name is a usage error naming the argument (exit 2), a name
// that names no file "qrtool: PATH: no such table file" (exit 1).  Throws
// CommandExit.
void CheckTablePath(const std::string& path, bool mustExist);

// Prints "qrtool: <what>: <why>" on stderr and answers 1: a failure that is
// not a usage error (not found, unreadable file, refused by the library).
int Failure(const std::string& what, const std::string& why);

// Parses a decimal or 0x-prefixed hexadecimal integer; false when it is not one.
bool ParseInt(const std::string& text, long long& value);
// ParseInt within [low, high].
bool ParseIntIn(const std::string& text, long long low, long long high, long long& value);

// Text fit to show: bytes below 32 (newline too unless keepNewlines), DEL,
// backslash and bytes that are not well-formed UTF-8 as \xNN with upper-case
// hex digits (readers take either case), so binary input never reaches the
// terminal raw.
std::string Escape(std::string_view text, bool keepNewlines = false);
// Escape(text) appended to out.
void AppendEscaped(std::string& out, std::string_view text, bool keepNewlines = false);
// Escape(text) on one line, each carriage return written \r: how the
// application's dialog texts are shown.
std::string EscapeOneLine(std::string_view text);
// An engine message fit to show: its CR LF line breaks as line breaks, the
// rest escaped as Escape does.
std::string MessageText(std::string_view text);
// Escape(text) in double quotes, for naming an argument in a message.
std::string Quoted(std::string_view text);

// The largest field size in units (characters, bytes, digits) that the
// field notation NAME:TYPE:SIZE takes: a short string holds 255 characters,
// a decimal 64 digits, any other sized type up to 65535 units.
int32_t MaxFieldUnits(qr::TqrFieldType type);

// The most bytes a command reads from one file or from standard input: far
// above any dictionary stream, small enough that /dev/zero ends in an error.
constexpr size_t kMaxInputBytes = 16u << 20;

// Reads a whole file, or standard input for "-", up to kMaxInputBytes; prints
// "qrtool: FILE: reason" and answers false when it cannot be read, is a
// directory or is larger.
bool ReadInputFile(const std::string& name, std::vector<uint8_t>& bytes);
// How messages name an input: "standard input" for "-", else the escaped name.
std::string InputName(const std::string& name);

// A field type given as its enumeration name with or without the "qrt" prefix
// ("qrtInt16", "Int16", any case) or as its ordinal.
std::optional<qr::TqrFieldType> ParseFieldType(const std::string& text);

// ISO YYYY-MM-DD (date), hh:mm[:ss[.zzz]] (time) or both joined by a blank
// or 'T'; nullopt when the text is not that or not a real date or time.
std::optional<qr::TDateTime> ParseIsoDateTime(const std::string& text, bool date, bool time);
// The date part as YYYY-MM-DD, the time part as hh:mm:ss[.zzz]; with both,
// a midnight time is left out.
std::string FormatIsoDateTime(qr::TDateTime value, bool date, bool time);

// The engine started through the dictionary for the life of a command.
struct DictionaryRegistration : qr::EngineStartup {
  DictionaryRegistration() : EngineStartup(qr::Subsystem::Dictionary) {}
};

}  // namespace qrtool
