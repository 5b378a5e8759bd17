// Class metadata for the engine's class families.
//
// Engines, descriptors and exceptions are found by the names a dictionary or a
// message stores, and messages print class names; C++ RTTI gives neither a
// stable spelling nor a parent chain, so each class declares one static
// ClassInfo with QR_ROOT_CLASS / QR_CLASS.  Names are ASCII and compared
// without case, as the engine compares identifiers.
#pragma once

#include <string>
#include <string_view>

namespace qr {

class TqrObject;

struct ClassInfo {
  const char* name;
  const ClassInfo* parent;
  // Makes a new instance for registries that create objects by name; null for
  // abstract classes and for classes nobody creates by name.
  TqrObject* (*factory)() = nullptr;

  std::string_view Name() const { return name; }
  bool InheritsFrom(const ClassInfo& other) const {
    for (const ClassInfo* c = this; c; c = c->parent)
      if (c == &other) return true;
    return false;
  }
};

// ASCII case-insensitive equality, the rule for engine identifiers.
bool qrSameText(std::string_view a, std::string_view b);

}  // namespace qr

// Declares the root of a class family: a static StaticClass() and the virtual
// ClassType() / ClassName() / InheritsFrom() every descendant answers.
#define QR_ROOT_CLASS(Cls)                                                        \
 public:                                                                          \
  static const ::qr::ClassInfo& StaticClass() {                                   \
    static const ::qr::ClassInfo ci{#Cls, nullptr, nullptr};                      \
    return ci;                                                                    \
  }                                                                               \
  virtual const ::qr::ClassInfo& ClassType() const { return StaticClass(); }      \
  std::string_view ClassName() const { return ClassType().Name(); }               \
  bool InheritsFrom(const ::qr::ClassInfo& c) const {                             \
    return ClassType().InheritsFrom(c);                                           \
  }                                                                               \
  template <class T_>                                                             \
  bool Is() const { return InheritsFrom(T_::StaticClass()); }                     \
                                                                                  \
 private:

// Declares a class below Parent in its family.
#define QR_CLASS(Cls, Parent)                                                     \
 public:                                                                          \
  static const ::qr::ClassInfo& StaticClass() {                                   \
    static const ::qr::ClassInfo ci{#Cls, &Parent::StaticClass(), nullptr};       \
    return ci;                                                                    \
  }                                                                               \
  const ::qr::ClassInfo& ClassType() const override { return StaticClass(); }     \
                                                                                  \
 private:

// As QR_CLASS, for a class that registries create by name; Factory is an
// expression of type TqrObject*(*)() (usually a lambda without captures).
#define QR_CLASS_WITH_FACTORY(Cls, Parent, Factory)                               \
 public:                                                                          \
  static const ::qr::ClassInfo& StaticClass() {                                   \
    static const ::qr::ClassInfo ci{#Cls, &Parent::StaticClass(), Factory};       \
    return ci;                                                                    \
  }                                                                               \
  const ::qr::ClassInfo& ClassType() const override { return StaticClass(); }     \
                                                                                  \
 private:
