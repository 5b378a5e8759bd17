// The locale services the locale descriptor needs: normalising an LCID the
// way the system does for its default and neutral identifiers, whether a
// locale or code page is installed, and a locale's ANSI code page.
//
// The project's locale table answers all of these, so results never depend
// on the machine; the default locale is 0x0409.
#pragma once

#include <cstdint>

namespace qr {

constexpr uint32_t qrLocaleSystemDefault = 0x0800;
constexpr uint32_t qrLocaleUserDefault = 0x0400;

uint32_t qrNormalizeLocale(uint32_t lcid);
bool qrIsInstalledLocale(uint32_t lcid);
bool qrIsInstalledCodePage(uint32_t codePage);
// 0 when the locale is unknown.
uint32_t qrLocaleAnsiCodePageOf(uint32_t lcid);

}  // namespace qr
