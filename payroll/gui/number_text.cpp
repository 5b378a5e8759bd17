#include "payroll/gui/number_text.h"
#include <cmath>

namespace payroll {

QString AmountText(double value) {
  if (!std::isfinite(value)) return {};
  const double whole = std::nearbyint(value);
  QString digits = QString::number(std::fabs(whole), 'f', 0);
  for (int at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(' '));
  return (whole < 0 ? QStringLiteral("-") : QString()) + digits;
}

QString RateText(double value) {
  if (!std::isfinite(value)) return {};
  QString text = QString::number(std::nearbyint(value * 10000) / 10000, 'f', 4);
  while (text.endsWith(QLatin1Char('0'))) text.chop(1);
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  if (text == QLatin1String("-0")) text = QStringLiteral("0");
  return text.replace(QLatin1Char('.'), QLatin1Char(','));
}

QString TwoDecimalsText(double value) {
  if (!std::isfinite(value)) return {};
  QString text = QString::number(std::nearbyint(value * 100) / 100, 'f', 2);
  if (text == QLatin1String("-0.00")) text = QStringLiteral("0.00");
  return text.replace(QLatin1Char('.'), QLatin1Char(','));
}

}  // namespace payroll
