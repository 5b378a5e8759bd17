// Referential-integrity descriptors: which fields of a table refer to the
// key of another table (or of itself, or of a nested table), and what
// happens to the referring rows when the referred row is deleted or its key
// changed.
//
// The declarations live in the table's custom descriptors under the name
// "RefIntegrity" (qrGetRefIntegrityDescriptor) and travel with the
// dictionary.  The tree:
//   TqrRefIntegrityDescriptor ── references (owned, ordered)
//     TqrReferenceDescriptor ── target cursor (owned, always present)
//                             ── target index name
//                             ── sources (owned, ordered)
//                             ── actions (owned, ordered)
// The engine that enforces them is built on storage; these classes only
// describe and check.
//
// Invariants:
//   1. A field source follows its field through insertions, moves and
//      removals of other fields, and refuses (`qrErrObjectInUse` (15502)) the removal of its own.
//   2. A body written for a peer below 20000 carries no password and no
//      option flag; a descriptor that has one refuses (`qrErrIncompatibleVersion` (12039)) instead of
//      losing it.
//   3. Reading a body replaces what the descriptor held (so copying one
//      descriptor onto another never doubles its references).
#pragma once

#include "dictionary/table_descriptors.h"
#include "foundation/platform_exceptions.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TqrFieldDescriptor;
class TqrFieldsDescriptor;

// The platform's failed class cast ("Invalid class typecast").
QR_DECLARE_EXCEPTION(EInvalidCast, Exception);

QR_DECLARE_EXCEPTION(EqrRefIntegrityDescriptorException, EqrBaseCustomDescriptorException);
QR_DECLARE_EXCEPTION(EqrReferenceDescriptorException, EqrDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrBaseTargetCursorDescriptorException, EqrDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrCloneTargetCursorDescriptorException, EqrBaseTargetCursorDescriptorException);
QR_DECLARE_EXCEPTION(EqrTableTargetCursorDescriptorException, EqrBaseTargetCursorDescriptorException);
QR_DECLARE_EXCEPTION(EqrRelativeTargetCursorDescriptorException, EqrBaseTargetCursorDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseSourceDescriptorException, EqrDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrFieldSourceDescriptorException, EqrBaseSourceDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseActionDescriptorException, EqrDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrCascadeDeleteActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrClearDeleteActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrSetDefaultDeleteActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrBlockDeleteActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrCascadeModifyActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrClearModifyActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrSetDefaultModifyActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrBlockModifyActionDescriptorException, EqrBaseActionDescriptorException);
QR_DECLARE_EXCEPTION(EqrTargetRequiredActionDescriptorException, EqrBaseActionDescriptorException);

// The name of the custom descriptor that holds a table's references.
extern const char* const qrRefIntegrityName;

// ---- target cursors ------------------------------------------------------------

class TqrBaseTargetCursorDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseTargetCursorDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseTargetCursorDescriptorException)
 public:
  virtual std::string GetTargetTableName() const = 0;
  // True for a table descriptor whose name is the target's (ignoring case).
  bool AppliesTo(const TqrDictionaryItem* item) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  // The table whose custom descriptors hold this reference.
  TqrBaseTableDescriptor* OwningTable() const;
};

// The referred rows are in the referring table itself.
class TqrCloneTargetCursorDescriptor : public TqrBaseTargetCursorDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCloneTargetCursorDescriptor, TqrBaseTargetCursorDescriptor)
  QR_ITEM_EXCEPTION(EqrCloneTargetCursorDescriptorException)
 public:
  std::string GetTargetTableName() const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

// Another table of the database, opened with a password.
class TqrTableTargetCursorDescriptor : public TqrBaseTargetCursorDescriptor {
  QR_DESCRIPTOR_CLASS(TqrTableTargetCursorDescriptor, TqrBaseTargetCursorDescriptor)
  QR_ITEM_EXCEPTION(EqrTableTargetCursorDescriptorException)
 public:
  std::string GetTargetTableName() const override { return tableName_; }
  const std::string& GetTableName() const { return tableName_; }
  // A qualified table name; the name check's code (`qrErrInvalidTableName` (10039), `qrErrNoSuchTable` (10024)) is raised.
  void SetTableName(const std::string& name);
  const std::string& GetPassword() const { return password_; }
  void SetPassword(const std::string& password);

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  std::string tableName_;
  std::string password_;
};

// A nested table: a ":" path from the owning table when it begins with ".",
// else from the root dictionary.
class TqrRelativeTargetCursorDescriptor : public TqrBaseTargetCursorDescriptor {
  QR_DESCRIPTOR_CLASS(TqrRelativeTargetCursorDescriptor, TqrBaseTargetCursorDescriptor)
  QR_ITEM_EXCEPTION(EqrRelativeTargetCursorDescriptorException)
 public:
  std::string GetTargetTableName() const override;
  const std::string& GetTablePath() const { return tablePath_; }
  void SetTablePath(const std::string& path);
  // The nested table the path names (`qrErrNoSuchTable` (10024) when there is none).
  TqrBaseTableDescriptor* ResolveTarget() const;

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  std::string tablePath_;
};

// ---- sources -------------------------------------------------------------------------

class TqrBaseSourceDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseSourceDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseSourceDescriptorException)
 public:
  bool GetNullFlag() const { return nullFlag_; }
  void SetNullFlag(bool value);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  bool nullFlag_ = false;
};

// One field of the referring row.
class TqrFieldSourceDescriptor : public TqrBaseSourceDescriptor {
  QR_DESCRIPTOR_CLASS(TqrFieldSourceDescriptor, TqrBaseSourceDescriptor)
  QR_ITEM_EXCEPTION(EqrFieldSourceDescriptorException)
 public:
  // Listens to the related fields descriptor's renumbering.
  void Create(TqrObject* owner) override;
  int32_t GetFieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // The field of that number in the related fields descriptor, or null.
  TqrFieldDescriptor* GetFieldDescriptor() const;

  void FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  TqrFieldsDescriptor* RelatedFields() const;
  int32_t fieldNumber_ = -1;
};

// ---- actions -------------------------------------------------------------------------

class TqrBaseActionDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseActionDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseActionDescriptorException)
 public:
  bool GetNullFlag() const { return nullFlag_; }
  void SetNullFlag(bool value);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  // The base body followed by the action class's version 1.
  void WriteActionBody(TqrWriter& writer, int32_t peerVersion) const;
  void ReadActionBody(TqrReader& reader);

 private:
  bool nullFlag_ = false;
};

// The action classes carry no data; their bodies add their own version.
#define QR_REFINT_ACTION_CLASS(Name)                                                          \
  class Tqr##Name##Descriptor : public TqrBaseActionDescriptor {                              \
    QR_DESCRIPTOR_CLASS(Tqr##Name##Descriptor, TqrBaseActionDescriptor)                       \
    QR_ITEM_EXCEPTION(Eqr##Name##DescriptorException)                                         \
   public:                                                                                    \
    void WriteTo(TqrWriter& writer, int32_t peerVersion) const override {                     \
      WriteActionBody(writer, peerVersion);                                                   \
    }                                                                                         \
    void ReadFrom(TqrReader& reader) override { ReadActionBody(reader); }                     \
  };

QR_REFINT_ACTION_CLASS(CascadeDeleteAction)
QR_REFINT_ACTION_CLASS(ClearDeleteAction)
QR_REFINT_ACTION_CLASS(SetDefaultDeleteAction)
QR_REFINT_ACTION_CLASS(BlockDeleteAction)
QR_REFINT_ACTION_CLASS(CascadeModifyAction)
QR_REFINT_ACTION_CLASS(ClearModifyAction)
QR_REFINT_ACTION_CLASS(SetDefaultModifyAction)
QR_REFINT_ACTION_CLASS(BlockModifyAction)
QR_REFINT_ACTION_CLASS(TargetRequiredAction)

#undef QR_REFINT_ACTION_CLASS

// ---- references ----------------------------------------------------------------------

class TqrReferenceDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrReferenceDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrReferenceDescriptorException)
 public:
  // Makes the target cursor of the class (default
  // TqrTableTargetCursorDescriptor).
  virtual void Create(TqrObject* owner, const ClassInfo* targetClass);

  TqrBaseTargetCursorDescriptor* GetTargetCursor() const { return target_.get(); }
  const std::string& GetTargetIndexName() const { return targetIndexName_; }
  void SetTargetIndexName(const std::string& name);

  // Appends a new source (default TqrFieldSourceDescriptor) or action
  // (default TqrBlockDeleteActionDescriptor).
  TqrBaseSourceDescriptor* AddSource(const ClassInfo* cls = nullptr);
  TqrBaseActionDescriptor* AddAction(const ClassInfo* cls = nullptr);
  int32_t SourceCount() const { return static_cast<int32_t>(sources_.size()); }
  TqrBaseSourceDescriptor* GetSource(int32_t i) const { return sources_.at(static_cast<size_t>(i)); }
  int32_t ActionCount() const { return static_cast<int32_t>(actions_.size()); }
  TqrBaseActionDescriptor* GetAction(int32_t i) const { return actions_.at(static_cast<size_t>(i)); }

  // True for the index this reference's sources must match: an index
  // descriptor of the target's name in the target table.
  bool AppliesTo(const TqrDictionaryItem* item) const override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  using TqrDictionaryItem::Create;
  void FreeParts();
  qrOwned<TqrBaseTargetCursorDescriptor> target_;
  std::string targetIndexName_;
  TqrOwnedItemList<TqrBaseSourceDescriptor> sources_;
  TqrOwnedItemList<TqrBaseActionDescriptor> actions_;
};

class TqrRefIntegrityDescriptor : public TqrBaseCustomDescriptor {
  QR_DESCRIPTOR_CLASS(TqrRefIntegrityDescriptor, TqrBaseCustomDescriptor)
  QR_ITEM_EXCEPTION(EqrRefIntegrityDescriptorException)
 public:
  // Appends a reference of the class (default TqrReferenceDescriptor) with a
  // target cursor of the other class (default
  // TqrTableTargetCursorDescriptor).
  TqrReferenceDescriptor* AddReference(const ClassInfo* referenceClass = nullptr,
                                       const ClassInfo* targetClass = nullptr);
  // A position out of range does nothing.
  void RemoveReference(int32_t position);
  int32_t Count() const { return static_cast<int32_t>(references_.size()); }
  TqrReferenceDescriptor* GetReference(int32_t i) const { return references_.at(static_cast<size_t>(i)); }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  void FreeReferences();
  TqrOwnedItemList<TqrReferenceDescriptor> references_;
};

// The table's "RefIntegrity" descriptor, added when absent.  A custom
// descriptor of that name but of another class raises EInvalidCast.
TqrRefIntegrityDescriptor* qrGetRefIntegrityDescriptor(TqrBaseTableDescriptor& table);
// The same, or null when the table has none.
TqrRefIntegrityDescriptor* qrFindRefIntegrityDescriptor(const TqrBaseTableDescriptor& table);

// Registers the fifteen classes in their families.
void qrRegisterRefIntegrityDescriptors();
void qrUnregisterRefIntegrityDescriptors();

}  // namespace qr
