// db-error, field-map, dataset-run: the client components from the shell.
#include "client/client_errors.h"
#include "client/field_mappers.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/bcd.h"
#include "foundation/hex.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "record_text.h"
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// A component whose class name the command line chooses (--unnamed CLASS).
class NamedClassStandIn : public qr::TComponent {
 public:
  // info_ holds a raw pointer into className_, so className_ has to be declared, and thereby
  // initialised, before it and must not change afterwards.
  explicit NamedClassStandIn(const std::string& className)
      : qr::TComponent(nullptr), className_(className), info_{className_.c_str(), &qr::TComponent::StaticClass()} {}
  const qr::ClassInfo& ClassType() const override { return info_; }

 private:
  std::string className_;
  qr::ClassInfo info_;
};

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "aa" with "a" to "aa" becomes "aaaa". The searched text must not be empty,
// since an empty one is found at every position.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// "<origin>", "<detail>", "</detail>" in arguments stand for the markers.
std::string FromMarkup(const std::string& s) {
  return ReplaceAll(ReplaceAll(ReplaceAll(s, "<origin>", qr::qrOriginMarker), "</detail>", qr::qrDetailEndMarker),
                    "<detail>", qr::qrDetailStartMarker);
}

// Reverse of FromMarkup. Escape runs last, on text in which the markers are already readable tags.
std::string ToMarkup(const std::string& s) {
  return Escape(ReplaceAll(ReplaceAll(ReplaceAll(s, qr::qrOriginMarker, "<origin>"), qr::qrDetailEndMarker, "</detail>"),
                           qr::qrDetailStartMarker, "<detail>"));
}

// Takes the signed and the unsigned spelling of a 32-bit code and folds both onto int32_t:
// 4294967295 and -1 both give -1. The output is left alone when the text is refused.
bool ParseCode(const std::string& text, int32_t& code) {
  long long v;
  if (!ParseIntIn(text, INT32_MIN, UINT32_MAX, v)) return false;
  code = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// Works in three stages: read the options and reject bad combinations, set up the surroundings
// (pending error, component, field), then build one error through the factory that fits the given
// parts and print it. Nothing is thrown as an engine error here; the object is just inspected.
int DbError(const Args& a) {
  const char* cmd = "db-error";
  std::optional<int32_t> code;
  enum { kNone, kNamed, kUnnamed, kNil } kind = kNone;
  std::string componentArg, field;
  std::optional<std::string> text, pending;
  bool hasField = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // Hands out the argument after the option and moves i onto it, so the loop's own increment
    // then steps past the value. Null means the option was the last argument.
    auto value = [&](const char* what) -> const std::string* {
      if (i + 1 >= a.size()) return nullptr;
      (void)what;
      return &a[++i];
    };
    if (arg == "--component" || arg == "--unnamed") {
      const std::string* v = value("");
      if (!v) return BadArgument(cmd, arg + " needs a value");
      // The three component options exclude each other, and repeating one is refused too, because
      // kind has left kNone by then.
      if (kind != kNone) return BadArgument(cmd, "only one of --component, --unnamed and --nil may be given");
      kind = arg == "--component" ? kNamed : kUnnamed;
      componentArg = *v;
      if (kind == kUnnamed && componentArg.empty()) return BadArgument(cmd, "--unnamed needs a class name");
      if (kind == kNamed && componentArg.empty())
        return BadArgument(cmd, "--component needs a name (--unnamed CLASS for a component without one)");
    } else if (arg == "--nil") {
      if (kind != kNone) return BadArgument(cmd, "only one of --component, --unnamed and --nil may be given");
      kind = kNil;
    } else if (arg == "--field") {
      const std::string* v = value("");
      if (!v) return BadArgument(cmd, "--field needs a value");
      field = *v;
      hasField = true;
    } else if (arg == "--text") {
      const std::string* v = value("");
      if (!v) return BadArgument(cmd, "--text needs a value");
      text = FromMarkup(*v);
    } else if (arg == "--pending") {
      const std::string* v = value("");
      if (!v) return BadArgument(cmd, "--pending needs a value");
      pending = *v;
    } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1 && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
      // Just a dash followed by a non-digit arrives here. A negative code such as -5 goes on to
      // the next branch, and so does a lone "-", which ParseCode then judges.
      return BadArgument(cmd, "unknown option " + Quoted(arg));
    } else {
      int32_t c;
      // A second bare word means the command line was misunderstood, hence the usage text rather
      // than a complaint about one argument.
      if (code) return Usage(cmd);
      if (!ParseCode(arg, c)) return BadArgument(cmd, "CODE " + Quoted(arg) + " is not a 32-bit code");
      code = c;
    }
  }
  if (hasField && kind == kNone) return BadArgument(cmd, "--field needs --component, --unnamed or --nil");
  if (!code && !text) return BadArgument(cmd, "give a CODE, a --text or both");
  if (pending) {
    // The split is at the first colon, so the text part may contain further colons: "5:a:b" is
    // code 5 with the text "a:b".
    size_t colon = pending->find(':');
    int32_t pc;
    if (colon == std::string::npos || !ParseCode(pending->substr(0, colon), pc))
      return BadArgument(cmd, "--pending " + Quoted(*pending) + " is not CODE:TEXT");
    // This has to come before the error is built below. The pending code printed at the end is
    // read again afterwards, and so shows what the construction left behind.
    qr::EqrBaseException::SetPendingError(pc, FromMarkup(pending->substr(colon + 1)));
  }

  std::unique_ptr<qr::TComponent> owner;
  if (kind == kNamed) {
    owner = std::make_unique<qr::TComponent>(nullptr);
    owner->SetName(componentArg);
  } else if (kind == kUnnamed) {
    owner = std::make_unique<NamedClassStandIn>(componentArg);
  }
  qr::TField fieldObject(nullptr);
  // Null both for --nil and for no component option at all. The two cases are told apart later by
  // kind, not by this pointer.
  const qr::TqrObject* component = owner.get();
  if (hasField) {
    fieldObject.FieldName = field;
    // With --nil the field has no dataset, but the component passed on is still the field itself.
    // fieldObject is declared after owner and so is destroyed before the component it points to.
    fieldObject.DataSet = owner.get();
    component = &fieldObject;
  }
  using E = qr::EqrDatabaseError;
  std::optional<E> e;
  // Picks among six factories by three questions: component option, code, text. For example,
  // "10067 --component Table1" uses Create(component, 10067), the same with --text uses
  // CreateWithText, and --text alone uses CreateNoCode.
  if (kind != kNone) {
    if (code)
      e.emplace(text ? E::CreateWithText(component, *text, *code) : E::Create(component, *code));
    else
      e.emplace(E::CreateText(component, *text));
  } else {
    if (code)
      e.emplace(text ? E::CreateCodeText(*code, *text) : E::CreateCode(*code));
    else
      e.emplace(E::CreateNoCode(*text));
  }
  std::printf("%s\n", ToMarkup(e->Message()).c_str());
  std::printf("string=%s\n", ToMarkup(e->ErrorString).c_str());
  std::printf("code=%d os=%d pending=%d\n", e->ErrorCode, e->OSError, qr::EqrBaseException::GetPendingError().first);
  // Details may be null, in which case no detail lines are printed.
  if (const auto* details = e->Details())
    for (size_t i = 0; i < details->Count(); ++i)
      std::printf("detail %s=%s\n", Escape(details->Name(i)).c_str(), Escape(details->ValueFromIndex(i)).c_str());
  return 0;
}


// --- field-map ------------------------------------------------------------------

std::string AttributesText(qr::TFieldAttributes attrs) {
  // Names come out in the order of the table below, whatever the order of the bits: required and
  // hidden together give "required,hiddencol". An empty set is shown as "-" so that the output
  // keeps its column.
  std::string out;
  const std::pair<qr::TFieldAttribute, const char*> names[] = {
      {qr::faRequired, "required"}, {qr::faReadonly, "readonly"}, {qr::faFixed, "fixed"}, {qr::faHiddenCol, "hiddencol"}};
  for (auto [a, n] : names)
    if (attrs & qr::qrAttr(a)) out += (out.empty() ? "" : ",") + std::string(n);
  return out.empty() ? "-" : out;
}

std::string ShortestDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Copies the bytes instead of casting the pointer, which keeps clear of alignment and aliasing
// rules. The buffer must hold at least sizeof(T) bytes; that is not checked here.
template <class T>
T Load(const std::vector<uint8_t>& b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// Chooses the decoding by the platform type alone. The numeric cases read a fixed number of bytes
// from the front, so the buffer has to be the mapper's full VclBufferSize.
std::string PlatformValueText(qr::TFieldType t, qr::TqrFieldType engineType, const std::vector<uint8_t>& b) {
  using namespace qr;
  switch (t) {
    case ftBoolean:
    case ftSmallint: return std::to_string(Load<int16_t>(b));
    case ftWord: return std::to_string(Load<uint16_t>(b));
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return std::to_string(Load<int32_t>(b));
    case ftLargeint: return std::to_string(Load<int64_t>(b));
    case ftBlob:
    case ftMemo:
    case ftGraphic: return std::to_string(Load<uint64_t>(b));
    case ftFloat:
    case ftCurrency:
    case ftDateTime: return ShortestDouble(Load<double>(b));
    case ftBCD: {
      TBcd v;
      std::memcpy(&v, b.data(), sizeof v);
      return qrBcdToStr(v);
    }
    case ftWideString: {
      std::u16string w;
      // Two bytes make one UTF-16 unit, low byte first, so 41 00 is "A". Reading stops at a zero
      // unit, and the loop condition leaves out an odd last byte.
      for (size_t i = 0; i + 1 < b.size(); i += 2) {
        char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
        if (!c) break;
        w += c;
      }
      return Escape(qrWideToUtf8(w));
    }
    case ftBytes: return qrBytesToHex(b);
    // strnlen bounds the search for the terminator by the buffer, so text that fills the buffer
    // completely is still read correctly.
    default: return Escape(std::string(reinterpret_cast<const char*>(b.data()), strnlen(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  (void)engineType;
}

template <class T>
void Put(std::vector<uint8_t>& b, T v) {
  // Writes at the front of the buffer, which must have room for the whole value; bytes behind it
  // keep the zeros they started with.
  std::memcpy(b.data(), &v, sizeof v);
}

// The platform buffer for VALUE; false (with why) when VALUE does not fit the type.
bool PlatformValue(qr::TFieldType t, const std::string& value, std::vector<uint8_t>& b, std::string& why) {
  using namespace qr;
  // Shared between the integer lambda and the cases below: a case reads i after the lambda has
  // returned true, with the range already checked, so the narrowing casts lose nothing.
  long long i;
  auto integer = [&](long long lo, long long hi) {
    if (!ParseIntIn(value, lo, hi, i)) {
      why = "VALUE " + Quoted(value) + " is not an integer in " + std::to_string(lo) + ".." + std::to_string(hi);
      return false;
    }
    return true;
  };
  switch (t) {
    case ftBoolean:
    case ftSmallint:
      if (!integer(INT16_MIN, INT16_MAX)) return false;
      Put<int16_t>(b, static_cast<int16_t>(i));
      return true;
    case ftWord:
      if (!integer(0, UINT16_MAX)) return false;
      Put<uint16_t>(b, static_cast<uint16_t>(i));
      return true;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      if (!integer(INT32_MIN, INT32_MAX)) return false;
      Put<int32_t>(b, static_cast<int32_t>(i));
      return true;
    case ftLargeint:
    case ftBlob:
    case ftMemo:
    case ftGraphic:
      if (!integer(INT64_MIN, INT64_MAX)) return false;
      Put<int64_t>(b, i);
      return true;
    case ftFloat:
    case ftCurrency:
    case ftDateTime: {
      const char* begin = value.c_str();
      char* end = nullptr;
      double d = std::strtod(begin, &end);
      // A number must use up the whole text, so "1.5x" fails at *end. Empty text needs its own
      // test because strtod then stops at the terminator and looks successful. The finite test
      // refuses "inf", "nan" and overflowing input such as 1e999.
      if (value.empty() || *end || !std::isfinite(d)) {
        why = "VALUE " + Quoted(value) + " is not a number";
        return false;
      }
      Put<double>(b, d);
      return true;
    }
    case ftBCD: {
      TBcd v;
      if (!qrTryStrToBcd(value, v)) {
        why = "VALUE " + Quoted(value) + " is not a decimal number";
        return false;
      }
      std::memcpy(b.data(), &v, sizeof v);
      return true;
    }
    case ftBytes: {
      std::string bytes;
      if (value.rfind("hex:", 0) != 0 || !qrHexToBytes(value.substr(4), bytes)) {
        why = "VALUE " + Quoted(value) + " is not hex:BYTES";
        return false;
      }
      // Longer input is refused, shorter input is accepted: the rest of the field stays zero
      // because the caller passes a zero-filled buffer.
      if (bytes.size() > b.size()) {
        why = "VALUE has " + std::to_string(bytes.size()) + " bytes, the field " + std::to_string(b.size());
        return false;
      }
      std::memcpy(b.data(), bytes.data(), bytes.size());
      return true;
    }
    case ftWideString: {
      std::u16string w = qrUtf8ToWide(value);
      // Text is not cut here; the buffer grows to fit it plus a terminating zero unit. "ab" needs
      // (2 + 1) * 2 = 6 bytes. A larger buffer keeps its size, and its zeros end the text.
      if ((w.size() + 1) * 2 > b.size()) b.resize((w.size() + 1) * 2, 0);
      for (size_t k = 0; k < w.size(); ++k) {
        b[2 * k] = static_cast<uint8_t>(w[k]);
        b[2 * k + 1] = static_cast<uint8_t>(w[k] >> 8);
      }
      return true;
    }
    default:
      // Same rule as for wide text with one byte per character: grow when needed, keep one zero
      // byte behind the text.
      if (value.size() + 1 > b.size()) b.resize(value.size() + 1, 0);
      std::memcpy(b.data(), value.data(), value.size());
      return true;
  }
}

// Reads the field type, options and action, then defines a one-field table in a dictionary so that
// a genuine field descriptor drives the mapper. A bad command line ends in BadArgument or Usage,
// while a definition or conversion the engine refuses prints "error:" and returns 1.
int FieldMap(const Args& a) {
  const char* cmd = "field-map";
  if (a.empty()) return Usage(cmd);
  FieldTypeSpec spec;
  if (FieldTypeSpecError e = ParseFieldTypeSpec(a[0], spec)) {
    if (e.part == FieldTypeSpecError::kType) return BadArgument(cmd, "TYPE " + Quoted(e.text) + " is not a field type");
    return BadArgument(cmd, Quoted(e.text) + " is not in " + std::to_string(e.low) + ".." + std::to_string(e.high));
  }
  long long padding = 0, codepage = 0;
  bool required = false, hidden = false;
  size_t i = 1;
  // Options have to stand between TYPE and the action, because the first word without "--" ends
  // this loop and is taken as the action.
  for (; i < a.size() && a[i].rfind("--", 0) == 0; ++i) {
    if (a[i] == "--required") {
      required = true;
    } else if (a[i] == "--hidden") {
      hidden = true;
    } else if (a[i] == "--padding" || a[i] == "--codepage") {
      if (i + 1 >= a.size()) return BadArgument(cmd, a[i] + " needs a value");
      long long& target = a[i] == "--padding" ? padding : codepage;
      if (!ParseIntIn(a[i + 1], 0, UINT16_MAX, target))
        return BadArgument(cmd, a[i] + " " + Quoted(a[i + 1]) + " is not in 0..65535");
      ++i;
    } else {
      return BadArgument(cmd, "unknown option " + Quoted(a[i]));
    }
  }
  if (i >= a.size()) return Usage(cmd);
  const std::string action = a[i];
  // "info" must be the last word, "read" and "write" need exactly one more. A known action with
  // the wrong number of words gets the usage text, an unknown one is named in the message.
  if (!((action == "info" && i + 1 == a.size()) || ((action == "read" || action == "write") && i + 2 == a.size())))
    return action == "info" || action == "read" || action == "write" ? Usage(cmd)
                                                                     : BadArgument(cmd, "unknown action " + Quoted(action));

  // Created before the dictionary and, as the earlier local, destroyed after it.
  qr::EngineStartup startup;
  qr::qrOwned<qr::TqrDataDictionary> dict(qr::qrNewDataDictionary());
  qr::TqrFieldDescriptor* field;
  try {
    field = dict->GetFieldsDescriptor()->AddField("F", "", spec.type, spec.units, spec.decimals, required);
    if (hidden) field->SetHidden(true);
    // Zero means that no code page was given, and the field then gets no locale descriptor.
    if (codepage) field->CreateLocaleDescriptor()->SetOverrideCodePage(static_cast<uint16_t>(codepage));
  } catch (const qr::EqrBaseException& e) {
    std::printf("error: %s\n", MessageText(e.Message()).c_str());
    return 1;
  }
  // GetConverters can place a mapper in here, so it has to live as long as mapper and both
  // converters are used.
  std::unique_ptr<qr::TqrBaseVclFieldMapper> owned;
  qr::TqrFieldConverter toVcl, toEngine;
  const qr::TqrBaseVclFieldMapper* mapper =
      qr::TqrBaseVclFieldMapper::GetConverters(*field, static_cast<uint16_t>(padding), owned, toVcl, toEngine);
  if (action == "info") {
    qr::TFieldType type;
    qr::TFieldAttributes attrs;
    int32_t size;
    qr::TqrBaseVclFieldMapper::GetFieldInfo(*field, type, attrs, size, static_cast<uint16_t>(padding));
    // This looks the mapper up by engine type alone, while mapper above was chosen for this very
    // field. "info" therefore still answers, with "none" if need be, before the check for a
    // missing mapper.
    const qr::TqrBaseVclFieldMapper* cls = qr::TqrBaseVclFieldMapper::ForEngineType(spec.type);
    std::printf("type=%s size=%d attrs=%s mapper=%s", std::string(qr::qrPlatformFieldTypeName(type)).c_str(), size,
                AttributesText(attrs).c_str(), cls ? std::string(cls->MapperClassName()).c_str() : "none");
    // The cast of a null mapper is null as well, so a field without one just prints no BCD
    // columns.
    if (auto* bcd = dynamic_cast<const qr::TqrBcdVclFieldMapper*>(mapper))
      std::printf(" precision=%d scale=%d normalize=%d", bcd->Precision, bcd->Scale, bcd->NeedNormalize ? 1 : 0);
    std::printf("\n");
    return 0;
  }
  if (!mapper) {
    std::printf("error: the field has no mapper\n");
    return 1;
  }
  const size_t engineLength = static_cast<size_t>(field->fdLength);
  try {
    if (action == "read") {
      std::string bytes;
      if (!qr::qrHexToBytes(a[i + 1], bytes)) return BadArgument(cmd, "HEX " + Quoted(a[i + 1]) + " is not hex bytes");
      // Engine bytes must have the field's exact length, since toVcl receives a bare pointer and
      // no size.
      if (bytes.size() != engineLength)
        return BadArgument(cmd, "HEX has " + std::to_string(bytes.size()) + " bytes, the field " +
                                    std::to_string(engineLength));
      std::vector<uint8_t> platform(static_cast<size_t>(mapper->VclBufferSize()), 0);
      toVcl(reinterpret_cast<const uint8_t*>(bytes.data()), platform.data());
      std::printf("platform=%s value=[%s]\n", qr::qrBytesToHex(platform).c_str(),
                  PlatformValueText(mapper->VclFieldTypeOf(), spec.type, platform).c_str());
    } else {
      std::vector<uint8_t> platform(static_cast<size_t>(mapper->VclBufferSize()), 0);
      std::string why;
      // The platform buffer may come back larger than VclBufferSize for long text. The engine
      // buffer keeps the field's length, and fitting the value into it is left to toEngine.
      if (!PlatformValue(mapper->VclFieldTypeOf(), a[i + 1], platform, why)) return BadArgument(cmd, why);
      std::vector<uint8_t> engine(engineLength, 0);
      toEngine(platform.data(), engine.data());
      std::printf("engine=%s\n", qr::qrBytesToHex(engine).c_str());
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", MessageText(e.what()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

const std::vector<Command>& ClientCommands() {
  static const std::vector<Command> commands = {
      {"db-error", "the client error the arguments select, with its text, code and details",
       "qrtool db-error 10067 --component Table1 --pending '10067:<origin> Empty string is not allowed.'",
       "[CODE] [--component NAME|--unnamed CLASS|--nil] [--field NAME] [--text TEXT] [--pending CODE:TEXT]",
       "  CODE               a result code, decimal or 0x-hexadecimal\n"
       "  --component NAME   the error names a component called NAME\n"
       "  --unnamed CLASS    ... an unnamed component of class CLASS\n"
       "  --nil              ... no component (\"<nil pointer>\")\n"
       "  --field NAME       the component is a field NAME of that component\n"
       "  --text TEXT        the error's text (without: from the code alone)\n"
       "  --pending CODE:TEXT  the thread's pending error before the error is built\n"
       "  In texts <origin> stands for the origin marker, <detail> and </detail> for a detail block.\n"
       "  Prints the message, string=ERRORSTRING, code=N os=N pending=P and one detail NAME=VALUE per detail.\n",
       DbError},
      {"field-map", "how a field's engine bytes and the platform's field buffer convert",
       "qrtool field-map Currency read 3930000000000000",
       "TYPE[:UNITS[:DECIMALS]] [--padding N] [--codepage CP] [--required] [--hidden] info|read HEX|write VALUE",
       "  TYPE[:UNITS[:DECIMALS]]  the engine field, TYPE as layout takes it\n"
       "  --padding N    a padded string field of N characters (0: not padded)\n"
       "  --codepage CP  the field's storage code page: 8-bit string text is translated\n"
       "                 between it and the platform's code page (1252)\n"
       "  --required     the field is required\n"
       "  --hidden       the field is hidden\n"
       "  info           type=ftNAME size=N attrs=LIST mapper=CLASS (BCD: precision=P scale=S normalize=0|1)\n"
       "  read HEX       the engine bytes read into the platform buffer: platform=HEX value=[TEXT]\n"
       "  write VALUE    the platform value stored: engine=HEX; VALUE is a number for numeric and Boolean\n"
       "                 fields, text for strings, hex:BYTES for byte arrays\n",
       FieldMap},
  };
  return commands;
}

}  // namespace qrtool
