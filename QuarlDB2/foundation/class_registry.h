// Registries of classes by name.
//
// The engine creates engines and descriptors by the names a dictionary
// stores, so modules register their classes at start-up and remove them at
// shut-down.  A registry is a sorted list of (name, class) pairs; names are
// identifiers, compared without case; duplicates are refused.  A registry
// variable holds null until its first registration and is freed again when
// its last entry is removed (qrRegistryAdd / qrRegistryRemoveClass).
//
// Also here: the platform's registry of persistent classes (qrRegisterClass,
// qrGetClass), where components look up their related classes.
#pragma once

#include "foundation/class_info.h"
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrClassRegistry {
 public:
  // Adds the pair; a name already present raises EStringListError
  // "String list does not allow duplicates".
  void Add(std::string_view name, const ClassInfo& cls);
  // Index of the name, or -1.
  int IndexOf(std::string_view name) const;
  // The class registered under the name, or null.
  const ClassInfo* Find(std::string_view name) const;
  // Removes every entry of the class, from the last to the first; answers how
  // many were removed.
  int RemoveClass(const ClassInfo& cls);

  size_t Count() const { return entries_.size(); }
  const std::string& Name(size_t i) const { return entries_[i].name; }
  const ClassInfo& Class(size_t i) const { return *entries_[i].cls; }

 private:
  struct Entry {
    std::string name;
    const ClassInfo* cls;
  };
  // First index whose name is not below `name`.
  size_t LowerBound(std::string_view name) const;
  std::vector<Entry> entries_;
};

// Adds to the registry held by `registry`, creating it when it is null.
void qrRegistryAdd(TqrClassRegistry*& registry, std::string_view name, const ClassInfo& cls);
// Removes the class's entries and frees the registry when it became empty.
void qrRegistryRemoveClass(TqrClassRegistry*& registry, const ClassInfo& cls);
// Null when the registry does not exist or holds no such name.
const ClassInfo* qrRegistryFind(const TqrClassRegistry* registry, std::string_view name);

// ASCII case-insensitive three-way comparison of identifiers.
int qrCompareIdent(std::string_view a, std::string_view b);

// The registry of persistent classes.  Registering a class twice does
// nothing; another class under a registered name raises EFilerError
// "A class named %s already exists".
void qrRegisterClass(const ClassInfo& cls);
void qrUnRegisterClass(const ClassInfo& cls);
const ClassInfo* qrGetClass(std::string_view name);

}  // namespace qr
