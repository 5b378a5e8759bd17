// Block encryption engines: the abstract engine and its two registries.
#include "storage/qrsrEncryptionEngineBase.h"
#include "foundation/platform_exceptions.h"
#include <map>
#include <memory>
#include <mutex>

namespace qr {

namespace {

// Turns an encryption engine's name into calls on its class entry through two sorted maps, one per
// kind, that share one lock. The first name registered creates a map and the removal of its last
// name drops it, so a null map means that the kind has no engines. The maps hold bare pointers and
// the lock is released before an engine class is called, so a class entry has to outlive its use.
// The comparator folds a to z by hand on unsigned bytes, which keeps the order independent of the
// locale.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 'a' && x <= 'z') x -= 32;
      if (y >= 'a' && y <= 'z') y -= 32;
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

using Registry = std::map<std::string, const TqrEncryptionEngineClass*, NoCaseLess>;

// Filled at start-up and emptied at shut-down; the lock only keeps a stray
// late registration from racing a lookup.
std::mutex gRegistryLock;
std::unique_ptr<Registry> gRegistries[2];

const TqrEncryptionEngineClass* FindEncryptionEngine(const std::string& name, uint8_t kind) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  // Tested before the array is indexed; a kind of 2 or more therefore ends as an unknown engine in
  // lookups, while registration refuses it as an invalid parameter.
  if (kind > 1 || !gRegistries[kind]) return nullptr;
  auto it = gRegistries[kind]->find(name);
  return it == gRegistries[kind]->end() ? nullptr : it->second;
}

const TqrEncryptionEngineClass& FindOrRaise(const std::string& name, uint8_t kind) {
  const TqrEncryptionEngineClass* c = FindEncryptionEngine(name, kind);
  if (!c) throw EqrBaseEncryptionEngineException(qrErrUnsupportedEngine, "Unknown encryption engine: \"%s\"", {name});
  return *c;
}

}  // namespace

void TqrBaseEncryptionEngine::ChangeKey(uint8_t*, const std::string&) {
  throw EqrBaseEncryptionEngineException(qrErrNotSupported);
}

void RegisterEncryptionEngine(const TqrEncryptionEngineClass& engineClass, const std::string& name, uint8_t kind) {
  if (kind > 1) throw EqrBaseEncryptionEngineException(qrErrInvalidParameter);
  std::lock_guard<std::mutex> g(gRegistryLock);
  auto& reg = gRegistries[kind];
  if (!reg) reg = std::make_unique<Registry>();
  // emplace leaves an existing entry untouched, so the first class to take a name keeps it; "Abc"
  // and "ABC" are the same name here.
  if (!reg->emplace(name, &engineClass).second) {
    if (reg->empty()) reg.reset();
    throw EListError("String list does not allow duplicates");
  }
}

void UnregisterEncryptionEngine(const TqrEncryptionEngineClass& engineClass) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  for (auto& reg : gRegistries) {
    if (!reg) continue;
    for (auto it = reg->begin(); it != reg->end();) {
      // Compares entries by address, so a class registered under several names loses them all.
      if (it->second == &engineClass)
        it = reg->erase(it);
      else
        ++it;
    }
    if (reg->empty()) reg.reset();
  }
}

TqrBaseEncryptionEngine* CreateEncryptionEngine(const std::string& name, const TqrPassPhrases* keys, uint8_t kind,
                                                bool creating, uint8_t* section) {
  return FindOrRaise(name, kind).Create(name, kind, creating, section, keys);
}

uint32_t GetEncryptionSectionSize(const std::string& name, uint8_t kind) {
  if (name.empty()) return 0;
  return FindOrRaise(name, kind).SectionSize();
}

uint32_t GetEncryptionBlockOverhead(const std::string& name, uint8_t kind, uint8_t sizeCode) {
  return FindOrRaise(name, kind).BlockOverhead(sizeCode);
}

void ListEncryptionEngines(std::vector<std::string>& list, uint8_t kind) {
  list.clear();
  // Added before the kind is looked at, so a list without engines still has this entry.
  list.emplace_back();
  std::lock_guard<std::mutex> g(gRegistryLock);
  if (kind > 1 || !gRegistries[kind]) return;
  for (auto& [name, cls] : *gRegistries[kind]) list.push_back(name);
}

}  // namespace qr
