// Numbers as the payroll's forms show them: whole francs with a blank
// between thousands ("106 000"), rates and multipliers in their shortest
// form with a decimal comma ("3,6", "1,35", "2"), and the two-decimal
// mask "##0.00" ("22,00").  Rates are stored as 4-byte floats: they are
// rounded to four decimals first, so 3.6 does not show as 3,5999999.
#pragma once

#include <QtCore/QString>

namespace payroll {

QString AmountText(double value);
QString RateText(double value);
QString TwoDecimalsText(double value);

}  // namespace payroll
