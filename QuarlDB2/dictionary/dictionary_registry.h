// The registries through which the dictionary stream finds descriptor
// classes by name.
//
// Each descriptor family (files, fields, keys, indices, ...) has its own
// registry: a class is looked up in the registry of its family, which is
// the nearest family root among the class and its ancestors.  Names compare
// without case; a class may be registered under further names.
#pragma once

#include <string_view>

#include "foundation/class_info.h"

namespace qr {

// Makes cls the root of a family with a registry of its own.
void qrDeclareDescriptorFamily(const ClassInfo& root);
void qrForgetDescriptorFamily(const ClassInfo& root);
// The family root of a class, or null when it belongs to no family.
const ClassInfo* qrDescriptorFamilyOf(const ClassInfo& cls);
// Registers cls under name (its class name when empty) in its family's
// registry; a name already there raises EListError.
void qrRegisterDescriptorClass(const ClassInfo& cls, std::string_view name = {});
// Removes every name of cls; the last removal frees the registry.
void qrUnregisterDescriptorClass(const ClassInfo& cls);
// The class registered under name in the family of familyMember, or null.
const ClassInfo* qrLookupDescriptorClass(const ClassInfo& familyMember, std::string_view name);

}  // namespace qr
