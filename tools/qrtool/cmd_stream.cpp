// write, read: the tagged value encoding of the engine's writer and reader.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/reader_writer.h"
#include "foundation/hex.h"
#include "qrtool.h"

namespace qrtool {
namespace {

bool ParseDouble(const std::string& text, double& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

int Write(const Args& a) {
  if (a.size() != 2) return Usage("write");
  const std::string& kind = a[0];
  const std::string& value = a[1];
  qr::qrOwned<qr::TqrMemoryStream> stream(qr::create<qr::TqrMemoryStream>());
  {
    qr::qrOwned<qr::TqrWriter> w(qr::create<qr::TqrWriter>(stream.get()));
    long long n;
    double d;
    if (kind == "int") {
      if (!ParseInt(value, n) || n < INT32_MIN || n > INT32_MAX) return Usage("write");
      w->WriteInteger(static_cast<int32_t>(n));
    } else if (kind == "int64") {
      if (!ParseInt(value, n)) return Usage("write");
      w->WriteInteger(static_cast<int64_t>(n));
    } else if (kind == "string") {
      // The terminal speaks UTF-8; byte strings hold the ANSI code page.
      w->WriteString(qr::qrWideStringToString(qr::qrUtf8ToWide(value)));
    } else if (kind == "wstring") {
      w->WriteWideString(qr::qrUtf8ToWide(value));
    } else if (kind == "double") {
      if (!ParseDouble(value, d)) return Usage("write");
      w->WriteDouble(d);
    } else if (kind == "ext") {
      if (!ParseDouble(value, d)) return Usage("write");
      w->WriteFloat(d);
    } else if (kind == "bool") {
      if (value == "true" || value == "True" || value == "1")
        w->WriteBoolean(true);
      else if (value == "false" || value == "False" || value == "0")
        w->WriteBoolean(false);
      else
        return Usage("write");
    } else if (kind == "ident") {
      w->WriteIdent(value);
    } else {
      return Usage("write");
    }
  }  // the writer flushes when it is freed
  const auto* bytes = static_cast<const unsigned char*>(stream->Memory());
  std::printf("%s\n", qr::qrBytesToHex(bytes, static_cast<size_t>(stream->GetSize()), " ").c_str());
  return 0;
}

int Read(const Args& a) {
  if (a.empty()) return Usage("read");
  std::string joined, bytes;
  for (const std::string& part : a) joined += part + " ";
  if (!qr::qrHexToBytes(joined, bytes)) return Usage("read");
  qr::qrOwned<qr::TqrStaticMemoryStream> stream(
      qr::create<qr::TqrStaticMemoryStream>(bytes.data(), static_cast<int64_t>(bytes.size())));
  qr::qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(stream.get()));
  try {
    while (r->BytesLeft() > 0) std::printf("%s\n", qr::qrDescribeNextValue(*r).c_str());
  } catch (const qr::EReadError& e) {
    std::printf("%s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

const std::vector<Command>& StreamCommands() {
  static const std::vector<Command> commands = {
      {"write", "int|int64|string|wstring|double|ext|bool|ident VALUE", Write},
      {"read", "HEXBYTES", Read},
  };
  return commands;
}

}  // namespace qrtool
