// The payroll program.
#include "payroll/gui/payroll_main.h"

int main(int argc, char** argv) { return payroll::PayrollMain(argc, argv); }
