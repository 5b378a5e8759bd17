/*
 * Answers lookups by LCID and by code-page number from constant tables compiled into the program.
 * An incoming LCID is normalised first: a default alias becomes the process default, and a bare
 * language gets its first sublanguage. It is then searched for exactly, and after that without its
 * sort-order bits; the ANSI code page has one more fallback, by primary language alone. The only
 * state that changes is the default LCID, an atomic that may be set while other threads are
 * looking things up. Returned pointers and spans refer to the tables themselves, so they stay
 * valid for the life of the process and callers free nothing.
 */
#include "foundation/locale_table.h"
#include <algorithm>
#include <atomic>

namespace qr {
namespace {

// Western European languages use 1252; the others say so.
constexpr uint16_t kLatin1 = 1252, kCentral = 1250, kCyrillic = 1251, kGreek = 1253, kTurkish = 1254,
                   kHebrew = 1255, kArabic = 1256, kBaltic = 1257, kViet = 1258, kThai = 874, kJapanese = 932,
                   kChineseS = 936, kKorean = 949, kChineseT = 950, kUnicodeOnly = 0;

// Rows are not in LCID order, so lookups scan from the top and a second row with the same LCID
// would never be found. The low 16 bits are the language and bits 16 to 19 the sort order: 0x10407
// is 0x0407 with sort 1, and its ICU name adds collation=phonebook. ICU names are not unique and
// cannot serve as a key back to an LCID: 0x0437 and 0x10437 both give ka_GE. A last column of
// kUnicodeOnly means the locale has no ANSI code page.
constexpr TqrLocaleNameMapping kLocales[] = {
    {0x0436, "Afrikaans", "af_ZA", kLatin1},
    {0x041C, "Albanian", "sq_AL", kCentral},
    {0x1401, "Arabic (Algeria)", "ar_DZ", kArabic},
    {0x3C01, "Arabic (Bahrain)", "ar_BH", kArabic},
    {0x0C01, "Arabic (Egypt)", "ar_EG", kArabic},
    {0x0801, "Arabic (Iraq)", "ar_IQ", kArabic},
    {0x2C01, "Arabic (Jordan)", "ar_JO", kArabic},
    {0x3401, "Arabic (Kuwait)", "ar_KW", kArabic},
    {0x3001, "Arabic (Lebanon)", "ar_LB", kArabic},
    {0x1001, "Arabic (Libya)", "ar_LY", kArabic},
    {0x1801, "Arabic (Morocco)", "ar_MA", kArabic},
    {0x2001, "Arabic (Oman)", "ar_OM", kArabic},
    {0x4001, "Arabic (Qatar)", "ar_QA", kArabic},
    {0x0401, "Arabic (Saudi Arabia)", "ar_SA", kArabic},
    {0x2801, "Arabic (Syria)", "ar_SY", kArabic},
    {0x1C01, "Arabic (Tunisia)", "ar_TN", kArabic},
    {0x3801, "Arabic (U.A.E.)", "ar_AE", kArabic},
    {0x2401, "Arabic (Yemen)", "ar_YE", kArabic},
    {0x042B, "Armenian", "hy_AM", kUnicodeOnly},
    {0x082C, "Azeri (Cyrillic)", "az_Cyrl_AZ", kCyrillic},
    {0x042C, "Azeri (Latin)", "az_Latn_AZ", kTurkish},
    {0x042D, "Basque", "eu_ES", kLatin1},
    {0x0423, "Belarusian", "be_BY", kCyrillic},
    {0x0402, "Bulgarian", "bg_BG", kCyrillic},
    {0x0403, "Catalan", "ca_ES", kLatin1},
    {0x0C04, "Chinese (Hong Kong S.A.R.) Stroke Count", "zh_Hant_HK", kChineseT},
    {0x1404, "Chinese (Macau S.A.R.) Pronunciation", "zh_Hant_MO@collation=pinyin", kChineseT},
    {0x21404, "Chinese (Macau S.A.R.) Stroke Count", "zh_Hant_MO@collation=stroke", kChineseT},
    {0x0804, "Chinese (PRC) Pronunciation", "zh_Hans_CN", kChineseS},
    {0x20804, "Chinese (PRC) Stroke Count", "zh_Hans_CN@collation=stroke", kChineseS},
    {0x1004, "Chinese (Singapore) Pronunciation", "zh_Hans_SG", kChineseS},
    {0x21004, "Chinese (Singapore) Stroke Count", "zh_Hans_SG@collation=stroke", kChineseS},
    {0x30404, "Chinese (Taiwan) Bopomofo", "zh_Hant_TW@collation=zhuyin", kChineseT},
    {0x0404, "Chinese (Taiwan) Stroke Count", "zh_Hant_TW", kChineseT},
    {0x041A, "Croatian", "hr_HR", kCentral},
    {0x0405, "Czech", "cs_CZ", kCentral},
    {0x0406, "Danish", "da_DK", kLatin1},
    {0x0465, "Divehi", "dv_MV", kUnicodeOnly},
    {0x0813, "Dutch (Belgium)", "nl_BE", kLatin1},
    {0x0413, "Dutch (Netherlands)", "nl_NL", kLatin1},
    {0x0C09, "English (Australia)", "en_AU", kLatin1},
    {0x2809, "English (Belize)", "en_BZ", kLatin1},
    {0x1009, "English (Canada)", "en_CA", kLatin1},
    {0x2409, "English (Caribbean)", "en_029", kLatin1},
    {0x1809, "English (Ireland)", "en_IE", kLatin1},
    {0x2009, "English (Jamaica)", "en_JM", kLatin1},
    {0x1409, "English (New Zealand)", "en_NZ", kLatin1},
    {0x3409, "English (Philippines)", "en_PH", kLatin1},
    {0x1C09, "English (South Africa)", "en_ZA", kLatin1},
    {0x2C09, "English (Trinidad)", "en_TT", kLatin1},
    {0x0809, "English (United Kingdom)", "en_GB", kLatin1},
    {0x0409, "English (United States)", "en_US", kLatin1},
    {0x3009, "English (Zimbabwe)", "en_ZW", kLatin1},
    {0x0425, "Estonian", "et_EE", kBaltic},
    {0x0438, "Faroese", "fo_FO", kLatin1},
    {0x0429, "Farsi", "fa_IR", kArabic},
    {0x040B, "Finnish", "fi_FI", kLatin1},
    {0x080C, "French (Belgium)", "fr_BE", kLatin1},
    {0x0C0C, "French (Canada)", "fr_CA", kLatin1},
    {0x040C, "French (France)", "fr_FR", kLatin1},
    {0x140C, "French (Luxembourg)", "fr_LU", kLatin1},
    {0x180C, "French (Monaco)", "fr_MC", kLatin1},
    {0x100C, "French (Switzerland)", "fr_CH", kLatin1},
    {0x042F, "FYRO Macedonian", "mk_MK", kCyrillic},
    {0x0456, "Galician", "gl_ES", kLatin1},
    {0x10437, "Georgian Modern", "ka_GE", kUnicodeOnly},
    {0x0437, "Georgian Traditional", "ka_GE", kUnicodeOnly},
    {0x0C07, "German (Austria)", "de_AT", kLatin1},
    {0x0407, "German (Germany) Dictionary", "de_DE", kLatin1},
    {0x10407, "German (Germany) Phone Book (DIN)", "de_DE@collation=phonebook", kLatin1},
    {0x1407, "German (Liechtenstein)", "de_LI", kLatin1},
    {0x1007, "German (Luxembourg)", "de_LU", kLatin1},
    {0x0807, "German (Switzerland)", "de_CH", kLatin1},
    {0x0408, "Greek", "el_GR", kGreek},
    {0x0447, "Gujarati", "gu_IN", kUnicodeOnly},
    {0x040D, "Hebrew", "he_IL", kHebrew},
    {0x0439, "Hindi", "hi_IN", kUnicodeOnly},
    {0x040E, "Hungarian", "hu_HU", kCentral},
    {0x1040E, "Hungarian Technical", "hu_HU", kCentral},
    {0x040F, "Icelandic", "is_IS", kLatin1},
    {0x0421, "Indonesian", "id_ID", kLatin1},
    {0x0410, "Italian (Italy)", "it_IT", kLatin1},
    {0x0810, "Italian (Switzerland)", "it_CH", kLatin1},
    {0x0411, "Japanese XJIS", "ja_JP", kJapanese},
    {0x044B, "Kannada", "kn_IN", kUnicodeOnly},
    {0x043F, "Kazakh", "kk_KZ", kCyrillic},
    {0x0457, "Konkani", "kok_IN", kUnicodeOnly},
    {0x0412, "Korean Dictionary", "ko_KR", kKorean},
    {0x0440, "Kyrgyz (Cyrillic)", "ky_KG", kCyrillic},
    {0x0426, "Latvian", "lv_LV", kBaltic},
    {0x0427, "Lithuanian", "lt_LT", kBaltic},
    {0x083E, "Malay (Brunei Darussalam)", "ms_BN", kLatin1},
    {0x043E, "Malay (Malaysia)", "ms_MY", kLatin1},
    {0x044E, "Marathi", "mr_IN", kUnicodeOnly},
    {0x0450, "Mongolian (Cyrillic)", "mn_MN", kCyrillic},
    {0x0414, "Norwegian (Bokmal)", "nb_NO", kLatin1},
    {0x0814, "Norwegian (Nynorsk)", "nn_NO", kLatin1},
    {0x0415, "Polish", "pl_PL", kCentral},
    {0x0416, "Portuguese (Brazil)", "pt_BR", kLatin1},
    {0x0816, "Portuguese (Portugal)", "pt_PT", kLatin1},
    {0x0446, "Punjabi", "pa_IN", kUnicodeOnly},
    {0x0418, "Romanian", "ro_RO", kCentral},
    {0x0419, "Russian", "ru_RU", kCyrillic},
    {0x044F, "Sanskrit", "sa_IN", kUnicodeOnly},
    {0x0C1A, "Serbian (Cyrillic)", "sr_Cyrl_RS", kCyrillic},
    {0x081A, "Serbian (Latin)", "sr_Latn_RS", kCentral},
    {0x041B, "Slovak", "sk_SK", kCentral},
    {0x0424, "Slovenian", "sl_SI", kCentral},
    {0x2C0A, "Spanish (Argentina)", "es_AR", kLatin1},
    {0x400A, "Spanish (Bolivia)", "es_BO", kLatin1},
    {0x340A, "Spanish (Chile)", "es_CL", kLatin1},
    {0x240A, "Spanish (Colombia)", "es_CO", kLatin1},
    {0x140A, "Spanish (Costa Rica)", "es_CR", kLatin1},
    {0x1C0A, "Spanish (Dominican Republic)", "es_DO", kLatin1},
    {0x300A, "Spanish (Ecuador)", "es_EC", kLatin1},
    {0x440A, "Spanish (El Salvador)", "es_SV", kLatin1},
    {0x100A, "Spanish (Guatemala)", "es_GT", kLatin1},
    {0x480A, "Spanish (Honduras)", "es_HN", kLatin1},
    {0x0C0A, "Spanish (International Sort) International", "es_ES", kLatin1},
    {0x080A, "Spanish (Mexico)", "es_MX", kLatin1},
    {0x4C0A, "Spanish (Nicaragua)", "es_NI", kLatin1},
    {0x180A, "Spanish (Panama)", "es_PA", kLatin1},
    {0x3C0A, "Spanish (Paraguay)", "es_PY", kLatin1},
    {0x280A, "Spanish (Peru)", "es_PE", kLatin1},
    {0x500A, "Spanish (Puerto Rico)", "es_PR", kLatin1},
    {0x040A, "Spanish (Traditional Sort) Traditional", "es_ES@collation=traditional", kLatin1},
    {0x380A, "Spanish (Uruguay)", "es_UY", kLatin1},
    {0x200A, "Spanish (Venezuela)", "es_VE", kLatin1},
    {0x0441, "Swahili", "sw_KE", kLatin1},
    {0x041D, "Swedish", "sv_SE", kLatin1},
    {0x081D, "Swedish (Finland)", "sv_FI", kLatin1},
    {0x045A, "Syriac", "syr_SY", kUnicodeOnly},
    {0x0449, "Tamil", "ta_IN", kUnicodeOnly},
    {0x0444, "Tatar", "tt_RU", kCyrillic},
    {0x044A, "Telugu", "te_IN", kUnicodeOnly},
    {0x041E, "Thai", "th_TH", kThai},
    {0x041F, "Turkish", "tr_TR", kTurkish},
    {0x0422, "Ukrainian", "uk_UA", kCyrillic},
    {0x0420, "Urdu", "ur_PK", kArabic},
    {0x0843, "Uzbek (Cyrillic)", "uz_Cyrl_UZ", kCyrillic},
    {0x0443, "Uzbek (Latin)", "uz_Latn_UZ", kTurkish},
    {0x042A, "Vietnamese", "vi_VN", kViet},
};

// Code pages of primary languages, for LCIDs whose sublanguage the locale
// table does not list.  Where a language is written in two scripts the
// Latin one is taken (the Cyrillic sublanguages are in the locale table).
struct PrimaryLanguageCodePage {
  // The low ten bits of an LCID, without the sublanguage: 0x0409 and 0x0809 both have 0x09 here.
  uint16_t Language;
  // Not 0 in any row below: a language without an ANSI code page is left out instead, and the
  // lookup then ends in its final return of 0.
  uint16_t CodePage;
};
// Consulted only after the locale table has missed, so a row here never overrides one there:
// Chinese is 936 here, yet 0x0404 gets 950 from its own locale row. Language 0x7F has no locale
// row at all and gets its 1252 only from here.
constexpr PrimaryLanguageCodePage kPrimaryLanguages[] = {
    {0x01, kArabic},    {0x02, kCyrillic},  {0x03, kLatin1},    {0x04, kChineseS},  {0x05, kCentral},
    {0x06, kLatin1},    {0x07, kLatin1},    {0x08, kGreek},     {0x09, kLatin1},    {0x0A, kLatin1},
    {0x0B, kLatin1},    {0x0C, kLatin1},    {0x0D, kHebrew},    {0x0E, kCentral},   {0x0F, kLatin1},
    {0x10, kLatin1},    {0x11, kJapanese},  {0x12, kKorean},    {0x13, kLatin1},    {0x14, kLatin1},
    {0x15, kCentral},   {0x16, kLatin1},    {0x18, kCentral},   {0x19, kCyrillic},  {0x1A, kCentral},
    {0x1B, kCentral},   {0x1C, kCentral},   {0x1D, kLatin1},    {0x1E, kThai},      {0x1F, kTurkish},
    {0x20, kArabic},    {0x21, kLatin1},    {0x22, kCyrillic},  {0x23, kCyrillic},  {0x24, kCentral},
    {0x25, kBaltic},    {0x26, kBaltic},    {0x27, kBaltic},    {0x29, kArabic},    {0x2A, kViet},
    {0x2C, kTurkish},   {0x2D, kLatin1},    {0x2F, kCyrillic},  {0x36, kLatin1},    {0x38, kLatin1},
    {0x3E, kLatin1},    {0x3F, kCyrillic},  {0x40, kCyrillic},  {0x41, kLatin1},    {0x43, kTurkish},
    {0x44, kCyrillic},  {0x50, kCyrillic},  {0x56, kLatin1},    {0x7F, kLatin1},
};

// Short descriptive names in the manner of the system's code-page
// descriptions; ICU converter names as ICU's alias table knows them.
constexpr TqrCodePageMapping kCodePages[] = {
    {37, "IBM EBCDIC - U.S./Canada", "ibm-037"},
    {437, "OEM - United States", "ibm-437"},
    {500, "IBM EBCDIC - International", "ibm-500"},
    {720, "Arabic - Transparent ASMO", "ibm-720"},
    {737, "OEM - Greek 437G", "ibm-737"},
    {775, "OEM - Baltic", "ibm-775"},
    {850, "OEM - Multilingual Latin I", "ibm-850"},
    {852, "OEM - Latin II", "ibm-852"},
    {855, "OEM - Cyrillic", "ibm-855"},
    {857, "OEM - Turkish", "ibm-857"},
    {858, "OEM - Multilingual Latin I + Euro", "ibm-858"},
    {860, "OEM - Portuguese", "ibm-860"},
    {861, "OEM - Icelandic", "ibm-861"},
    {862, "OEM - Hebrew", "ibm-862"},
    {863, "OEM - Canadian French", "ibm-863"},
    {864, "OEM - Arabic", "ibm-864"},
    {865, "OEM - Nordic", "ibm-865"},
    {866, "OEM - Russian", "ibm-866"},
    {869, "OEM - Modern Greek", "ibm-869"},
    {874, "ANSI/OEM - Thai", "windows-874"},
    {875, "IBM EBCDIC - Modern Greek", "ibm-875"},
    {932, "ANSI/OEM - Japanese Shift-JIS", "windows-932"},
    {936, "ANSI/OEM - Simplified Chinese GBK", "windows-936"},
    {949, "ANSI/OEM - Korean Unified Hangul Code", "windows-949"},
    {950, "ANSI/OEM - Traditional Chinese Big5", "windows-950"},
    {1026, "IBM EBCDIC - Turkish Latin-5", "ibm-1026"},
    {1047, "IBM EBCDIC - Latin 1/Open System", "ibm-1047"},
    {1140, "IBM EBCDIC - U.S./Canada 037 + Euro", "ibm-1140"},
    {1250, "ANSI - Central Europe", "windows-1250"},
    {1251, "ANSI - Cyrillic", "windows-1251"},
    {1252, "ANSI - Latin I", "windows-1252"},
    {1253, "ANSI - Greek", "windows-1253"},
    {1254, "ANSI - Turkish", "windows-1254"},
    {1255, "ANSI - Hebrew", "windows-1255"},
    {1256, "ANSI - Arabic", "windows-1256"},
    {1257, "ANSI - Baltic", "windows-1257"},
    {1258, "ANSI/OEM - Viet Nam", "windows-1258"},
    {10000, "MAC - Roman", "macintosh"},
    {10006, "MAC - Greek I", "x-mac-greek"},
    {10007, "MAC - Cyrillic", "x-mac-cyrillic"},
    {10029, "MAC - Latin II", "x-mac-centraleurroman"},
    {10081, "MAC - Turkish", "x-mac-turkish"},
    {20127, "US-ASCII", "US-ASCII"},
    {20866, "Russian - KOI8-R", "KOI8-R"},
    {21866, "Ukrainian - KOI8-U", "KOI8-U"},
    {28591, "ISO 8859-1 Latin I", "ISO-8859-1"},
    {28592, "ISO 8859-2 Central Europe", "ISO-8859-2"},
    {28593, "ISO 8859-3 Latin 3", "ISO-8859-3"},
    {28594, "ISO 8859-4 Baltic", "ISO-8859-4"},
    {28595, "ISO 8859-5 Cyrillic", "ISO-8859-5"},
    {28596, "ISO 8859-6 Arabic", "ISO-8859-6"},
    {28597, "ISO 8859-7 Greek", "ISO-8859-7"},
    {28598, "ISO 8859-8 Hebrew: Visual Ordering", "ISO-8859-8"},
    {28599, "ISO 8859-9 Latin 5", "ISO-8859-9"},
    {28603, "ISO 8859-13 Estonian", "ISO-8859-13"},
    {28605, "ISO 8859-15 Latin 9", "ISO-8859-15"},
    {50220, "ISO-2022 Japanese with no halfwidth Katakana", "ISO-2022-JP"},
    {50225, "ISO-2022 Korean", "ISO-2022-KR"},
    {51932, "EUC-Japanese", "EUC-JP"},
    {51949, "EUC-Korean", "EUC-KR"},
    {52936, "HZ-GB2312 Simplified Chinese", "HZ-GB-2312"},
    {54936, "GB18030 Simplified Chinese", "GB18030"},
    {65000, "UTF-7", "UTF-7"},
    {65001, "UTF-8", "UTF-8"},
};

// Process-wide default that the alias LCIDs resolve to. Relaxed ordering is enough because the
// value stands alone: the tables it selects from are constant, so a reader needs no other write to
// be visible with it.
std::atomic<LCID> gDefaultLCID{qrDefaultLCID};

// Drops the sort-order bits and keeps primary language and sublanguage: 0x20804 becomes 0x0804.
constexpr LCID LangId(LCID lcid) { return lcid & 0xFFFF; }

}  // namespace

// A view of the static table in its stored order, which is not LCID order; callers must not
// binary-search it by LCID.
std::span<const TqrLocaleNameMapping> qrLocaleNameMappings() { return kLocales; }

// Two calls in a row may differ if another thread sets the default in between, so code that needs
// one consistent locale should read it once and keep it.
LCID qrGetDefaultLCID() { return gDefaultLCID.load(std::memory_order_relaxed); }

// Returns false and leaves the current default untouched when the LCID has no row of its own.
bool qrSetDefaultLCID(LCID lcid) {
  // An alias here means a reset to the built-in default. Going through qrConvertDefaultLocale
  // instead would yield the current default and make the call do nothing.
  if (lcid == qrLOCALE_NEUTRAL || lcid == qrLOCALE_USER_DEFAULT || lcid == qrLOCALE_SYSTEM_DEFAULT)
    lcid = qrDefaultLCID;
  // The exact search is deliberately stricter than qrFindLocale: 0x0009 (no sublanguage) and
  // 0x10409 (a sort order without a row) are refused, though qrFindLocale resolves both to 0x0409.
  // A value stored here therefore has a row and needs no further normalising.
  if (!qrFindLocaleExact(lcid)) return false;
  gDefaultLCID.store(lcid, std::memory_order_relaxed);
  return true;
}

// Turns aliases and bare languages into a concrete LCID without checking that the result exists;
// an unknown LCID comes back unchanged or with a sublanguage added. Converting a result again
// leaves it as it is, so qrLocaleDefaultAnsiCodePage can convert and then call qrFindLocale, which
// converts too.
LCID qrConvertDefaultLocale(LCID lcid) {
  if (lcid == qrLOCALE_NEUTRAL || lcid == qrLOCALE_USER_DEFAULT || lcid == qrLOCALE_SYSTEM_DEFAULT)
    return qrGetDefaultLCID();
  // An LCID packs the primary language into bits 0 to 9 and the sublanguage into bits 10 to 15;
  // 0x0809 splits into primary 0x09 and sublanguage 2.
  LCID primary = lcid & 0x3FF;
  LCID sub = (lcid >> 10) & 0x3F;
  // Sublanguage 0 becomes 1, so 0x0009 gives 0x0409. Sort bits survive: 0x10007 gives 0x10407, the
  // phone-book row. The outcome can be surprising, as 0x000A gives 0x040A, which is Spanish with
  // the traditional sort. The invariant locale is exempt because it has no sublanguages, and
  // primary 0 because it names no language.
  if (primary != 0 && primary != qrLOCALE_INVARIANT && sub == 0) return lcid | (1u << 10);
  return lcid;
}

// Matches all bits, with no alias handling and no fallback; nullptr means no row. It must stay
// free of normalising because qrSetDefaultLCID relies on it to reject inexact values.
const TqrLocaleNameMapping* qrFindLocaleExact(LCID lcid) {
  for (const auto& e : kLocales)
    if (e.Locale == lcid) return &e;
  return nullptr;
}

// The lenient lookup: nullptr only when neither the LCID nor its language without the sort order
// has a row.
const TqrLocaleNameMapping* qrFindLocale(LCID lcid) {
  lcid = qrConvertDefaultLocale(lcid);
  // The full LCID goes first so that a sort order with its own row keeps its collation: 0x20804
  // finds the stroke-count row, and masking first would give 0x0804 instead.
  if (const auto* e = qrFindLocaleExact(lcid)) return e;
  // Only the sort-order bits may differ; bits above 19 make no locale.
  if (lcid > 0xFFFFF) return nullptr;
  // A sort order without a row falls back to the plain language: 0x20409 ends at 0x0409.
  return qrFindLocaleExact(LangId(lcid));
}

// A result of 0 has two meanings, a known locale that has no ANSI code page and an LCID that is
// not known; a caller that must tell them apart has to ask qrFindLocale.
uint16_t qrLocaleDefaultAnsiCodePage(LCID lcid) {
  lcid = qrConvertDefaultLocale(lcid);
  // Needed although qrFindLocale makes the same check: its nullptr would lead on to the language
  // scan below, where 0x100409 would match on its low bits 0x09 and wrongly get 1252.
  if (lcid > 0xFFFFF) return 0;
  // A row ends the search even when its code page is 0, so Armenian, 0x042B, returns 0 here.
  if (const auto* e = qrFindLocale(lcid)) return e->AnsiCodePage;
  // Reached for a sublanguage without a row: 0x3809 has none, but its primary language 0x09 gives
  // 1252.
  uint16_t primary = static_cast<uint16_t>(lcid & 0x3FF);
  for (const auto& p : kPrimaryLanguages)
    if (p.Language == primary) return p.CodePage;
  return 0;
}

std::span<const TqrCodePageMapping> qrCodePageMappings() { return kCodePages; }

// nullptr for a number not in the table. There are no aliases here: 0 is not taken as a default
// code page but simply not found.
const TqrCodePageMapping* qrFindCodePage(uint32_t codePage) {
  // The binary search needs kCodePages in ascending CodePage order; a row added out of place could
  // make itself or others impossible to find, with no error.
  auto it = std::lower_bound(std::begin(kCodePages), std::end(kCodePages), codePage,
                             [](const TqrCodePageMapping& e, uint32_t cp) { return e.CodePage < cp; });
  // lower_bound stops at the first entry not below the number, which need not be equal: 1259 lands
  // on 10000, and a number above 65001 lands on the end. Hence both tests, with the end test
  // before the dereference.
  if (it != std::end(kCodePages) && it->CodePage == codePage) return &*it;
  return nullptr;
}

}  // namespace qr
