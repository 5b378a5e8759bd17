/*
 * Carries an SQL condition as text and has an installed statement class evaluate it for a record.
 * The engine's Create takes the text from the descriptor, makes a statement from the class in
 * gStatementClass and gives it the fields source, so that class must be set before an engine is
 * made. MatchRecord then goes through Match to Evaluate, for which ResolveName and GetValue are
 * the way to the columns. Load and Save move the text through a stream.
 */
#include "dictionary/qrsdFilterEngineSQL.h"
#include "dictionary/rule_cursor.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include <vector>

namespace qr {

namespace {

TqrStatementClassSlot gStatementClass;

constexpr uint8_t kBodyVersion = 2;

[[noreturn]] void BadBody() { throw EqrSqlFilterDescriptorException(qrErrStreamVersion); }

// Reads exactly count bytes that the stream really holds; a count beyond its
// end is refused before anything is allocated.
std::vector<uint8_t> ReadExactly(TStream& stream, int64_t count) {
  // The count is compared with the bytes left instead of being added to the position, where a huge
  // count could overflow the sum.
  if (count < 0 || count > stream.GetSize() - stream.GetPosition()) BadBody();
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  // For a count of zero the vector's data pointer may be null, so Read is not called.
  if (count > 0 && stream.Read(bytes.data(), static_cast<int32_t>(count)) != count) BadBody();
  return bytes;
}

}  // namespace

// ---- descriptor --------------------------------------------------------------------

void TqrSqlFilterDescriptor::Load(TStream& stream) {
  // One byte of version and four of length; a stream shorter than that fails before either is
  // looked at.
  const std::vector<uint8_t> head = ReadExactly(stream, 5);
  const uint8_t version = head[0];
  if (version != 1 && version != 2) BadBody();
  const int32_t n = static_cast<int32_t>(qrGetLE32(head.data() + 1));
  if (n < 0) BadBody();
  TqrWideString text;
  if (version == 1) {
    const std::vector<uint8_t> bytes = ReadExactly(stream, n);
    text = qrBytesToWideString(bytes.data(), static_cast<ptrdiff_t>(bytes.size()), qrCP_ACP);
  } else {
    // Widened before doubling: n = 0x40000000 gives 0x80000000 bytes, which a 32-bit signed
    // product could not hold.
    const std::vector<uint8_t> units = ReadExactly(stream, int64_t{n} * 2);
    text.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(qrGetLE16(units.data() + 2 * i));
  }
  // Reached only when the whole body has been read, so a Load that fails leaves the former
  // condition in place.
  Create(text);
}

int32_t TqrSqlFilterDescriptor::Save(TStream& stream) const {
  const TqrWideString& text = GetCondition();
  // The length travels as a signed 32-bit count of UTF-16 units.
  if (text.size() > 0x3FFFFFFF) return qrErrInvalidParameter;
  // The length was checked before anything is written, so a refused text leaves no stray class
  // name in the stream.
  SaveClassName(stream);
  // The text A=1 has three units and takes 5 + 3 * 2 = 11 bytes: the version at 0, the length 3 at
  // 1, and the units at 5, 7 and 9.
  std::vector<uint8_t> body(5 + text.size() * 2);
  body[0] = kBodyVersion;
  qrPutLE32(body.data() + 1, static_cast<uint32_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) qrPutLE16(body.data() + 5 + 2 * i, static_cast<uint16_t>(text[i]));
  stream.WriteBuffer(body.data(), static_cast<int32_t>(body.size()));
  return 0;
}

// ---- statement ---------------------------------------------------------------------

void TqrBaseSqlFilterStatement::Create(IqrFieldsSource* source, const TqrWideString&) { source_ = source; }

int32_t TqrBaseSqlFilterStatement::ResolveName(std::string_view name, TqrFieldType& type, int32_t& units,
                                               int32_t& decimals, TqrLocaleDescriptor*& locale) {
  QR_CHECK(source_ != nullptr, "qrsdFilterEngineSQL");
  const int32_t n = source_->GetFieldIndex(name);
  // On this path the output parameters are left untouched.
  if (n < 0) return n;
  IqrFieldTypeSource* field = source_->GetFieldTypeSource(n);
  if (!field) return -1;
  type = field->GetFieldType();
  units = field->GetUnits();
  decimals = field->GetDecimals();
  locale = field->GetLocaleDescriptor();
  // The outputs are already filled when a BLOB column is refused, so a caller must test the result
  // before using them.
  if (qrIsBlobFieldType(type) && source_->GetSourceFlag() == 0) return -1;
  return n;
}

void TqrBaseSqlFilterStatement::GetValue(int32_t fieldNo, Variant& value) {
  // record_ is set only while Match runs; a call at another time has no record to read from.
  if (!record_ || !source_) {
    value = Variant::Null();
    return;
  }
  source_->GetFieldAsVariant(record_, fieldNo, value);
}

bool TqrBaseSqlFilterStatement::Match(const uint8_t* record) {
  // The destructor clears record_ on a normal return and on an exception alike, so no pointer to
  // the caller's buffer is kept after the match. The result is computed before the guard runs, so
  // Evaluate still sees the record.
  struct Forget {
    const uint8_t*& r;
    ~Forget() { r = nullptr; }
  } forget{record_};
  record_ = record;
  return qrEvaluateOrFalse([this] { return Evaluate(); });
}

const ClassInfo* TqrBaseSqlFilterStatement::GetStatementClass() { return gStatementClass.Get(); }

void TqrBaseSqlFilterStatement::SetStatementClass(const ClassInfo* cls) { gStatementClass.Set(cls, StaticClass()); }

// ---- engine ------------------------------------------------------------------------

void TqrBaseSqlFilterEngine::Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) {
  TqrBaseFilterEngine::Create(descriptor, source);
  // Without a descriptor the condition stays empty, and a statement is still made from it.
  if (descriptor) {
    QR_CHECK(descriptor->Is<TqrBaseSqlFilterDescriptor>(), "qrsdFilterEngineSQL");
    condition_ = static_cast<const TqrBaseSqlFilterDescriptor*>(descriptor)->GetCondition();
  }
  const ClassInfo* cls = TqrBaseSqlFilterStatement::GetStatementClass();
  if (!cls) throw EqrSqlFilterEngineException(qrErrNotSupported);
  qrOwned<TqrBaseSqlFilterStatement> statement(static_cast<TqrBaseSqlFilterStatement*>(cls->factory()));
  // The statement parses the text here and may raise; it is then freed and statement_ keeps its
  // former value.
  statement->Create(source, condition_);
  statement_ = std::move(statement);
}

TqrBaseFilterDescriptor* TqrBaseSqlFilterEngine::GetDescriptor() const {
  // The class name chosen here decides what Clone makes: TqrSqlFilterDescriptor leads to
  // TqrSqlFilterEngine.
  qrOwned<TqrSqlFilterDescriptor> d(create<TqrSqlFilterDescriptor>());
  d->Create(condition_);
  return d.release();
}

bool TqrBaseSqlFilterEngine::MatchRecord(const uint8_t* record) {
  if (!GetActive() || !record) return true;
  // An active engine that never went through Create has no statement; raising keeps a record from
  // passing unevaluated.
  if (!statement_) throw EqrSqlFilterEngineException(qrErrNotSupported);
  return statement_->Match(record);
}

void TqrBaseSqlFilterEngine::BeforeDestruction() {
  statement_.reset();
  TqrBaseFilterEngine::BeforeDestruction();
}

}  // namespace qr
