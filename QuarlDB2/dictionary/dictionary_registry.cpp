/*
 * Keeps one name list per descriptor family and finds classes in it by name. Registering,
 * unregistering and looking up all start by walking up the parent chain to the nearest declared
 * root, which selects the list. A family therefore has to be declared before its classes are
 * registered.
 */
#include "dictionary/dictionary_registry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform_exceptions.h"

namespace qr {

namespace {

struct Entry {
  std::string name;
  const ClassInfo* cls;
};

// Registration happens while modules start and stop, on one thread; lookups
// later only read.
std::vector<const ClassInfo*>& Roots() {
  // A static inside the function is built on first use, so a call from another file's static
  // initialiser finds it ready.
  static std::vector<const ClassInfo*> roots;
  return roots;
}

std::map<const ClassInfo*, std::unique_ptr<std::vector<Entry>>>& Registries() {
  static std::map<const ClassInfo*, std::unique_ptr<std::vector<Entry>>> registries;
  return registries;
}

}  // namespace

void qrDeclareDescriptorFamily(const ClassInfo& root) {
  auto& roots = Roots();
  if (std::find(roots.begin(), roots.end(), &root) == roots.end()) roots.push_back(&root);
}

void qrForgetDescriptorFamily(const ClassInfo& root) {
  auto& roots = Roots();
  // The family's name list is not touched here. Without the root, qrUnregisterDescriptorClass no
  // longer reaches that list, so classes are unregistered first.
  roots.erase(std::remove(roots.begin(), roots.end(), &root), roots.end());
}

const ClassInfo* qrDescriptorFamilyOf(const ClassInfo& cls) {
  const auto& roots = Roots();
  // The walk starts at the class itself, so a root belongs to its own family, and a root below
  // another root wins for its descendants.
  for (const ClassInfo* c = &cls; c; c = c->parent)
    if (std::find(roots.begin(), roots.end(), c) != roots.end()) return c;
  return nullptr;
}

void qrRegisterDescriptorClass(const ClassInfo& cls, std::string_view name) {
  const ClassInfo* family = qrDescriptorFamilyOf(cls);
  if (!family) throw EListError(std::string("No registry for ") + std::string(cls.Name()));
  std::string key(name.empty() ? cls.Name() : name);
  auto& slot = Registries()[family];
  if (!slot) slot = std::make_unique<std::vector<Entry>>();
  for (const Entry& e : *slot)
    if (qrSameText(e.name, key)) throw EListError("String list does not allow duplicates");
  slot->push_back({std::move(key), &cls});
}

void qrUnregisterDescriptorClass(const ClassInfo& cls) {
  const ClassInfo* family = qrDescriptorFamilyOf(cls);
  if (!family) return;
  auto it = Registries().find(family);
  if (it == Registries().end()) return;
  auto& list = *it->second;
  // Entries are matched by ClassInfo address, not by name, which removes further names of the
  // class in the same pass.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return e.cls == &cls; }), list.end());
  if (list.empty()) Registries().erase(it);
}

const ClassInfo* qrLookupDescriptorClass(const ClassInfo& familyMember, std::string_view name) {
  const ClassInfo* family = qrDescriptorFamilyOf(familyMember);
  if (!family) return nullptr;
  auto it = Registries().find(family);
  if (it == Registries().end()) return nullptr;
  for (const Entry& e : *it->second)
    if (qrSameText(e.name, name)) return e.cls;
  return nullptr;
}

}  // namespace qr
