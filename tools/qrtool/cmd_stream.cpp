// write, read: the tagged value encoding of the engine's writer and reader.
#include "foundation/hex.h"
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/reader_writer.h"
#include "qrtool.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// A finite double; overflow (1e400) is refused rather than written as infinity.
bool ParseDouble(const std::string& text, double& v) {
  // Checked separately because strtod reads nothing from an empty text and leaves end at its
  // terminating zero, which would pass the test below as the number 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise cause a false refusal.
  errno = 0;
  v = std::strtod(text.c_str(), &end);
  // The text must be used up, so "1.5x" fails. isfinite refuses overflow and also the words inf
  // and nan, which strtod accepts. A nonzero result with ERANGE is refused as too small to be held
  // exactly enough, while "1e-400", which underflows to 0, is accepted as 0.
  return end && *end == '\0' && std::isfinite(v) && !(errno == ERANGE && v != 0);
}

// Builds the one message format for values that do not fit their kind; why is the middle of the
// sentence, as in "is not a finite number".
int BadValue(const std::string& kind, const std::string& value, const char* why) {
  return BadArgument("write", "VALUE " + Quoted(value) + " " + why + " for " + kind);
}

// Checks the kind against a fixed list, encodes the value through a TqrWriter into memory, and
// prints the bytes as hex. A refused value returns before anything is printed.
int WriteStreamArg(const Args& a) {
  if (a.size() != 2) return Usage("write");
  static const char* const kinds[] = {"int", "int64", "string", "wstring", "double", "ext", "bool", "ident"};
  if (std::find(std::begin(kinds), std::end(kinds), a[0]) == std::end(kinds))
    return BadArgument("write", "KIND " + Quoted(a[0]) + " is not one of int int64 string wstring double ext bool ident");
  const std::string& kind = a[0];
  const std::string& value = a[1];
  // Declared outside the block below so that it outlives the writer, which was given a plain
  // pointer to it.
  qr::qrOwned<qr::TqrMemoryStream> stream(qr::create<qr::TqrMemoryStream>());
  {
    qr::qrOwned<qr::TqrWriter> w(qr::create<qr::TqrWriter>(stream.get()));
    long long n;
    double d;
    if (kind == "int") {
      if (!ParseIntIn(value, INT32_MIN, INT32_MAX, n)) return BadValue(kind, value, "is not an integer in 32 bits");
      // The cast selects the 32-bit overload of WriteInteger; the int64 branch casts to reach the
      // 64-bit one.
      w->WriteInteger(static_cast<int32_t>(n));
    } else if (kind == "int64") {
      if (!ParseInt(value, n)) return BadValue(kind, value, "is not an integer in 64 bits");
      w->WriteInteger(static_cast<int64_t>(n));
    } else if (kind == "string") {
      // The terminal speaks UTF-8; byte strings hold the ANSI code page.
      w->WriteString(qr::qrWideStringToString(qr::qrUtf8ToWide(value)));
    } else if (kind == "wstring") {
      w->WriteWideString(qr::qrUtf8ToWide(value));
    } else if (kind == "double") {
      if (!ParseDouble(value, d)) return BadValue(kind, value, "is not a finite number in a double's range");
      w->WriteDouble(d);
    } else if (kind == "ext") {
      if (!ParseDouble(value, d)) return BadValue(kind, value, "is not a finite number in a double's range");
      // The value was parsed as a double, so the wider ext format carries no more precision than
      // the double branch does.
      w->WriteFloat(d);
    } else if (kind == "bool") {
      if (value == "true" || value == "True" || value == "1")
        w->WriteBoolean(true);
      else if (value == "false" || value == "False" || value == "0")
        w->WriteBoolean(false);
      else
        return BadValue(kind, value, "is not true, false, 1 or 0");
    } else {
      // Only ident is left at this point, because the list above has vetted the kind. A kind added
      // to that list without a branch of its own would be written as an identifier.
      w->WriteIdent(value);
    }
  }  // the writer flushes when it is freed
  // The pointer belongs to the stream and is valid only while the stream lives.
  const auto* bytes = static_cast<const unsigned char*>(stream->Memory());
  std::printf("%s\n", qr::qrBytesToHex(bytes, static_cast<size_t>(stream->GetSize()), " ").c_str());
  return 0;
}

// Joins the arguments, decodes the hex, and describes one value after another until the bytes run
// out.
int ReadStreamArg(const Args& a) {
  if (a.empty()) return Usage("read");
  std::string joined, bytes;
  // Puts a blank after each part, so "03 e8 03" gives the same text as one quoted argument or as
  // three. The error message below cuts off the last blank; there is at least one part, so the
  // length is not 0.
  for (const std::string& part : a) joined += part + " ";
  if (!qr::qrHexToBytes(joined, bytes))
    return BadArgument("read", "HEXBYTES " + Quoted(joined.substr(0, joined.size() - 1)) + " are not pairs of hex digits");
  // Given a pointer into bytes, which is declared earlier and so outlives the stream. It must not
  // be changed while the reader is in use.
  qr::qrOwned<qr::TqrStaticMemoryStream> stream(
      qr::create<qr::TqrStaticMemoryStream>(bytes.data(), static_cast<int64_t>(bytes.size())));
  qr::qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(stream.get()));
  // Values decoded before the malformed place have already been printed and stay in the output;
  // the read error follows them on standard output, with exit status 1.
  try {
    while (r->BytesLeft() > 0) std::printf("%s\n", Escape(qr::qrDescribeNextValue(*r)).c_str());
  } catch (const qr::EReadError& e) {
    std::printf("%s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Built once on the first call and shared afterwards. An entry's handler stands last, after its
// help text.
const std::vector<Command>& StreamCommands() {
  static const std::vector<Command> commands = {
      {"write", "the tagged-value bytes the engine's writer makes of one value", "qrtool write int 1000",
       "KIND VALUE",
       "  KIND   int (32 bits), int64, string (stored in code page 1252), wstring (UTF-16),\n"
       "         double, ext (10-byte extended), bool (true false 1 0) or ident\n"
       "  VALUE  the value; integers decimal or 0x-hexadecimal, numbers finite and within\n"
       "         a double's range (1e400 is refused)\n",
       WriteStreamArg},
      {"read", "what the engine's reader finds in tagged-value bytes", "qrtool read 03 e8 03", "HEXBYTES...",
       "  HEXBYTES  the bytes as pairs of hex digits, blanks allowed\n"
       "Prints one `tag=N value` line per value; malformed input prints the read error and\n"
       "exits 1. Text values are shown with control bytes as \\xNN.\n",
       ReadStreamArg},
  };
  return commands;
}

}  // namespace qrtool
