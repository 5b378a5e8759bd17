#include "table_support.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/tables/register_storage_tables.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

namespace qrtool {

TableClasses::TableClasses() {
  qr::qrRegisterDictionary();
  qr::qrRegisterHeaderFormats();
  qr::qrRegisterBlowfishRC4EncryptionEngines();
  qr::qrRegisterJournalEngines();
  qr::qrRegisterStorageTables();
  qr::qrSetThreadTimeout(0, true);
}

TableClasses::~TableClasses() {
  qr::qrUnregisterStorageTables();
  qr::qrUnregisterJournalEngines();
  qr::qrUnregisterBlowfishRC4EncryptionEngines();
  qr::qrUnregisterHeaderFormats();
  qr::qrUnregisterDictionary();
}

bool ParseOptions(const char* command, const Args& a, const std::vector<std::string>& known, Options& out,
                  int& status, const std::vector<std::string>& flags) {
  for (size_t i = 0; i < a.size();) {
    if (a[i].rfind("--", 0) != 0) {
      out.positional.push_back(a[i++]);
      continue;
    }
    const bool flag = std::find(flags.begin(), flags.end(), a[i]) != flags.end();
    if ((!flag && std::find(known.begin(), known.end(), a[i]) == known.end()) || out.Find(a[i])) {
      status = BadArgument(command, "unknown or repeated option " + Quoted(a[i]));
      return false;
    }
    if (flag) {
      out.values[a[i++]] = "";
      continue;
    }
    if (i + 1 >= a.size()) {
      status = BadArgument(command, "option " + Quoted(a[i]) + " needs a value");
      return false;
    }
    out.values[a[i]] = a[i + 1];
    i += 2;
  }
  return true;
}

OpenTable::OpenTable(const std::string& path) : bm(qr::create<qr::TqrBufferManager>()) {
  const std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
  name = p.filename().string();
  folder.reset(qr::create<qr::TqrTableFolder>(bm.get(), p.parent_path().string()));
}

void OpenTable::Open(const std::string* password) {
  qr::TqrPassPhrases keys;
  if (password) keys.push_back(*password);
  table = qr::TqrTableHarness::Open(*folder, name, password ? &keys : nullptr);
  indices = qr::TqrIndicesExtension::Attach(*table, nullptr);
}

void OpenTable::Create(qr::qrOwned<qr::TqrServerDataDict> dictionary, const qr::TqrPassPhrases& keys) {
  table = qr::TqrTableHarness::Create(*folder, name, std::move(dictionary), keys,
                                      [this](qr::TqrTableHarness& t, qr::TqrBaseTransaction* transaction) {
                                        indices = qr::TqrIndicesExtension::Attach(t, transaction);
                                      });
}

OpenTable::~OpenTable() {
  table.reset();
  folder.reset();
}

std::string Hex64(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

}  // namespace qrtool
