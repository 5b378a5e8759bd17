// The column calculator over SqlRowEvaluator with record hooks.
#include "sql/eval/column_calculator.h"
#include "contract/cursor_contract.h"
#include "contract/sql_server_host.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdValidationEngine.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include <cstring>
#include <limits>
#include <vector>

namespace qr {

namespace {

// Computes one SQL expression over raw record buffers by giving the evaluator two static hooks:
// one resolves a column name to its field number and type, the other fetches that field's value.
// The constructor binds both with the object itself as context, and Evaluate only swaps the record
// pointer before asking for the value. Plain fields are decoded straight from the record; a large
// object's field holds just a blob number, which ReadBlob follows through the cursor. Since
// record_ is shared by the hooks, one object cannot serve two evaluations at the same time.
bool IsCalculatorBlob(TqrFieldType type) {
  return type == TqrFieldType::qrtBlob || type == TqrFieldType::qrtBlobMemo || type == TqrFieldType::qrtBlobGraphic ||
         type == TqrFieldType::qrtBlobWideMemo;
}

// The defaults of the SQL engine's own database proxies.
constexpr uint32_t kCalculatorLocale = 2048;
constexpr int32_t kCalculatorDictionaryMode = 0;

}  // namespace

TqrSqlColumnCalculator::TqrSqlColumnCalculator(TqrFieldsDescriptor* fields, std::u16string_view expression,
                                               TqrAbstractCursor* cursor)
    : fields_(fields), cursor_(cursor) {
  // Kept for SqlText() alone: the evaluator below receives the bare expression, not this text.
  sqlText_ = u"SELECT * FROM x WHERE " + std::u16string(expression) + u";";
  // The field list is empty because columns are resolved through the hooks, which is also why
  // Evaluate passes no values.
  evaluator_ = std::make_unique<SqlRowEvaluator>(expression, std::vector<SqlRowField>{});
  evaluator_->UseRecordHooks(&DescribeColumn, &GetColumnValue, this);
  // Functions, routines and sub-queries of the expression reach the
  // cursor's database.
  if (cursor_ && cursor_->GetDatabase() && qrSqlHostOf(cursor_->GetDatabase()))
    evaluator_->SetDatabase(
        TqrSqlDatabaseProxyExtender::GetProxy(cursor_->GetDatabase(), kCalculatorLocale, kCalculatorDictionaryMode));
}

// Defined here because the header only forward-declares SqlRowEvaluator, and unique_ptr needs the
// complete type to delete it.
TqrSqlColumnCalculator::~TqrSqlColumnCalculator() = default;

void TqrSqlColumnCalculator::Evaluate(const uint8_t* record, Variant& value) {
  // Must be set before GetValue, whose column hook reads it. It is not cleared afterwards, so it
  // keeps pointing at the caller's buffer until the next call.
  record_ = record;
  evaluator_->GetValue({}, value);
}

int32_t TqrSqlColumnCalculator::DescribeColumn(void* self, std::string_view name, TqrFieldType& type,
                                               uint32_t& locale, int32_t& decimals, int32_t& units) {
  auto* me = static_cast<TqrSqlColumnCalculator*>(self);
  const int32_t number = me->fields_->FieldIndex(name);
  if (number < 0) return number;
  TqrFieldDescriptor* field = me->fields_->GetField(number);
  if (IsCalculatorBlob(field->FieldType()) && !me->cursor_) return -1;
  type = field->FieldType();
  TqrLocaleDescriptor* descriptor = field->GetLocaleDescriptor();
  locale = descriptor ? descriptor->GetLocale() : 0;
  decimals = field->GetDecimals();
  units = field->GetUnits();
  return number;
}

void TqrSqlColumnCalculator::GetColumnValue(void* self, int32_t number, Variant& value) {
  auto* me = static_cast<TqrSqlColumnCalculator*>(self);
  value = Variant::Null();
  // The order matters: the record and the number are checked before IsFieldNull uses both.
  if (!me->record_ || number < 0 || number >= me->fields_->Count() || me->fields_->IsFieldNull(number, me->record_))
    return;
  TqrFieldDescriptor* field = me->fields_->GetField(number);
  if (!IsCalculatorBlob(field->FieldType())) {
    me->fields_->GetFieldAsVariant(me->record_, number, value);
    return;
  }
  uint64_t blobNumber = 0;
  // Copied bytewise because the field's place in the record need not be aligned for a uint64_t.
  std::memcpy(&blobNumber, me->fields_->GetFieldPointer(number, me->record_), sizeof blobNumber);
  me->ReadBlob(number, blobNumber, value);
}

void TqrSqlColumnCalculator::ReadBlob(int32_t number, uint64_t blobNumber, Variant& value) {
  value = Variant::Null();
  if (!cursor_) return;
  int64_t length = 0;
  int32_t r = cursor_->BlobGetLength(number, blobNumber, length, false);
  // A failed read raises instead of leaving Null, which would look like an empty large object.
  if (r != 0) throw EqrBaseSqlCheckStatementException(r);
  if (length <= 0) return;
  // BlobRead is given the length as int32_t, so 2147483648 bytes would not survive the cast below.
  if (length > std::numeric_limits<int32_t>::max()) throw EqrBaseSqlCheckStatementException(qrErrInvalidParameter);
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  r = cursor_->BlobRead(number, blobNumber, 0, int32_t(length), stream.get(), false);
  if (r != 0) throw EqrBaseSqlCheckStatementException(r);
  const auto* bytes = static_cast<const uint8_t*>(stream->Memory());
  const size_t size = size_t(stream->GetSize());
  TqrFieldDescriptor* field = fields_->GetField(number);
  switch (field->FieldType()) {
    case TqrFieldType::qrtBlobWideMemo: {
      // Counts whole UTF-16 units, so an odd last byte is dropped: 7 bytes give 3 units, and 6
      // bytes are copied.
      std::u16string text(size / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
      value = Variant(text);
      return;
    }
    case TqrFieldType::qrtBlobMemo: {
      TqrLocaleDescriptor* locale = field->GetLocaleDescriptor();
      const uint32_t codePage = locale ? locale->GetAnsiCodePage() : qrCP_ACP;
      value = Variant(qrStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), size), codePage));
      return;
    }
    // Reached by qrtBlob and qrtBlobGraphic, as GetColumnValue sends only the four large-object
    // types here.
    default: value = Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size)); return;
  }
}

}  // namespace qr
