// errmsg, fieldtype: error texts and field type names.
#include <cstdio>

#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "qrtool.h"

namespace qrtool {
namespace {

int ErrMsg(const Args& a) {
  bool category = !a.empty() && a[0] == "--category";
  const Args rest(a.begin() + (category ? 1 : 0), a.end());
  long long code;
  if (rest.size() != 1 || !ParseInt(rest[0], code) || code < INT32_MIN || code > INT32_MAX) return Usage("errmsg");
  if (category)
    std::printf("%u\n", qr::qrErrorCategory(static_cast<uint32_t>(code)));
  else
    std::printf("%s\n", qr::EqrBaseException(static_cast<int32_t>(code)).Message().c_str());
  return 0;
}

int FieldType(const Args& a) {
  long long n;
  if (a.size() != 1 || !ParseInt(a[0], n)) return Usage("fieldtype");
  if (!qr::qrIsValidFieldType(static_cast<int>(n)) || n != static_cast<int>(n)) {
    std::fprintf(stderr, "qrtool: %s is not a field type ordinal (0..%d)\n", a[0].c_str(), qr::qrFieldTypeCount - 1);
    return 1;
  }
  auto t = static_cast<qr::TqrFieldType>(n);
  const auto& names = qr::qrFieldTypeNames(t);
  std::string e(qr::qrFieldTypeEnumName(t));
  std::printf("%s|%.*s|%.*s|%.*s|%.*s\n", e.c_str(), int(names.constantName.size()), names.constantName.data(),
              int(names.displayName.size()), names.displayName.data(), int(names.sqlName.size()),
              names.sqlName.data(), int(names.sqlVaryingName.size()), names.sqlVaryingName.data());
  return 0;
}

}  // namespace

const std::vector<Command>& ErrorCommands() {
  static const std::vector<Command> commands = {
      {"errmsg", "[--category] CODE", ErrMsg},
      {"fieldtype", "ORDINAL", FieldType},
  };
  return commands;
}

}  // namespace qrtool
