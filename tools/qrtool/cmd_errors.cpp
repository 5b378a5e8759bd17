// errmsg, fieldtype: error texts and field type names.
#include <cstdio>
#include <string>

#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "qrtool.h"

namespace qrtool {
namespace {

// Looks up texts for a number given on the command line: ErrMsg prints the message or category of
// a result code, FieldType the names of a field type. Both parse the number within a range and
// answer a bad one through BadArgument. ErrorCommands offers them as table entries.
int ErrMsg(const Args& a) {
  bool category = !a.empty() && a[0] == "--category";
  // With the option dropped, exactly one word must remain in either case, so "--category" alone
  // gets the usage message.
  const Args rest(a.begin() + (category ? 1 : 0), a.end());
  long long code;
  if (rest.size() != 1) return Usage("errmsg");
  // Messages show a code as [$HEX/DECIMAL]: both spellings of its 32 bits are taken.
  if (!ParseIntIn(rest[0], INT32_MIN, UINT32_MAX, code))
    return BadArgument("errmsg", "CODE " + Quoted(rest[0]) + " is not a 32-bit code (-2147483648..0xFFFFFFFF)");
  // Reducing the code to 32 bits makes both spellings one: -1 and 0xFFFFFFFF give the same bits,
  // which the message lookup takes as signed.
  const auto bits = static_cast<uint32_t>(code);
  if (category)
    std::printf("%u\n", qr::qrErrorCategory(bits));
  else
    std::printf("%s\n", qr::EqrBaseException(static_cast<int32_t>(bits)).Message().c_str());
  return 0;
}

int FieldType(const Args& a) {
  long long n;
  if (a.size() != 1) return Usage("fieldtype");
  // n is used only once ParseIntIn has accepted it. The second test is for ordinals inside the
  // range that are still not valid types.
  if (!ParseIntIn(a[0], 0, qr::qrFieldTypeCount - 1, n) || !qr::qrIsValidFieldType(static_cast<int>(n)))
    return BadArgument("fieldtype", "ORDINAL " + Quoted(a[0]) + " is not a field type ordinal (0.." +
                                        std::to_string(qr::qrFieldTypeCount - 1) + ")");
  auto t = static_cast<qr::TqrFieldType>(n);
  const auto& names = qr::qrFieldTypeNames(t);
  std::string e(qr::qrFieldTypeEnumName(t));
  // The names are printed with their explicit lengths, so they need not end in a zero byte.
  std::printf("%s|%.*s|%.*s|%.*s|%.*s\n", e.c_str(), int(names.constantName.size()), names.constantName.data(),
              int(names.displayName.size()), names.displayName.data(), int(names.sqlName.size()),
              names.sqlName.data(), int(names.sqlVaryingName.size()), names.sqlVaryingName.data());
  return 0;
}

}  // namespace

const std::vector<Command>& ErrorCommands() {
  // Built once, on the first call; later calls return the same table.
  static const std::vector<Command> commands = {
      {"errmsg", "the message of a result code, or its category", "qrtool errmsg 10003", "[--category] CODE",
       "  CODE        a result code, decimal or 0x-hexadecimal (-2147483648..0xFFFFFFFF); messages show\n"
       "              codes as [$HEX/DECIMAL], and 0x80000000 and above are the negative codes with\n"
       "              the same 32 bits (0xFFFFFFFF is -1)\n"
       "  --category  print the code's category number instead of its message\n",
       ErrMsg},
      {"fieldtype", "the names of a field type: enumeration|constant|display|SQL|SQL varying", "qrtool fieldtype 3",
       "ORDINAL", "  ORDINAL  the field type's number, 0 up to the last field type\n", FieldType},
  };
  return commands;
}

}  // namespace qrtool
