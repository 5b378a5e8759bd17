/*
 * Turns numbers into French-style text and typed text back into numbers. AmountText and RateText
 * round through snprintf, set the sign apart and let Grouped put in the blanks; ParseNumberText
 * drops blanks, turns commas into points and checks the characters before it converts.
 */
#include "payroll/gui/number_text.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace payroll {

namespace {

// Digits of a non-negative whole number with a blank every three from the right.
QString Grouped(const std::string& digits) {
  QString out;
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // n - i digits are still to come: "106000" gets its blank at i = 3, where three remain, and i
    // > 0 keeps "106" from starting with one.
    if (i > 0 && (n - i) % 3 == 0) out += QLatin1Char(' ');
    out += QLatin1Char(digits[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

QString AmountText(double value) {
  if (!std::isfinite(value)) return QStringLiteral("0");
  const double whole = std::nearbyint(value);  // the default rounding: halves to even
  // -0.4 rounds to -0.0, which also equals 0, so no "-0" is shown.
  if (whole == 0) return QStringLiteral("0");
  // The largest finite double has 309 digits before the point, so the buffer holds any value that
  // gets here.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(whole));
  const QString text = Grouped(buffer);
  return whole < 0 ? QLatin1Char('-') + text : text;
}

QString RateText(double value) {
  if (!std::isfinite(value)) return QStringLiteral("0");
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string text = buffer;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  // -0.001 prints as "-0.00" and is down to "-0" by now.
  if (text == "-0" || text.empty()) text = "0";
  const size_t dot = text.find('.');
  const bool negative = text[0] == '-';
  // For "-1234.5" this takes "1234", and the result becomes "-1 234,5".
  const std::string whole = text.substr(negative ? 1 : 0, dot == std::string::npos ? std::string::npos
                                                                                    : dot - (negative ? 1 : 0));
  QString out = Grouped(whole);
  if (dot != std::string::npos) out += QLatin1Char(',') + QString::fromLatin1(text.substr(dot + 1).c_str());
  return negative ? QLatin1Char('-') + out : out;
}

bool ParseNumberText(const QString& text, double& value) {
  QString t;
  for (QChar c : text) {
    if (c.isSpace() || c == QChar(0x00A0) || c == QChar(0x202F)) continue;
    t += c == QLatin1Char(',') ? QLatin1Char('.') : c;
  }
  if (t.isEmpty()) {
    value = 0;
    return true;
  }
  // Only an optional sign, digits and one decimal mark: no exponent, no
  // "inf" or "nan" that a general conversion would take.
  int dots = 0, digits = 0;
  for (int i = 0; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c == QLatin1Char('.')) ++dots;
    else if (c.isDigit() && c.unicode() < 128) ++digits;
    else if (!(i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+')))) return false;
  }
  // Refuses "1.2.3" as well as a lone "-" or ".", which passed the loop.
  if (dots > 1 || digits == 0) return false;
  bool ok = false;
  const double v = t.toDouble(&ok);
  if (!ok || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace payroll
