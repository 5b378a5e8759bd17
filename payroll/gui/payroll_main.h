// The payroll program's entry, what main() calls.  Apart from
// payroll_program.h so that the program's own file compiles without Qt, the
// forms and the engine's headers: it had cost more than the link.
#pragma once

namespace payroll {

// The whole program (RunPayroll), then the wait for Qt's pool threads to end;
// answers the process's exit status.
int PayrollMain(int argc, char** argv);

}  // namespace payroll
