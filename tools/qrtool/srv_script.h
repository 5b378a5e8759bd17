// qrtool srv: a script run against one in-process server engine through the
// public contract only.  Each line is one command, `[@T[&]] WORDS`; making
// commands name their object, `NAME VERB ARGS` applies a verb to it.  Every
// command prints one status line (`ok[ key=value...]` or `error=CODE TEXT`),
// listing items first, indented by two blanks.
//
// Threads: `@T CMD` runs CMD on worker T and prints when it is done; `@T& CMD`
// runs it there and keeps its output until `@T wait` (or the end of the
// script) prints it.  Names are bound when their command succeeds, so a
// script that uses a name made by a pending `@T&` command waits for it first.
#pragma once

#include "qrtool.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qr {
class TqrBaseServerEngine;
}  // namespace qr

namespace qrtool {

// A script line split into words: blanks separate, "..." groups (with \",
// \\ and \xNN inside); false with why set when a quote is left open or an
// escape is malformed.
bool SplitScriptWords(const std::string& line, std::vector<std::string>& words, std::string& why);

// A fault in the script itself (a bad argument, an unknown verb): the run
// ends with status 2 and stderr names the line.
struct ScriptError {
  std::string why;
};
[[noreturn]] inline void ScriptFault(const std::string& why) { throw ScriptError{why}; }
// TEXT as a number from `low` to `high`; else a script fault that names
// `what`.
int64_t ScriptNumber(const std::string& text, long long low, long long high, const std::string& what);

struct SrvSettings {
  int64_t physicalMemory = -1;  // -1: ask the machine
  bool freeBytesGiven = false;
  int64_t freeBytes = 0;        // -1: the free space cannot be read
  bool details = false;
  bool stopOnError = false;
  // contract-run: the engine the sessions open on (the script's own
  // in-process engine when null), and the program name of script errors.
  qr::TqrBaseServerEngine* contractEngine = nullptr;
  std::string program = "srv";
  // When set, every status line ends with " requests=N": the request
  // frames its command sent.
  std::function<uint64_t()> requestCounter;
};

// srv-stress and srv-check, listed with the server commands.
const std::vector<Command>& StressServerCommands();

// Runs the script read from the file INPUT ("-": standard input) line by
// line, each line as it arrives; answers the exit status: 0, 1 when a
// command answered an error (the first, with stopOnError, ends the run) or
// the input cannot be read, 2 for a script error.
int RunServerScript(const std::string& input, const SrvSettings& settings);

}  // namespace qrtool
