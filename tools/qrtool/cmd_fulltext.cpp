// tokens and ucat: the full-text token pipeline and the Unicode categories
// its separator filters look up, from the shell.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrllWideStringCategories.h"
#include "qrtool.h"
#include "storage/tables/qrseFulltextEngineCursor.h"
#include <algorithm>
#include <cstdio>
#include <string>

namespace qrtool {
namespace {

// The text goes through the engine's own path: a record of one wide-string
// field, its field extractor and a filter hub of the chosen filters.
int Tokens(const Args& a) {
  std::string text, separators = "DEFAULT", map, fold;
  bool haveText = false;
  long long lcid = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    const bool option = arg == "--separators" || arg == "--map" || arg == "--fold" || arg == "--locale";
    if (option) {
      if (i + 1 >= a.size()) return BadArgument("tokens", arg + " needs a value");
      const std::string& value = a[++i];
      if (arg == "--separators") {
        if (value.empty()) return BadArgument("tokens", "--separators needs DEFAULT or at least one character");
        separators = value;
      } else if (arg == "--map") {
        if (value != "lower" && value != "upper") return BadArgument("tokens", "--map takes lower or upper");
        map = value;
      } else if (arg == "--fold") {
        if (value != "compose" && value != "decompose")
          return BadArgument("tokens", "--fold takes compose or decompose");
        fold = value;
      } else if (!ParseIntIn(value, 1, 0xFFFFFFFFll, lcid) || !qr::qrIsValidLocale(static_cast<qr::LCID>(lcid))) {
        return BadArgument("tokens", "LCID " + Quoted(value) + " is not a known locale");
      }
    } else if (!haveText) {
      text = arg;
      haveText = true;
    } else {
      return Usage("tokens");
    }
  }
  if (!haveText) return Usage("tokens");
  const std::u16string wide = qr::qrUtf8ToWide(text);
  if (wide.size() > 65535) return BadArgument("tokens", "TEXT is longer than 65535 UTF-16 code units");

  DictionaryRegistration registration;
  qr::qrOwned<qr::TqrDataDictionary> dict{qr::qrNewDataDictionary()};
  qr::TqrFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField("Text", "", qr::TqrFieldType::qrtWideString, std::max<int32_t>(1, static_cast<int32_t>(wide.size())),
                   0, false);
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());
  fields->SetFieldFromVariant(record.data(), 0, qr::Variant(wide));

  qr::qrOwned<qr::TqrTokenExtractorHubCursorEngine> hub(qr::create<qr::TqrTokenExtractorHubCursorEngine>());
  hub->AddExtractor(qr::create<qr::TqrFieldTokenExtractorCursorEngine>(*fields, 0));
  qr::TqrTokenFilterHubCursorEngine& filters = hub->FilterHub();
  if (separators == "DEFAULT") {
    filters.AddFilter(qr::create<qr::TqrCategorySeparatorTokenFilterCursorEngine>());
  } else {
    std::u16string chars = qr::qrUtf8ToWide(separators);
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    for (char16_t c : chars) filters.AddFilter(qr::create<qr::TqrWideCharSeparatorTokenFilterCursorEngine>(c));
  }
  const auto locale = static_cast<qr::LCID>(lcid);
  if (map == "lower") filters.AddFilter(qr::create<qr::TqrLowercaseLocaleMappingTokenFilterCursorEngine>(locale));
  if (map == "upper") filters.AddFilter(qr::create<qr::TqrUppercaseLocaleMappingTokenFilterCursorEngine>(locale));
  if (fold == "compose") filters.AddFilter(qr::create<qr::TqrPreComposeFoldStringTokenFilterCursorEngine>());
  if (fold == "decompose") filters.AddFilter(qr::create<qr::TqrDecomposeFoldStringTokenFilterCursorEngine>());

  hub->SetRecord(record.data(), false, 1);
  hub->Reset();
  while (qr::IqrTokenRef t = hub->NextToken())
    std::printf("%s %d\n", Escape(qr::qrWideToUtf8(t->GetToken())).c_str(), static_cast<int>(t->GetDistance()));
  return 0;
}

int Ucat(const Args& a) {
  if (a.size() != 1) return Usage("ucat");
  long long unit;
  std::string hex = a[0];
  if (hex.size() > 2 && (hex.compare(0, 2, "U+") == 0 || hex.compare(0, 2, "u+") == 0)) hex.erase(0, 2);
  if (hex.empty() || hex.size() > 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      !ParseIntIn("0x" + hex, 0, 0xFFFF, unit))
    return BadArgument("ucat", "HEX " + Quoted(a[0]) + " is not a UTF-16 code unit in hexadecimal (0 to FFFF)");
  const qr::TqrCategorySet set = qr::qrWideStringCategories().Categories(static_cast<char16_t>(unit));
  std::string out;
  for (int n = 0; n < 56; ++n)
    if (qr::qrCategorySetHas(set, n)) out += (out.empty() ? "" : " ") + std::to_string(n);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

const std::vector<Command>& FullTextCommands() {
  static const std::vector<Command> commands = {
      {"tokens", "the tokens a full-text index makes of a text, one per line as TOKEN DISTANCE",
       "qrtool tokens \"Alpha, beta\" --map upper",
       "TEXT [--separators DEFAULT|CHARS] [--map lower|upper] [--fold compose|decompose] [--locale LCID]",
       "  TEXT          the text (UTF-8), as one field of a record\n"
       "  --separators  DEFAULT (blanks, line breaks and punctuation by their Unicode\n"
       "                categories; the default) or the characters that separate tokens\n"
       "  --map         lower or upper: case mapping of each token in the locale\n"
       "  --fold        compose or decompose: Unicode composition of each token\n"
       "  --locale      the LCID of the case mapping (default: the process locale)\n"
       "  DISTANCE      the gap in positions before the token (0 for the first)\n",
       Tokens},
      {"ucat", "the category numbers of a UTF-16 code unit, space-separated", "qrtool ucat 00E9", "HEX",
       "  HEX        the code unit in hexadecimal, 0 to FFFF (an optional U+ prefix is taken);\n"
       "             categories 0-29 are general categories, 30-46 bidirectional classes,\n"
       "             47 has a decomposition, 54 assigned; an empty line: no categories\n",
       Ucat},
  };
  return commands;
}

}  // namespace qrtool
