// How the payroll's forms show and read numbers: amounts in whole francs
// with a blank between thousands ("106 000", "0" for zero), rates,
// percentages and hours with up to two decimals, a decimal comma and no
// trailing zeros ("3,6", "17,5").  Typing accepts blanks between digits and
// "," or "." as the decimal mark.
#pragma once

#include <QtCore/QString>

namespace payroll {

// Rounded to a whole franc (halves to even, as the computation rounds).
QString AmountText(double value);
// Rounded to two decimals.
QString RateText(double value);
// A typed number: "" reads as 0; false (value untouched) for text that is
// no number or is out of the finite range.
bool ParseNumberText(const QString& text, double& value);

}  // namespace payroll
