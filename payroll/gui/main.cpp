// The payroll program.
#include "payroll/gui/payroll_program.h"

int main(int argc, char** argv) { return payroll::RunPayroll(argc, argv); }
