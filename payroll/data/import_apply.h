// The import of a legacy employee file applied to the open company's
// worker table: the file is read and checked whole first, then the old
// workers are deleted and the new ones appended in one transaction, so a
// file that cannot be read, or a failure while writing, leaves the table
// exactly as it was.
#pragma once

#include "payroll/data/payroll_tables.h"
#include <cstddef>
#include <string>

namespace payroll {

// Replaces every worker of the worker table by the employees of the file
// at `path` (chosen by the user).  The open year (data.OpenYear) decides
// the century of two-digit dates, the company record's SocContrib fills
// each worker's SocSecContribPerC.  Date messages go to the error dialog.
// Answers the workers appended; a file that cannot be read whole raises
// ELegacyImportError before the table is touched.
size_t ApplyImport(TPayrollData& data, const std::string& path);

}  // namespace payroll
