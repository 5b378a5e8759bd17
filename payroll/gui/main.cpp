// The payroll program.
#include "framework/gui/vxQtDialogs.h"
#include "payroll/gui/payroll_program.h"

int main(int argc, char** argv) {
  const int status = payroll::RunPayroll(argc, argv);
  // The application is gone; its pool threads may still be ending.
  vx::AwaitPoolThreadsGone(2000);
  return status;
}
