// Wide strings (UTF-16) and their conversion to and from byte strings in a
// code page.
//
// Byte strings hold bytes in a code page; the process default ANSI code page
// (code page 0, "CP_ACP") is 1252 whatever the Linux locale says, so results
// never depend on the machine.  65001 is UTF-8.  Characters a code page cannot
// hold become '?'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

using TqrWideString = std::u16string;

constexpr uint32_t qrCP_ACP = 0;
constexpr uint32_t qrDefaultAnsiCodePage = 1252;
constexpr uint32_t qrCP_UTF8 = 65001;

TqrWideString qrStringToWideString(std::string_view s, uint32_t codePage = qrCP_ACP);
std::string qrWideStringToString(std::u16string_view s, uint32_t codePage = qrCP_ACP);

// UTF-8 at the edges (terminal, files for people).
inline std::string qrWideToUtf8(std::u16string_view s) { return qrWideStringToString(s, qrCP_UTF8); }
inline TqrWideString qrUtf8ToWide(std::string_view s) { return qrStringToWideString(s, qrCP_UTF8); }

}  // namespace qr
