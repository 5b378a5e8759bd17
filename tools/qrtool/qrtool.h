// qrtool: the engine's diagnostics program.  Each subcommand is a thin wrapper
// over library calls; it prints what the library answers and exits 0, or
// prints the library's error on stderr and exits 1 (2 for a usage error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qrsdTypes.h"

namespace qrtool {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* usage;  // arguments, as shown by `qrtool` without arguments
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

// Prints "usage: qrtool <name> <usage>" on stderr and answers 2.
int Usage(const Command& c);
int Usage(const char* name);

// Parses a decimal or 0x-prefixed hexadecimal integer; false when it is not one.
bool ParseInt(const std::string& text, long long& value);

// Reads a whole file, or standard input for "-"; prints the reason and
// answers false when the file cannot be read.
bool ReadInputFile(const std::string& name, std::vector<uint8_t>& bytes);

// A field type given as its enumeration name with or without the "qrt" prefix
// ("qrtInt16", "Int16", any case) or as its ordinal.
std::optional<qr::TqrFieldType> ParseFieldType(const std::string& text);

}  // namespace qrtool
