// Reading a whole input file the user names (a fixture, a legacy employee
// file) with a bound on its size, so a device or an endless file ends in an
// error instead of filling memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace payroll {

// The file's bytes, or nothing with `why` set ("not a regular file", the
// system's text, "larger than N bytes", "cannot be read").
std::optional<std::string> ReadInputFile(const std::string& path, size_t maxBytes, std::string& why);

}  // namespace payroll
