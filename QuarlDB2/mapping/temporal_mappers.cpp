// Date, time, date-time and GUID converters.
#include "mapping/temporal_mappers.h"
#include "dictionary/field_descriptors.h"
#include "foundation/datetime.h"
#include "foundation/little_endian.h"
#include "foundation/value_conversion.h"
#include <cmath>

namespace qr {

namespace {

using namespace mapper_routines;
using FT = TqrFieldType;
constexpr int32_t kTemporalLoss = qrErrInvalidFieldTransformation;
// 32 hexadecimal digits, 4 hyphens and 2 braces make 38.
constexpr int32_t kGuidTextLength = 38;
// Day 1 at midnight, 86400000; whatever lies below it belongs to day 0 or earlier and is refused.
constexpr int64_t kFirstValidMSecs = qrMSecsPerDay;
// Exclusive bound, midnight after the last valid day: 3652060 x 86400000 = 315537984000000. The
// widening to 64 bits must come before the multiplication, which would overflow an int.
constexpr int64_t kEndValidMSecs = (int64_t{qrMaxTimeStampDate} + 1) * qrMSecsPerDay;

bool ValidDay(int32_t day) { return day >= 1 && day <= qrMaxTimeStampDate; }
bool ValidTime(int32_t ms) { return ms >= 0 && ms < qrMSecsPerDay; }

// Day number and milliseconds of a stored date-time, by integer arithmetic;
// false when it is outside the valid range or not a number.
bool SplitDateTime(double x, int32_t& day, int32_t& ms) {
  // Written as a negated "inside the range" test because a NaN fails both comparisons and so lands
  // here. Turned round into two "outside" tests it would let a NaN through to the integer cast
  // below, which is undefined for it.
  if (!(x >= static_cast<double>(kFirstValidMSecs) && x < static_cast<double>(kEndValidMSecs))) return false;
  // The cast drops any fraction of a millisecond. Example: 59926525200000 splits into day 693594
  // and 3600000 ms, 01:00 on 1899-12-30.
  const int64_t whole = static_cast<int64_t>(x);
  day = static_cast<int32_t>(whole / qrMSecsPerDay);
  ms = static_cast<int32_t>(whole % qrMSecsPerDay);
  return true;
}

// A stored value outside the valid range: null in best fit, else refused.
template <bool Fit>
int32_t Invalid() {
  return Fit ? 1 : kTemporalLoss;
}

// Subtracting the zero point turns the stored day number into the day count the formatter takes:
// day 693594 becomes 0.0. The caller must have checked the day.
std::u16string DateText(const TqrTextTargetMapper& self, int32_t day) {
  return self.Widen(
      FormatDateTime(self.Settings.ShortDateFormat, static_cast<double>(day - qrDateDelta), self.Settings));
}

// The formatter takes a time as a fraction of a day: 21600000 ms becomes 0.25, 06:00. Without the
// cast to double the division would be between integers and give 0 for each valid time.
std::u16string TimeText(const TqrTextTargetMapper& self, int32_t ms) {
  return self.Widen(
      FormatDateTime(self.Settings.LongTimeFormat, static_cast<double>(ms) / qrMSecsPerDay, self.Settings));
}

// ---- Time source -------------------------------------------------------------------

// Best fit only: the date is the zero point.
int32_t TimeToDate(const void*, const uint8_t* source, uint8_t* target) {
  // The time itself is not kept, but a corrupt one still makes the target null instead of a
  // plausible zero-point date.
  if (!ValidTime(qrLoadLE<int32_t>(source))) return 1;
  qrStoreLE<int32_t>(target, qrDateDelta);
  return 0;
}

int32_t TimeToDateTime(const void*, const uint8_t* source, uint8_t* target) {
  const int32_t ms = qrLoadLE<int32_t>(source);
  if (!ValidTime(ms)) return 1;
  // Summed in 64 bits and converted to double last, so the result is exact: 3600000 ms gives
  // 59926525200000, which SplitDateTime takes apart again.
  qrStoreLE<double>(target, static_cast<double>(int64_t{qrDateDelta} * qrMSecsPerDay + ms));
  return 0;
}

// Fit is a template parameter, so the loss rule is settled when the routine is picked. It governs
// both an invalid stored time and, through StoreText, the storing of the text.
template <bool Fit>
int32_t TimeToText(const void* context, const uint8_t* source, uint8_t* target) {
  const int32_t ms = qrLoadLE<int32_t>(source);
  if (!ValidTime(ms)) return Invalid<Fit>();
  const TqrTextTargetMapper& self = Self(context);
  return self.StoreText(TimeText(self, ms), Fit, target);
}

// ---- Date source -------------------------------------------------------------------

template <bool Fit>
int32_t DateToDateTime(const void*, const uint8_t* source, uint8_t* target) {
  const int32_t day = qrLoadLE<int32_t>(source);
  if (!ValidDay(day)) return Invalid<Fit>();
  // Day 1 gives 86400000, the lowest value SplitDateTime accepts, so a converted valid date can be
  // converted back.
  qrStoreLE<double>(target, static_cast<double>(int64_t{day} * qrMSecsPerDay));
  return 0;
}

// Best fit only: the time of a date is midnight.
int32_t DateToTime(const void*, const uint8_t* source, uint8_t* target) {
  if (!ValidDay(qrLoadLE<int32_t>(source))) return 1;
  qrStoreLE<int32_t>(target, 0);
  return 0;
}

template <bool Fit>
int32_t DateToText(const void* context, const uint8_t* source, uint8_t* target) {
  const int32_t day = qrLoadLE<int32_t>(source);
  if (!ValidDay(day)) return Invalid<Fit>();
  const TqrTextTargetMapper& self = Self(context);
  return self.StoreText(DateText(self, day), Fit, target);
}

// ---- DateTime source ---------------------------------------------------------------

template <bool Fit>
int32_t DateTimeToDate(const void*, const uint8_t* source, uint8_t* target) {
  const double x = qrLoadLE<double>(source);
  int32_t day, ms;
  if (!SplitDateTime(x, day, ms)) return Invalid<Fit>();
  // The second test finds what the split has already dropped: 86400000.5 splits into day 1 and 0
  // ms, yet is not a pure date and is refused.
  if (!Fit && (ms != 0 || x != std::trunc(x))) return kTemporalLoss;
  qrStoreLE<int32_t>(target, day);
  return 0;
}

template <bool Fit>
int32_t DateTimeToTime(const void*, const uint8_t* source, uint8_t* target) {
  int32_t day, ms;
  // The range test comes first so that best fit answers an invalid value with null; when checking,
  // both this exit and the next give the same refusal.
  if (!SplitDateTime(qrLoadLE<double>(source), day, ms)) return Invalid<Fit>();
  // Checking keeps only a value without a date; day 1 is the first valid
  // day, so every valid value holds one.
  if (!Fit) return kTemporalLoss;
  qrStoreLE<int32_t>(target, ms);
  return 0;
}

template <bool Fit>
int32_t DateTimeToText(const void* context, const uint8_t* source, uint8_t* target) {
  int32_t day, ms;
  if (!SplitDateTime(qrLoadLE<double>(source), day, ms)) return Invalid<Fit>();
  const TqrTextTargetMapper& self = Self(context);
  // The date always stands; the time joins it from 1000 ms on. With 999 ms the whole seconds are 0
  // and the text is the short date alone.
  std::u16string text = DateText(self, day);
  // Milliseconds alone are no time of day.
  if (ms / 1000 != 0) text += u' ' + TimeText(self, ms);
  return self.StoreText(text, Fit, target);
}

// ---- GUID source -------------------------------------------------------------------

int32_t GuidToText(const void* context, const uint8_t* source, uint8_t* target) {
  // The GUID text is plain ASCII, so widening it character by character is exact. GuidChoice picks
  // this routine only for targets of at least 38 characters, so best fit can be passed as a
  // constant without cutting anything.
  const TqrTextTargetMapper& self = Self(context);
  const std::string text = qrGuidToText(source);
  return self.StoreText(std::u16string(text.begin(), text.end()), true, target);
}

// ---- resolving ---------------------------------------------------------------------


Choice TimeChoice(TqrFieldDescriptor& target, bool fit) {
  // A null routine means that the pair has no conversion under this loss rule. The flag true goes
  // with the text routines, the ones that read their mapper through the context.
  switch (target.FieldType()) {
    case FT::qrtTime:
      return {&CopyBytes<4>};
    case FT::qrtDate:
      return {fit ? &TimeToDate : nullptr};
    case FT::qrtDateTime:
      return {fit ? &TimeToDateTime : nullptr};
    case FT::qrtByteArray:
      // The limit is 8 bytes for all three temporal sources, although a time copies only 4.
      return {target.fdUnits >= 8 ? &CopyBytes<4> : nullptr};
    default:
      if (qrIsStringFieldType(target.FieldType())) return {QR_PICK_ROUTINE(fit, TimeToText, ), true};
      return {};
  }
}

Choice DateChoice(TqrFieldDescriptor& target, bool fit) {
  switch (target.FieldType()) {
    case FT::qrtDate:
      return {&CopyBytes<4>};
    case FT::qrtDateTime:
      return {QR_PICK_ROUTINE(fit, DateToDateTime, )};
    case FT::qrtTime:
      return {fit ? &DateToTime : nullptr};
    case FT::qrtByteArray:
      return {target.fdUnits >= 8 ? &CopyBytes<4> : nullptr};
    default:
      if (qrIsStringFieldType(target.FieldType())) return {QR_PICK_ROUTINE(fit, DateToText, ), true};
      return {};
  }
}

Choice DateTimeChoice(TqrFieldDescriptor& target, bool fit) {
  switch (target.FieldType()) {
    case FT::qrtDateTime:
      return {&CopyBytes<8>};
    case FT::qrtDate:
      return {QR_PICK_ROUTINE(fit, DateTimeToDate, )};
    case FT::qrtTime:
      // Unlike a time going to a date, this pair also has a routine when checking: it resolves,
      // and the refusal comes record by record.
      return {QR_PICK_ROUTINE(fit, DateTimeToTime, )};
    case FT::qrtByteArray:
      return {target.fdUnits >= 8 ? &CopyBytes<8> : nullptr};
    default:
      if (qrIsStringFieldType(target.FieldType())) return {QR_PICK_ROUTINE(fit, DateTimeToText, ), true};
      return {};
  }
}

// The loss rule is ignored because no GUID pair can lose anything: targets too small for the 16
// bytes or the 38 characters get no routine at all.
Choice GuidChoice(TqrFieldDescriptor& target, bool) {
  switch (target.FieldType()) {
    case FT::qrtGuid:
      return {&CopyBytes<16>};
    case FT::qrtByteArray:
      return {target.fdUnits >= 16 ? &CopyBytes<16> : nullptr};
    default:
      if (qrIsStringFieldType(target.FieldType()) && target.fdUnits >= kGuidTextLength) return {&GuidToText, true};
      return {};
  }
}

}  // namespace

// The method is cleared before the type test, so a refused pair never leaves the routine of an
// earlier resolve behind.
#define QR_RESOLVE_TEMPORAL(Cls, Type, ChoiceOf)                                                                   \
  TqrBaseFieldMapper* Cls::ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor*,                     \
                                          TqrFieldDescriptor& targetField, TqrAbstractCursor*,                     \
                                          const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) { \
    method.Clear();                                                                                                \
    if (sourceField.FieldType() != Type) return nullptr;                                                           \
    return Install<Cls>(ChoiceOf(targetField, BestFit(descriptor)), targetField, method);                          \
  }

QR_RESOLVE_TEMPORAL(TqrTimeMapper, FT::qrtTime, TimeChoice)
QR_RESOLVE_TEMPORAL(TqrDateMapper, FT::qrtDate, DateChoice)
QR_RESOLVE_TEMPORAL(TqrDateTimeMapper, FT::qrtDateTime, DateTimeChoice)
QR_RESOLVE_TEMPORAL(TqrGuidMapper, FT::qrtGuid, GuidChoice)

#undef QR_RESOLVE_TEMPORAL

void qrRegisterTemporalMappers() {
  // A registered cell is only an offer; the Choice functions may still decline it. Date to Time,
  // for instance, is registered here but has no routine when checking.
  for (FT target : {FT::qrtDate, FT::qrtTime, FT::qrtDateTime, FT::qrtByteArray, FT::qrtShortString, FT::qrtNullString,
                    FT::qrtWideString}) {
    qrRegisterFieldMapper<TqrDateMapper>(FT::qrtDate, target);
    qrRegisterFieldMapper<TqrTimeMapper>(FT::qrtTime, target);
    qrRegisterFieldMapper<TqrDateTimeMapper>(FT::qrtDateTime, target);
  }
  // GUIDs have no cells towards the temporal types, hence the separate list.
  for (FT target : {FT::qrtGuid, FT::qrtByteArray, FT::qrtShortString, FT::qrtNullString, FT::qrtWideString})
    qrRegisterFieldMapper<TqrGuidMapper>(FT::qrtGuid, target);
}

}  // namespace qr
