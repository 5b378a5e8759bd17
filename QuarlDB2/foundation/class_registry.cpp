/*
 * Keeps classes in a vector sorted by name, so adding and finding both go through one binary
 * search, LowerBound. The free functions manage a registry through a pointer variable, creating
 * the object on first use and deleting it once empty. The persistent class functions at the end
 * apply them to one such pointer private to this file.
 */
#include "foundation/class_registry.h"
#include "foundation/binary_search.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"

namespace qr {

// Letters fold to upper case before comparing, so '_' (95) sorts after every letter. When one name
// is a prefix of the other the shorter comes first: "ab" is below "ABC". The entries are sorted by
// this order, so searches must use it too.
int qrCompareIdent(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t TqrClassRegistry::LowerBound(std::string_view name) const {
  return qrBinarySearch(entries_.size(), [&](size_t i) { return qrCompareIdent(entries_[i].name, name); }, true).index;
}

void TqrClassRegistry::Add(std::string_view name, const ClassInfo& cls) {
  // LowerBound gives both the only place a duplicate could be and the insertion point that keeps
  // the vector sorted.
  size_t at = LowerBound(name);
  if (at < entries_.size() && qrCompareIdent(entries_[at].name, name) == 0)
    throw EStringListError("String list does not allow duplicates");
  entries_.insert(entries_.begin() + static_cast<long>(at), Entry{std::string(name), &cls});
}

int TqrClassRegistry::IndexOf(std::string_view name) const {
  size_t at = LowerBound(name);
  if (at < entries_.size() && qrCompareIdent(entries_[at].name, name) == 0) return static_cast<int>(at);
  return -1;
}

const ClassInfo* TqrClassRegistry::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : entries_[static_cast<size_t>(i)].cls;
}

int TqrClassRegistry::RemoveClass(const ClassInfo& cls) {
  int removed = 0;
  // Going from the end down, an erase moves only entries already visited.
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].cls == &cls) {
      entries_.erase(entries_.begin() + static_cast<long>(i));
      ++removed;
    }
  return removed;
}

void qrRegistryAdd(TqrClassRegistry*& registry, std::string_view name, const ClassInfo& cls) {
  bool created = registry == nullptr;
  if (created) registry = new TqrClassRegistry;
  try {
    registry->Add(name, cls);
  } catch (...) {
    // A registry made for this call is deleted again if Add fails, so an empty one is not left
    // behind; one that already existed stays.
    if (created) {
      delete registry;
      registry = nullptr;
    }
    throw;
  }
}

void qrRegistryRemoveClass(TqrClassRegistry*& registry, const ClassInfo& cls) {
  if (!registry) return;
  registry->RemoveClass(cls);
  if (registry->Count() == 0) {
    delete registry;
    registry = nullptr;
  }
}

const ClassInfo* qrRegistryFind(const TqrClassRegistry* registry, std::string_view name) {
  return registry ? registry->Find(name) : nullptr;
}

namespace {
TqrClassRegistry* gPersistentClasses = nullptr;
}

void qrRegisterClass(const ClassInfo& cls) {
  if (const ClassInfo* present = qrRegistryFind(gPersistentClasses, cls.Name())) {
    // Identity is the address of the ClassInfo, not its name.
    if (present == &cls) return;
    throw EFilerError(Format("A class named %s already exists", {cls.Name()}));
  }
  qrRegistryAdd(gPersistentClasses, cls.Name(), cls);
}

void qrUnRegisterClass(const ClassInfo& cls) { qrRegistryRemoveClass(gPersistentClasses, cls); }

const ClassInfo* qrGetClass(std::string_view name) { return qrRegistryFind(gPersistentClasses, name); }

}  // namespace qr
