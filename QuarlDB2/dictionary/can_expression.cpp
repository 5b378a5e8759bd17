/*
 * Decides whether a record passes a compiled filter, and lays such filters out as bytes.
 * Evaluation walks the node tree from offset 0: AND and OR ask their children only for a truth
 * value, while a comparison hands each side a Value that a field or constant fills with a pointer
 * to its bytes. The kind of the left operand then picks the way both are ordered. A structural
 * fault is kept in the evaluator and makes the whole result False, even below a NOT. The builder
 * collects nodes and literals separately; node positions exist only once Build has put the nodes
 * in order.
 */
#include "dictionary/can_expression.h"
#include "foundation/bcd.h"
#include "foundation/decimal_number.h"
#include "foundation/extended.h"
#include "foundation/little_endian.h"
#include "foundation/locale_services.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace qr {

namespace {

using FT = TqrFieldType;

constexpr double kMsecsPerDay = 86400000.0;
// A time alone is placed on the platform's day zero (1899-12-30, day 693594).
constexpr double kDayZeroMsecs = 693594.0 * kMsecsPerDay;

// One operand during evaluation.  For a constant `data` points into the blob
// and `avail` bytes there were checked; for a field it points into the record.
struct Value {
  // Constants and fields number their types separately, so this means nothing until isConst has
  // been looked at.
  uint16_t type = 0;  // constant data type, or the field's TqrFieldType
  uint16_t size = 0;  // the size the node or the fields source gave
  const uint8_t* data = nullptr;
  size_t avail = 0;  // bytes that may be read at data
  bool isNull = false;
  bool isConst = false;
};

// The families of values that can be ordered. The left operand's kind selects the branch in
// ValueOrder, and the right operand must convert to it.
enum class Kind { None, String, Boolean, Integer, Float, DateTime, Bytes };

Kind KindOf(const Value& v) {
  if (v.isConst) {
    switch (v.type) {
      case canConstString: return Kind::String;
      case canConstBoolean: return Kind::Boolean;
      case canConstInt16: case canConstInt32: case canConstWord16: case canConstWord32: case canConstInt64:
        return Kind::Integer;
      case canConstDouble: case canConstExtended: return Kind::Float;
      case canConstDate: case canConstTime: case canConstTimeStamp: return Kind::DateTime;
      default: return Kind::None;
    }
  }
  // Types past qrtFmtBCD skip the category lookup and count as plain bytes; FieldBytes draws the
  // same line and takes their length from the units.
  if (v.type > static_cast<uint16_t>(FT::qrtFmtBCD)) return Kind::Bytes;
  // A field compares as its value reads: text (a GUID as its braced text),
  // numbers exact or not as doubles, dates, and bytes.
  switch (qrFieldCategory(static_cast<FT>(v.type))) {
    case TqrFieldCategory::Character: case TqrFieldCategory::String: case TqrFieldCategory::Guid: return Kind::String;
    case TqrFieldCategory::Boolean: return Kind::Boolean;
    case TqrFieldCategory::Integer: return Kind::Integer;
    case TqrFieldCategory::Float: case TqrFieldCategory::Decimal: return Kind::Float;
    case TqrFieldCategory::Temporal: return Kind::DateTime;
    case TqrFieldCategory::Blob: case TqrFieldCategory::Bytes: return Kind::Bytes;
    case TqrFieldCategory::Unknown: break;
  }
  return Kind::None;
}

// Bytes of a field's value in the record, from its type and units.
size_t FieldBytes(FT type, int32_t units) {
  // A negative count becomes 0 instead of wrapping to a huge size_t.
  const size_t u = units > 0 ? static_cast<size_t>(units) : 0;
  if (static_cast<int>(type) > static_cast<int>(FT::qrtFmtBCD)) return u;
  if (const size_t fixed = qrFieldTypeTraits(type).fixedSize) return fixed;
  switch (type) {
    // The units are characters of two bytes each.
    case FT::qrtWideString: return u * 2;
    // Two digits share a byte, after two bytes for precision and sign: 5 digits take (5 + 1) / 2 +
    // 2 = 5 bytes.
    case FT::qrtFmtBCD: return (u + 1) / 2 + 2;
    default: return u;  // qrtShortString, qrtNullString, qrtByteArray
  }
}

// The length check behind the numeric conversions. A value too short for its type, such as an
// Int32 constant whose node gives size 2, yields false, and the comparison using it becomes False.
template <class T>
bool Read(const Value& v, T& out) {
  if (!v.data || v.avail < sizeof(T)) return false;
  out = qrLoadLE<T>(v.data);
  return true;
}

// Accepts only Boolean types. A Boolean compared with a number therefore has no order, and the
// comparison is False for every operator, canNE included.
bool AsBoolean(const Value& v, bool& out) {
  if (v.isConst) {
    uint16_t w;
    if (v.type != canConstBoolean || !Read(v, w)) return false;
    out = w != 0;
    return true;
  }
  uint8_t b;
  if (static_cast<FT>(v.type) != FT::qrtBoolean || !Read(v, b)) return false;
  out = b != 0;
  return true;
}

// Widens every integer type to 64 bits by its own signedness, so that mixed types compare by
// value: a Word32 of 0xFFFFFFFF becomes 4294967295, while an Int32 with the same bits becomes -1.
bool AsInteger(const Value& v, int64_t& out) {
  if (v.isConst) {
    switch (v.type) {
      case canConstInt16: { int16_t x; if (!Read(v, x)) return false; out = x; return true; }
      case canConstInt32: { int32_t x; if (!Read(v, x)) return false; out = x; return true; }
      case canConstWord16: { uint16_t x; if (!Read(v, x)) return false; out = x; return true; }
      case canConstWord32: { uint32_t x; if (!Read(v, x)) return false; out = x; return true; }
      case canConstInt64: return Read(v, out);
      default: return false;
    }
  }
  switch (static_cast<FT>(v.type)) {
    case FT::qrtByte: { uint8_t x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtInt8: { int8_t x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtWord16: { uint16_t x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtInt16: { int16_t x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtWord32: case FT::qrtAutoInc: case FT::qrtRecRev: {
      uint32_t x;
      if (!Read(v, x)) return false;
      out = x;
      return true;
    }
    case FT::qrtInt32: { int32_t x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtInt64: return Read(v, out);
    default: return false;
  }
}

// The 10-byte extended float, exactly (long double holds 64 mantissa bits on
// this platform).
long double ExtendedValue(const uint8_t* p) {
  static_assert(std::numeric_limits<long double>::digits >= 64, "long double must hold an extended mantissa");
  const uint64_t mantissa = qrLoadLE<uint64_t>(p);
  const uint16_t signExponent = qrLoadLE<uint16_t>(p + 8);
  const bool negative = (signExponent & 0x8000) != 0;
  const int exponent = signExponent & 0x7FFF;
  long double v;
  if (exponent == 0x7FFF) {
    // The shift drops the explicit integer bit at the top of the mantissa; only the fraction below
    // it tells infinity from NaN.
    v = (mantissa << 1) == 0 ? std::numeric_limits<long double>::infinity()
                             : std::numeric_limits<long double>::quiet_NaN();
  } else {
    // The mantissa is a whole number here, hence the extra 63. For 1.0 the exponent is 16383 and
    // the mantissa 2^63, giving 2^63 * 2^-63 = 1. Exponent 0 scales like exponent 1, as denormals
    // require.
    v = std::ldexp(static_cast<long double>(mantissa), (exponent == 0 ? 1 : exponent) - 16383 - 63);
  }
  return negative ? -v : v;
}

bool FmtBcdValue(const Value& v, long double& out) {
  if (!v.data || v.avail < 2) return false;
  TBcd b;
  b.Precision = v.data[0];
  b.SignSpecialPlaces = v.data[1];
  const size_t digits = (static_cast<size_t>(b.Precision) + 1) / 2;
  // Precision is read from the value itself, so it is bounded before it decides how many bytes are
  // copied into Fraction.
  if (b.Precision < 1 || b.Precision > 64 || v.avail < 2 + digits) return false;
  std::memcpy(b.Fraction, v.data + 2, digits);
  // The decimal serves only as a validity test and is then dropped. The result comes from
  // qrBcdToDouble and so has the precision of a double.
  DecimalNumber check;
  if (!qrBcdToDecimal(b, check)) return false;
  out = qrBcdToDouble(b);
  return true;
}

// Tries the integer types first, which lets an integer meet a float in one comparison. A 64-bit
// mantissa holds every int64_t exactly, so nothing is lost in that step.
bool AsFloat(const Value& v, long double& out) {
  int64_t i;
  if (AsInteger(v, i)) {
    out = static_cast<long double>(i);
    return true;
  }
  if (v.isConst) {
    if (v.type == canConstDouble) {
      double d;
      if (!Read(v, d)) return false;
      out = d;
      return true;
    }
    if (v.type == canConstExtended && v.data && v.avail >= 10) {
      out = ExtendedValue(v.data);
      return true;
    }
    return false;
  }
  switch (static_cast<FT>(v.type)) {
    case FT::qrtSingle: { float x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtDouble: { double x; if (!Read(v, x)) return false; out = x; return true; }
    case FT::qrtExtended:
      if (!v.data || v.avail < 10) return false;
      out = ExtendedValue(v.data);
      return true;
    // Both are stored as a 64-bit integer scaled by 10000: 12500 reads as 1.25.
    case FT::qrtCurrency: case FT::qrtBCD: {
      int64_t x;
      if (!Read(v, x)) return false;
      out = static_cast<long double>(x) / 10000;
      return true;
    }
    case FT::qrtFmtBCD: return FmtBcdValue(v, out);
    default: return false;
  }
}

// Milliseconds since day 1 of year 1.
bool AsMsecs(const Value& v, double& out) {
  if (v.isConst) {
    switch (v.type) {
      // The day number is multiplied as it stands: day 2 gives 172800000.
      case canConstDate: { int32_t d; if (!Read(v, d)) return false; out = d * kMsecsPerDay; return true; }
      // With the day-zero offset a time can be ordered against a timestamp: it equals the
      // timestamp of the same time on day 693594, and comes before any later day.
      case canConstTime: { int32_t t; if (!Read(v, t)) return false; out = t + kDayZeroMsecs; return true; }
      case canConstTimeStamp: return Read(v, out);
      default: return false;
    }
  }
  switch (static_cast<FT>(v.type)) {
    case FT::qrtDate: { int32_t d; if (!Read(v, d)) return false; out = d * kMsecsPerDay; return true; }
    case FT::qrtTime: { int32_t t; if (!Read(v, t)) return false; out = t + kDayZeroMsecs; return true; }
    case FT::qrtDateTime: case FT::qrtInterval: return Read(v, out);
    default: return false;
  }
}

// A total order: NaN equals NaN and sorts first; -0 equals +0.
template <class F>
int CompareFloats(F a, F b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  // NaN against 5 gives -1, so canLT holds for it and canGT does not.
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Wide text of a record in the engine's default code page.
std::string NarrowText(std::u16string_view wide) {
  try {
    return qrWideStringToString(wide, qrCP_ACP);
  } catch (const EqrBaseException& e) {
    // Record text that cannot be converted leaves the evaluation as an OS error, with EILSEQ when
    // the exception carries no code. LowerText and LocaleOrder instead turn such an exception into
    // false.
    qrRaiseOSError("ConvertStringValue", 0, e.OSError != 0 ? e.OSError : EILSEQ);
  }
}

// The operand as a byte string in the default code page; false for a value
// that is not text.
bool AsText(const Value& v, std::string& out) {
  if (!v.data) return false;
  if (v.isConst) {
    if (v.type != canConstString) return false;
    // For a string constant, Node has set avail to the length before the terminator, so the zero
    // is not part of the text.
    out.assign(reinterpret_cast<const char*>(v.data), v.avail);
    return true;
  }
  switch (static_cast<FT>(v.type)) {
    case FT::qrtChar:
    case FT::qrtShortString:
      out.assign(reinterpret_cast<const char*>(v.data), std::min<size_t>(v.size, v.avail));
      return true;
    case FT::qrtNullString: {
      // Text that fills the whole field has no terminator; it then ends with the field.
      const void* end = std::memchr(v.data, 0, v.avail);
      const size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - v.data) : v.avail;
      out.assign(reinterpret_cast<const char*>(v.data), n);
      return true;
    }
    case FT::qrtWideChar: {
      char16_t c;
      if (!Read(v, c)) return false;
      out = NarrowText(std::u16string_view(&c, 1));
      return true;
    }
    case FT::qrtWideString: {
      std::u16string w;
      // The bound i + 1 leaves an odd last byte unread, and a zero unit ends the text before the
      // field does.
      for (size_t i = 0; i + 1 < v.avail; i += 2) {
        const char16_t c = qrLoadLE<char16_t>(v.data + i);
        if (c == 0) break;
        w += c;
      }
      out = NarrowText(w);
      return true;
    }
    case FT::qrtGuid:
      if (v.avail < 16) return false;
      out = NarrowText(qrFieldToVariant(FT::qrtGuid, qrCP_ACP, 16, v.data, 0).AsWideString());
      return true;
    default: return false;
  }
}

// Lower case in the default code page; false when the text cannot be mapped.
bool LowerText(std::string& s) {
  // The mapping works on wide text, so the bytes go to UTF-16, are lowered there and come back.
  // The length in bytes may change on the way.
  try {
    std::u16string lower;
    if (!qrLCMapStringW(qrGetDefaultLCID(), LCMAP_LOWERCASE, qrStringToWideString(s, qrCP_ACP), lower)) return false;
    s = qrWideStringToString(lower, qrCP_ACP);
    return true;
  } catch (const EqrBaseException&) {
    return false;
  }
}

// The system's comparison of byte strings; false when it fails.
bool LocaleOrder(const std::string& a, const std::string& b, bool ignoreCase, int& order) {
  int r;
  try {
    r = qrCompareStringA(qrLOCALE_SYSTEM_DEFAULT, ignoreCase ? NORM_IGNORECASE : 0, a, b);
  } catch (const EqrBaseException&) {
    return false;
  }
  // Zero means failure here and not equality. The successful results lie around CSTR_EQUAL, which
  // is 2, so 1, 2 and 3 become -1, 0 and 1.
  if (r == 0) return false;
  order = r - CSTR_EQUAL;
  return true;
}

// Orders two texts. Both are first brought to bytes in the default code page, so wide, narrow and
// GUID operands can be mixed.
bool TextOrder(const Value& a, const Value& b, uint32_t op, bool caseInsensitive, uint16_t partial, int& order) {
  std::string x, y;
  if (!AsText(a, x) || !AsText(b, y)) return false;
  // The partial length counts bytes of the converted text and cuts both sides before any
  // comparison, LIKE included. With 3, "abcdef" equals "abcxyz"; 0 means the full length.
  if (partial > 0) {
    if (x.size() > partial) x.resize(partial);
    if (y.size() > partial) y.resize(partial);
  }
  if (op == canLIKE) {
    // Substring search only: the filter compiler leaves no wildcards.
    if (caseInsensitive && (!LowerText(x) || !LowerText(y))) return false;
    // The left text is searched for the right one. An empty right text is found at position 0 and
    // so matches everything; -1 only stands for "not found".
    order = x.find(y) != std::string::npos ? 0 : -1;
    return true;
  }
  if (caseInsensitive) return LocaleOrder(x, y, true, order);
  // Case-sensitive equality is exact on bytes. Lengths decide first, so "b" against "ab" gives -1;
  // that sign is no sort order, but canEQ and canNE test only for zero. The other operators use
  // the locale, so two different texts it ranks as equal satisfy canGE and canLE but not canEQ.
  if (op == canEQ || op == canNE) {
    order = x.size() != y.size() ? Sign(x.size(), y.size()) : Sign(std::memcmp(x.data(), y.data(), x.size()), 0);
    return true;
  }
  return LocaleOrder(x, y, false, order);
}

// Sets order to a negative, zero or positive number for two non-null values. False means they
// cannot be compared, and Comparison then returns False whatever the operator.
bool ValueOrder(const Value& a, const Value& b, uint32_t op, bool caseInsensitive, uint16_t partial, int& order) {
  switch (KindOf(a)) {
    case Kind::String: return TextOrder(a, b, op, caseInsensitive, partial, order);
    case Kind::Boolean: {
      bool x, y;
      if (!AsBoolean(a, x) || !AsBoolean(b, y)) return false;
      order = Sign(int{x}, int{y});
      return true;
    }
    case Kind::Integer: {
      int64_t x, y;
      if (KindOf(b) == Kind::Integer) {
        if (!AsInteger(a, x) || !AsInteger(b, y)) return false;
        order = Sign(x, y);
        return true;
      }
      // A fraction on the right: comparing as integers would truncate it.
      [[fallthrough]];
    }
    case Kind::Float: {
      long double x, y;
      if (!AsFloat(a, x) || !AsFloat(b, y)) return false;
      order = CompareFloats(x, y);
      return true;
    }
    case Kind::DateTime: {
      double x, y;
      if (!AsMsecs(a, x) || !AsMsecs(b, y)) return false;
      order = CompareFloats(x, y);
      return true;
    }
    case Kind::Bytes: {
      if (!a.data || !b.data) return false;
      // Only the length both sides share is compared: 01 02 and 01 02 03 come out equal.
      const size_t n = std::min({size_t{a.size}, size_t{b.size}, a.avail, b.avail});
      order = n == 0 ? 0 : Sign(std::memcmp(a.data, b.data, n), 0);
      return true;
    }
    case Kind::None: break;
  }
  return false;
}

// Holds the state of a single evaluation. The step count and the fault flag are never reset, so
// each record needs a new object; blob, source and record are borrowed and must outlive Run.
class Evaluator {
 public:
  Evaluator(const uint8_t* blob, size_t size, IqrFieldsSource& source, const uint8_t* record)
      : blob_(blob), size_(size), source_(source), record_(record) {}

  bool Run() {
    // The two start offsets below are taken from the header unchecked. That is enough because each
    // later read passes through Has with the real size.
    if (size_ < qrCanExprHeaderSize) return false;
    nodeStart_ = qrLoadLE<uint16_t>(blob_ + 6);
    literalStart_ = qrLoadLE<uint16_t>(blob_ + 8);
    const bool result = Node(0, nullptr, 0);
    return result && !fault_;
  }

 private:
  // A structural fault ends the evaluation: the whole expression is False.
  bool Fault() {
    fault_ = true;
    return false;
  }

  // Written as a subtraction after the first test so that neither side can wrap, as pos + count
  // could.
  bool Has(size_t pos, size_t count) const { return pos <= size_ && count <= size_ - pos; }

  bool Operand(size_t pos, uint16_t& out) {
    if (!Has(pos, 2)) return false;
    out = qrLoadLE<uint16_t>(blob_ + pos);
    return true;
  }

  // A zero-terminated literal: its text without the terminator.
  bool LiteralText(uint16_t offset, const uint8_t*& data, size_t& length) {
    // Summed as size_t: two 16-bit offsets can reach 131070, which would wrap in 16 bits.
    const size_t pos = literalStart_ + size_t{offset};
    if (!Has(pos, 1)) return false;
    const void* end = std::memchr(blob_ + pos, 0, size_ - pos);
    if (!end) return false;
    data = blob_ + pos;
    length = static_cast<size_t>(static_cast<const uint8_t*>(end) - data);
    return true;
  }

  // The result has two meanings. Without a Value it is the truth of the node; with one, a field or
  // constant answers whether it could be fetched. Logical and comparison nodes leave a given Value
  // blank and still return their truth.
  bool Node(uint16_t offset, Value* value, int depth) {
    if (value) *value = Value{};
    if (fault_) return false;
    // The root has depth 0, so 256 levels below it are accepted. Going over either limit is a
    // fault and not a plain False, which a NOT above would turn into True.
    if (depth > qrCanExprMaxDepth || ++steps_ > qrCanExprMaxSteps) return Fault();
    const size_t pos = nodeStart_ + size_t{offset};
    if (!Has(pos, 8)) return Fault();
    const uint32_t nodeClass = qrLoadLE<uint32_t>(blob_ + pos);
    const uint32_t op = qrLoadLE<uint32_t>(blob_ + pos + 4);
    const size_t operands = pos + 8;
    switch (nodeClass) {
      case canNodeUnary: {
        uint16_t a;
        if (!Operand(operands, a)) return Fault();
        Value v;
        // One call serves all unary operators: the blank tests need the fetched Value, while NOT
        // looks only at the result.
        if (Node(a, &v, depth + 1)) {
          if (op == canIsBlank) return v.isNull;
          if (op == canNotBlank) return !v.isNull;
          return false;
        }
        // An operand that is merely False, for instance a comparison of kinds that do not match,
        // makes NOT True. After a fault the answer stays False.
        return !fault_ && op == canNOT;
      }
      case canNodeBinary: {
        uint16_t l, r;
        if (!Operand(operands, l) || !Operand(operands + 2, r)) return Fault();
        // The right side is not visited when the left one decides, so a fault there goes unnoticed
        // and its nodes cost no steps.
        if (op == canAND) return Node(l, nullptr, depth + 1) && Node(r, nullptr, depth + 1);
        if (op == canOR) return Node(l, nullptr, depth + 1) || Node(r, nullptr, depth + 1);
        // The remaining binary operators compare with case and at full length; only a compare node
        // carries those options.
        return Comparison(op, false, 0, l, r, depth);
      }
      case canNodeCompare: {
        uint16_t caseFlag, partial, l, r;
        if (!Operand(operands, caseFlag) || !Operand(operands + 2, partial) || !Operand(operands + 4, l) ||
            !Operand(operands + 6, r))
          return Fault();
        return Comparison(op, caseFlag != 0, partial, l, r, depth);
      }
      case canNodeField: {
        uint16_t number, nameOffset;
        if (!Operand(operands, number) || !Operand(operands + 2, nameOffset)) return Fault();
        // A field used as a condition tests only that its number exists; its content and name are
        // not read.
        if (!value) return number != 0 && int32_t{number} <= source_.GetFieldCount();
        const uint8_t* name;
        size_t nameLength;
        if (!LiteralText(nameOffset, name, nameLength)) return Fault();
        TqrFieldType type;
        int32_t units = 0;
        bool isNull = true;
        const uint8_t* data = nullptr;
        // Field numbers count from 1 in the blob and from 0 in the source. A refusal is no fault:
        // the enclosing comparison is False, but the rest of the expression still counts.
        if (!source_.GetFieldInfo(int32_t{number} - 1,
                                  std::string_view(reinterpret_cast<const char*>(name), nameLength), record_, type,
                                  units, isNull, data))
          return false;
        value->type = static_cast<uint16_t>(type);
        value->size = static_cast<uint16_t>(std::clamp<int32_t>(units, 0, 0xFFFF));
        value->data = data;
        value->avail = data ? FieldBytes(type, units) : 0;
        // A field without data counts as null, so Comparison settles it before any conversion
        // looks at the pointer.
        value->isNull = isNull || !data;
        value->isConst = false;
        return true;
      }
      case canNodeConst: {
        uint16_t type, size, literal;
        if (!Operand(operands, type) || !Operand(operands + 2, size) || !Operand(operands + 4, literal))
          return Fault();
        const size_t at = literalStart_ + size_t{literal};
        // The stated size must fit in the blob for strings too, although their length is then
        // taken from the terminator: "abc" stored with size 4 gets avail 3.
        if (!Has(at, size)) return Fault();
        size_t avail = size;
        if (type == canConstString) {
          const uint8_t* text;
          if (!LiteralText(literal, text, avail)) return Fault();
        }
        if (value) {
          value->type = type;
          value->size = size;
          value->data = blob_ + at;
          value->avail = avail;
          value->isNull = false;
          value->isConst = true;
        }
        return true;
      }
      case canNodeContinue: {
        uint16_t v;
        if (!Operand(operands, v)) return Fault();
        return v != 0;
      }
      // Not a fault: only this node is False, and a NOT above it gives True.
      default:
        return false;
    }
  }

  // Fetches both operands, orders them and lets the operator judge the sign. If either cannot be
  // fetched the answer is False, even for canNE.
  bool Comparison(uint32_t op, bool caseInsensitive, uint16_t partial, uint16_t left, uint16_t right, int depth) {
    Value a, b;
    if (!Node(left, &a, depth + 1) || !Node(right, &b, depth + 1)) return false;
    int order;
    // Null equals null and sorts before every value: null < 5 and null <> 5 are True, null = 5 and
    // null LIKE any non-null text are False.
    if (a.isNull || b.isNull)
      order = a.isNull == b.isNull ? 0 : (a.isNull ? -1 : 1);
    else if (!ValueOrder(a, b, op, caseInsensitive, partial, order))
      return false;
    switch (op) {
      case canEQ: case canLIKE: return order == 0;
      case canNE: return order != 0;
      case canGT: return order > 0;
      case canLT: return order < 0;
      case canGE: return order >= 0;
      case canLE: return order <= 0;
      default: return false;
    }
  }

  const uint8_t* blob_;
  size_t size_;
  IqrFieldsSource& source_;
  const uint8_t* record_;
  size_t nodeStart_ = 0;
  size_t literalStart_ = 0;
  // Counts visits, not distinct nodes: a sub-tree reached from two parents is counted twice.
  int steps_ = 0;
  // Once set it stays set, and Node returns at once from then on.
  bool fault_ = false;
};

}  // namespace

bool qrCanExprEvaluate(const uint8_t* blob, size_t size, IqrFieldsSource& source, const uint8_t* record) {
  // Tested before the pointer, so a null blob of size 0 accepts the record while a null blob with
  // a size rejects it.
  if (size == 0) return true;
  if (!blob) return false;
  return Evaluator(blob, size, source, record).Run();
}

// ---- builder -------------------------------------------------------------------

TqrCanExprBuilder::Node TqrCanExprBuilder::Add(Item item) {
  // Get throws on an unknown handle before anything is stored. Children are thus always older than
  // their parent, and child links cannot form a cycle.
  for (Node child : item.children) Get(child);
  items_.push_back(std::move(item));
  return static_cast<Node>(items_.size() - 1);
}

const TqrCanExprBuilder::Item& TqrCanExprBuilder::Get(Node n) const {
  if (n >= items_.size()) throw EInvalidOperation(Format("Unknown expression node %d", {n}));
  return items_[n];
}

uint32_t TqrCanExprBuilder::AddLiteral(const void* data, size_t size) {
  const size_t at = literals_.size();
  // Keeps every returned offset within 16 bits, which the casts in Field and Constant rely on.
  if (at + size > 0xFFFF) throw ERangeError("Filter expression too large");
  const auto* p = static_cast<const uint8_t*>(data);
  literals_.insert(literals_.end(), p, p + size);
  return static_cast<uint32_t>(at);
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Unary(uint32_t op, Node operand) {
  // The zero is a placeholder: Build writes the child's byte offset into the slot named in the
  // last list.
  return Add(Item{canNodeUnary, op, {0}, {operand}, {0}});
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Binary(uint32_t op, Node left, Node right) {
  return Add(Item{canNodeBinary, op, {0, 0}, {left, right}, {0, 1}});
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Compare(uint32_t op, bool caseInsensitive, uint16_t partialLength,
                                                   Node left, Node right) {
  // The flag and the partial length occupy operands 0 and 1, so the child offsets go to slots 2
  // and 3.
  return Add(Item{canNodeCompare, op, {uint16_t(caseInsensitive ? 1 : 0), partialLength, 0, 0}, {left, right}, {2, 3}});
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Field(uint16_t fieldNumber, std::string_view name) {
  std::string text(name);
  // The copy guarantees a terminator, and the extra 1 stores it; LiteralText faults on a name
  // without one.
  const uint32_t at = AddLiteral(text.c_str(), text.size() + 1);
  return Add(Item{canNodeField, 0, {fieldNumber, static_cast<uint16_t>(at)}, {}, {}});
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Constant(uint16_t type, const void* data, uint16_t size) {
  const uint32_t at = AddLiteral(data, size);
  return Add(Item{canNodeConst, 0, {type, size, static_cast<uint16_t>(at)}, {}, {}});
}

TqrCanExprBuilder::Node TqrCanExprBuilder::String(std::string_view text) {
  std::string s(text);
  // Must come before the cast below: 65535 characters plus the terminator make 65536, which would
  // become size 0.
  if (s.size() + 1 > 0xFFFF) throw ERangeError("Filter expression too large");
  return Constant(canConstString, s.c_str(), static_cast<uint16_t>(s.size() + 1));
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Boolean(bool value) {
  const uint16_t w = value ? 1 : 0;
  return Constant(canConstBoolean, &w, 2);
}
// The numeric constants copy the value's bytes as they lie in memory. The evaluator reads
// little-endian, so this needs a little-endian host.
TqrCanExprBuilder::Node TqrCanExprBuilder::Int16(int16_t value) { return Constant(canConstInt16, &value, 2); }
TqrCanExprBuilder::Node TqrCanExprBuilder::Int32(int32_t value) { return Constant(canConstInt32, &value, 4); }
TqrCanExprBuilder::Node TqrCanExprBuilder::Int64(int64_t value) { return Constant(canConstInt64, &value, 8); }
TqrCanExprBuilder::Node TqrCanExprBuilder::Word16(uint16_t value) { return Constant(canConstWord16, &value, 2); }
TqrCanExprBuilder::Node TqrCanExprBuilder::Word32(uint32_t value) { return Constant(canConstWord32, &value, 4); }
TqrCanExprBuilder::Node TqrCanExprBuilder::Double(double value) { return Constant(canConstDouble, &value, 8); }
// Widens a double to the 10-byte form, so the constant has no more precision than the double had.
TqrCanExprBuilder::Node TqrCanExprBuilder::Extended(double value) {
  uint8_t b[qrExtendedSize];
  qrDoubleToExtended(value, b);
  return Constant(canConstExtended, b, qrExtendedSize);
}
TqrCanExprBuilder::Node TqrCanExprBuilder::Date(int32_t dayNumber) { return Constant(canConstDate, &dayNumber, 4); }
TqrCanExprBuilder::Node TqrCanExprBuilder::Time(int32_t milliseconds) { return Constant(canConstTime, &milliseconds, 4); }
TqrCanExprBuilder::Node TqrCanExprBuilder::TimeStamp(double milliseconds) {
  return Constant(canConstTimeStamp, &milliseconds, 8);
}

TqrCanExprBuilder::Node TqrCanExprBuilder::Continue(uint16_t value) {
  return Add(Item{canNodeContinue, 0, {value}, {}, {}});
}

// No children are recorded, so Build writes the operands unchanged. References to nodes must
// already be byte offsets, and a node named only here is not laid out.
TqrCanExprBuilder::Node TqrCanExprBuilder::Raw(uint32_t nodeClass, uint32_t op, std::vector<uint16_t> operands) {
  return Add(Item{nodeClass, op, std::move(operands), {}, {}});
}

std::vector<uint8_t> TqrCanExprBuilder::Build(Node root) const {
  // Rejects a foreign handle before it is used as an index into seen.
  Get(root);
  // Pre-order from the root, each node once: the root lands at offset 0.
  std::vector<Node> order;
  std::vector<bool> seen(items_.size(), false);
  // An explicit stack instead of recursion, so a deep tree does not use up the call stack.
  std::vector<Node> stack{root};
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    // A shared child is pushed once for each parent that names it; the first visit fixes its
    // place.
    if (seen[n]) continue;
    seen[n] = true;
    order.push_back(n);
    const Item& item = items_[n];
    // Pushed last to first so that the left child is popped, and laid out, first.
    for (size_t i = item.children.size(); i-- > 0;) stack.push_back(item.children[i]);
  }
  std::vector<size_t> offset(items_.size(), 0);
  size_t nodeBytes = 0;
  // All offsets must be known before a node is written, since parents come before their children.
  // For an AND of two field-with-constant compares: AND at 0 (12 bytes), left compare at 12 (16),
  // its field at 28 (12), its constant at 40 (14), right compare at 54.
  for (Node n : order) {
    offset[n] = nodeBytes;
    nodeBytes += 8 + 2 * items_[n].operands.size();
  }
  // Every literal counts, also those of nodes the root does not reach, because literal offsets
  // were fixed when they were added.
  const size_t total = qrCanExprHeaderSize + nodeBytes + literals_.size();
  // With the total inside 16 bits, every offset and header number written below fits as well.
  if (total > 0xFFFF) throw ERangeError("Filter expression too large");
  std::vector<uint8_t> blob;
  blob.reserve(total);
  auto put16 = [&](size_t v) {
    blob.push_back(static_cast<uint8_t>(v & 0xFF));
    blob.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(2);  // format version
  put16(total);
  put16(order.size());
  put16(qrCanExprHeaderSize);
  put16(qrCanExprHeaderSize + nodeBytes);
  for (Node n : order) {
    const Item& item = items_[n];
    // Filled in on a copy, so the stored items keep their placeholders and Build can run again
    // with another root.
    std::vector<uint16_t> operands = item.operands;
    for (size_t i = 0; i < item.children.size(); ++i)
      operands[static_cast<size_t>(item.childSlots[i])] = static_cast<uint16_t>(offset[item.children[i]]);
    put32(item.nodeClass);
    put32(item.op);
    for (uint16_t o : operands) put16(o);
  }
  // Literals follow the last node directly, at the literal start given in the header.
  blob.insert(blob.end(), literals_.begin(), literals_.end());
  return blob;
}

}  // namespace qr
