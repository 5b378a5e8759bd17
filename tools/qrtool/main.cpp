#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "foundation/platform_exceptions.h"
#include "qrtool.h"

namespace qrtool {
namespace {

std::vector<const std::vector<Command>*> AllCommandLists() {
  return {&ErrorCommands(), &TextCommands(), &ValueCommands(), &StreamCommands(), &DictionaryCommands(),
          &CpuCommands(), &RuleCommands(), &KeyCommands()};
}

const Command* Find(const std::string& name) {
  for (auto* list : AllCommandLists())
    for (const Command& c : *list)
      if (name == c.name) return &c;
  return nullptr;
}

void PrintCommands() {
  std::printf("usage: qrtool <command> [arguments]\n\ncommands:\n");
  for (auto* list : AllCommandLists())
    for (const Command& c : *list) std::printf("  %s %s\n", c.name, c.usage);
}

}  // namespace

int Usage(const Command& c) {
  std::fprintf(stderr, "usage: qrtool %s %s\n", c.name, c.usage);
  return 2;
}

int Usage(const char* name) {
  const Command* c = Find(name);
  if (c) return Usage(*c);
  std::fprintf(stderr, "usage: qrtool %s\n", name);
  return 2;
}

bool ParseInt(const std::string& text, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && end && *end == '\0';
}

bool ReadInputFile(const std::string& name, std::vector<uint8_t>& bytes) {
  if (name == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qrtool: cannot read \"%s\"\n", name.c_str());
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::optional<qr::TqrFieldType> ParseFieldType(const std::string& text) {
  if (auto t = qr::qrFieldTypeFromEnumName(text)) return t;
  if (auto t = qr::qrFieldTypeFromEnumName("qrt" + text)) return t;
  long long n;
  if (ParseInt(text, n) && qr::qrIsValidFieldType(static_cast<int>(n)) && n == static_cast<int>(n))
    return static_cast<qr::TqrFieldType>(n);
  return std::nullopt;
}

}  // namespace qrtool

int main(int argc, char** argv) {
  using namespace qrtool;
  if (argc < 2) {
    PrintCommands();
    return 0;
  }
  const Command* c = Find(argv[1]);
  if (!c) {
    std::fprintf(stderr, "qrtool: unknown command \"%s\"\n", argv[1]);
    PrintCommands();
    return 2;
  }
  Args args(argv + 2, argv + argc);
  try {
    return c->run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
