// Texts of the floating-point, currency, date, time and GUID converters.
#include "mapping/mapper_texts.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include <cmath>
#include <cstring>

namespace qr {

namespace {

// Serves two purposes: the number of significant digits kept, and the first power of ten that no
// longer gets fixed notation. Because both use the same 15, a whole number in fixed notation never
// shows more than 15 digits.
constexpr int kTextDigits = 15;

LCID TargetLocale(TqrFieldDescriptor& target) {
  TqrLocaleDescriptor* locale = target.GetLocaleDescriptor();
  return locale ? locale->GetLocale() : qrLOCALE_SYSTEM_DEFAULT;
}

// Rounds to kTextDigits significant digits, halves away from zero (the
// rounding of the platform's number texts).
void RoundToTextDigits(DecimalNumber& d) {
  // The sign is held aside while the digits are normalized and carried, and put back at the end. A
  // negative zero still prints without a minus, since qrDecimalNumberText answers "0" before it
  // looks at the sign.
  const bool negative = d.negative;
  d.Normalize();
  if (d.digits.size() > static_cast<size_t>(kTextDigits)) {
    const bool up = d.digits[kTextDigits] >= '5';
    // Each digit dropped from the end raises the exponent by one, so the value keeps its size.
    // 1234567890123456 with exponent 0 becomes 123456789012346 with exponent 1, the dropped 6
    // rounding the last 5 up.
    d.exponent += static_cast<int>(d.digits.size()) - kTextDigits;
    d.digits.resize(kTextDigits);
    if (up) {
      // The carry runs left over nines. If all 15 digits are nines they turn into zeros and a 1
      // goes in front, which makes 16 digits; the exponent stays right because no digit position
      // has moved.
      int i = kTextDigits - 1;
      while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9') d.digits[static_cast<size_t>(i--)] = '0';
      if (i >= 0)
        ++d.digits[static_cast<size_t>(i)];
      else
        d.digits.insert(d.digits.begin(), '1');
    }
    d.Normalize();
  }
  d.negative = negative;
}

char16_t FirstUnit(const std::u16string& text) { return text.empty() ? u'.' : text[0]; }

void Append(std::u16string& out, std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }

}  // namespace

// Members are initialized in the order the class declares them, and the later ones depend on it:
// DecimalSeparator calls Widen, which reads SettingsCodePage, and both need the locale worked out
// from the target. Reordering the declarations would make Widen read a member not yet set.
TqrTextTargetMapper::TqrTextTargetMapper(TqrFieldDescriptor& target)
    : TqrScalarTargetMapper(target.fdLength, target.fdUnits, target.fdDecPl),
      TargetType(target.FieldType()),
      TargetCodePage(target.GetStorageCodePage()),
      Settings(qrGetFormatSettings(TargetLocale(target))),
      SettingsCodePage(qrCodePageFromLocale(qrConvertDefaultLocale(TargetLocale(target)))),
      DecimalSeparator(FirstUnit(Widen(std::string_view(&Settings.DecimalSeparator, 1)))) {}

std::u16string TqrTextTargetMapper::Widen(std::string_view settingsText) const {
  return qrStringToWideString(settingsText, SettingsCodePage);
}

int32_t TqrTextTargetMapper::StoreText(std::u16string_view text, bool fit, uint8_t* target) const {
  switch (TargetType) {
    case TqrFieldType::qrtWideChar:
      qrPutLE16(target, text.empty() ? 0 : static_cast<uint16_t>(text[0]));
      return 0;
    case TqrFieldType::qrtChar: {
      const std::string bytes = qrWideStringToString(text, TargetCodePage);
      *target = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
      return 0;
    }
    case TqrFieldType::qrtWideString: {
      // One 16-bit unit is kept back for the terminating zero: a TargetLength of 22 bytes holds 10
      // units of text.
      const size_t room = static_cast<size_t>(TargetLength / 2 - 1);
      if (text.size() > room) {
        if (!fit) return qrErrInvalidFieldTransformation;
        // Cut between characters, never inside a surrogate pair.
        qrVariantToFieldFmt(Settings, TargetType, TargetCodePage, 0, 0, Variant(text), target,
                            static_cast<size_t>(TargetLength), true);
        return 0;
      }
      for (size_t i = 0; i < text.size(); ++i) qrPutLE16(target + 2 * i, static_cast<uint16_t>(text[i]));
      qrPutLE16(target + 2 * text.size(), 0);
      return 0;
    }
    default: {
      const bool shortString = TargetType == TqrFieldType::qrtShortString;
      // One byte goes to the length prefix or to the terminating zero. A ShortString also stops at
      // 255, the most its length byte can express: with TargetLength 300 it holds 255 bytes, a
      // NullString 299.
      const size_t room = static_cast<size_t>(shortString ? std::min(TargetLength - 1, 255) : TargetLength - 1);
      // The size test is made on the converted bytes, not on the UTF-16 units, because one
      // character can take more than one byte in the target's code page.
      const std::string bytes = qrWideStringToString(text, TargetCodePage);
      if (bytes.size() > room) {
        if (!fit) return qrErrInvalidFieldTransformation;
        // Cut between characters of the code page.
        qrVariantToFieldFmt(Settings, TargetType, TargetCodePage, 0, 0, Variant(text), target,
                            static_cast<size_t>(TargetLength), true);
        return 0;
      }
      if (shortString) {
        target[0] = static_cast<uint8_t>(bytes.size());
        std::memcpy(target + 1, bytes.data(), bytes.size());
      } else {
        std::memcpy(target, bytes.data(), bytes.size());
        target[bytes.size()] = 0;
      }
      return 0;
    }
  }
}

std::u16string qrDecimalNumberText(DecimalNumber d, char16_t decimalSeparator) {
  RoundToTextDigits(d);
  if (d.digits.empty()) return u"0";
  std::u16string out;
  if (d.negative) out += u'-';
  const int count = static_cast<int>(d.digits.size());
  // The power of ten of the first digit, which alone picks the notation. Digits 12345 with
  // exponent -2 give 5 - 2 - 1 = 2, so fixed notation with 3 whole digits: "123.45".
  const int scientific = d.exponent + count - 1;
  if (scientific >= -4 && scientific < kTextDigits) {
    const int whole = count + d.exponent;  // digits before the separator
    if (d.exponent >= 0) {
      Append(out, d.digits);
      out.append(static_cast<size_t>(d.exponent), u'0');
    } else if (whole > 0) {
      Append(out, std::string_view(d.digits).substr(0, static_cast<size_t>(whole)));
      out += decimalSeparator;
      Append(out, std::string_view(d.digits).substr(static_cast<size_t>(whole)));
    } else {
      // No digit stands before the separator, so -whole zeros fill the gap after it. Digit 5 with
      // exponent -4 has whole = -3 and gives "0.0005".
      out += u'0';
      out += decimalSeparator;
      out.append(static_cast<size_t>(-whole), u'0');
      Append(out, d.digits);
    }
    return out;
  }
  out += static_cast<char16_t>(d.digits[0]);
  // A single digit gets no separator, hence "1E15" and not "1.E15".
  if (count > 1) {
    out += decimalSeparator;
    Append(out, std::string_view(d.digits).substr(1));
  }
  out += u'E';
  if (scientific < 0) out += u'-';
  Append(out, std::to_string(std::abs(scientific)));
  return out;
}

std::u16string qrFloatNumberText(double value, char16_t decimalSeparator) {
  // NaN and the infinities have no decimal digits, so they must be answered before the conversion
  // to a DecimalNumber.
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  DecimalNumber d;
  DecimalFromDouble(value, d);
  return qrDecimalNumberText(std::move(d), decimalSeparator);
}

std::u16string qrCurrencyNumberText(int64_t value, char16_t decimalSeparator) {
  DecimalNumber d = DecimalFromInt64(value);
  // Undoes the scale of 10000 by moving the exponent, without any floating-point step: a stored
  // 123400 reads as 12.34.
  d.exponent -= 4;
  return qrDecimalNumberText(std::move(d), decimalSeparator);
}

}  // namespace qr
