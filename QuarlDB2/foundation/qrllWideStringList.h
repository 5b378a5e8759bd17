// Lists of wide strings whose order and equality come from a pluggable
// comparer and whose strings pass through a pluggable transformer before
// they are stored or looked up; the comparers and transformers themselves,
// which the full-text engines also use on their own to normalise and order
// tokens.
//
// Owns: a list owns its items (string and object reference; the objects are
// not owned) and holds references to its comparer and transformer.
//
// Invariants:
//   1. Every stored string is the transformer's image of what was given, and
//      every lookup transforms its argument first: transformed values are
//      only ever compared with transformed values.
//   2. While Sorted, items are in ascending order of CompareStrings; Put and
//      Insert are refused then.
//   3. A failing operation (index, sorted-list or duplicate error) leaves the
//      list unchanged.
//   4. Comparers answer by sign: any negative value means less, any positive
//      value greater.  Lists act on the sign only.
//   5. Comparers and transformers are immutable after construction and may
//      be shared between threads; lists are not thread-safe.
#pragma once

#include "foundation/locale_services.h"
#include "foundation/platform_stringlist.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllWideString.h"
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// ---- interfaces -------------------------------------------------------------

class IqrWideStringComparer : public virtual IInterface {
 public:
  // Negative, 0 or positive.
  virtual int8_t Compare(const TqrWideString& a, const TqrWideString& b) const = 0;
};

class IqrWideStringTransformer : public virtual IInterface {
 public:
  virtual void Transform(const TqrWideString& source, TqrWideString& dest) const = 0;
};

using IqrWideStringComparerRef = IntfPtr<IqrWideStringComparer>;
using IqrWideStringTransformerRef = IntfPtr<IqrWideStringTransformer>;
using TqrWideStringTransformers = std::vector<IqrWideStringTransformerRef>;

// ---- comparers ----------------------------------------------------------------

// The characters' bytes in memory order (low byte first), unsigned; on a tie
// the shorter string is smaller.
class TqrWideStringByteComparer : public TqrInterfacedObject, public IqrWideStringComparer {
  QR_CLASS(TqrWideStringByteComparer, TqrInterfacedObject)
 public:
  int8_t Compare(const TqrWideString& a, const TqrWideString& b) const override;
};

class TqrBaseWideStringCompareStringComparer : public TqrInterfacedObject, public IqrWideStringComparer {
  QR_CLASS(TqrBaseWideStringCompareStringComparer, TqrInterfacedObject)
 public:
  TqrBaseWideStringCompareStringComparer(LCID locale, uint32_t flags) : Locale(locale), Flags(flags) {}
  const LCID Locale;
  const uint32_t Flags;
};

// Locale collation with CompareString flags: with either string empty the
// lengths decide; otherwise -1, 0 or 1, or -2 when the locale or the flags
// cannot be collated.
class TqrWideStringCompareStringWComparer : public TqrBaseWideStringCompareStringComparer {
  QR_CLASS(TqrWideStringCompareStringWComparer, TqrBaseWideStringCompareStringComparer)
 public:
  TqrWideStringCompareStringWComparer(LCID locale, uint32_t flags);
  int8_t Compare(const TqrWideString& a, const TqrWideString& b) const override;

 private:
  std::shared_ptr<const TqrCollator> collator_;
};

// ---- transformers -------------------------------------------------------------

class TqrWideStringNullTransformer : public TqrInterfacedObject, public IqrWideStringTransformer {
  QR_CLASS(TqrWideStringNullTransformer, TqrInterfacedObject)
 public:
  void Transform(const TqrWideString& source, TqrWideString& dest) const override { dest = source; }
};

// FoldString with the given flags; a failure raises the operating-system
// error with the action "TqrWideStringFoldStringTransformer.Transform/FoldStringW/1".
class TqrWideStringFoldStringTransformer : public TqrInterfacedObject, public IqrWideStringTransformer {
  QR_CLASS(TqrWideStringFoldStringTransformer, TqrInterfacedObject)
 public:
  explicit TqrWideStringFoldStringTransformer(uint32_t flags) : Flags(flags) {}
  void Transform(const TqrWideString& source, TqrWideString& dest) const override;
  const uint32_t Flags;
};

class TqrWideStringPreComposeTransformer : public TqrWideStringFoldStringTransformer {
  QR_CLASS(TqrWideStringPreComposeTransformer, TqrWideStringFoldStringTransformer)
 public:
  TqrWideStringPreComposeTransformer() : TqrWideStringFoldStringTransformer(MAP_PRECOMPOSED) {}
};

QR_DECLARE_ENGINE_EXCEPTION(EqrWideStringLocaleMappingTransformerException, EqrBaseException);

// The module's locale mapping routine with the given locale and flags.
// Sort-key mapping is refused at construction (`qrErrNotSupported` (12289)).
class TqrWideStringLocaleMappingTransformer : public TqrInterfacedObject, public IqrWideStringTransformer {
  QR_CLASS(TqrWideStringLocaleMappingTransformer, TqrInterfacedObject)
 public:
  TqrWideStringLocaleMappingTransformer(LCID locale, uint32_t flags);
  void Transform(const TqrWideString& source, TqrWideString& dest) const override;
  const LCID Locale;
  const uint32_t Flags;
};

class TqrWideStringLowerCaseTransformer : public TqrWideStringLocaleMappingTransformer {
  QR_CLASS(TqrWideStringLowerCaseTransformer, TqrWideStringLocaleMappingTransformer)
 public:
  explicit TqrWideStringLowerCaseTransformer(LCID locale)
      : TqrWideStringLocaleMappingTransformer(locale, LCMAP_LOWERCASE) {}
};

class TqrWideStringUpperCaseTransformer : public TqrWideStringLocaleMappingTransformer {
  QR_CLASS(TqrWideStringUpperCaseTransformer, TqrWideStringLocaleMappingTransformer)
 public:
  explicit TqrWideStringUpperCaseTransformer(LCID locale)
      : TqrWideStringLocaleMappingTransformer(locale, LCMAP_UPPERCASE) {}
};

// The first MaxLength characters, one fewer when the last kept one would be
// a high surrogate, so no surrogate pair is split.
class TqrWideStringTruncateTransformer : public TqrInterfacedObject, public IqrWideStringTransformer {
  QR_CLASS(TqrWideStringTruncateTransformer, TqrInterfacedObject)
 public:
  explicit TqrWideStringTruncateTransformer(int32_t maxLength) : MaxLength(maxLength) {}
  void Transform(const TqrWideString& source, TqrWideString& dest) const override;
  const int32_t MaxLength;
};

// Each transformer in order, each on the previous one's result.
class TqrWideStringTransformerHub : public TqrInterfacedObject, public IqrWideStringTransformer {
  QR_CLASS(TqrWideStringTransformerHub, TqrInterfacedObject)
 public:
  explicit TqrWideStringTransformerHub(TqrWideStringTransformers transformers)
      : Transformers(std::move(transformers)) {}
  void Transform(const TqrWideString& source, TqrWideString& dest) const override;
  const TqrWideStringTransformers Transformers;
};

// ---- lists --------------------------------------------------------------------

// What a value of the "WideStrings" property was written as.
enum class TqrWideStringsValueKind { ByteString, Utf8String, WideString };

class TqrWideStrings : public TqrObject {
  QR_CLASS(TqrWideStrings, TqrObject)
 public:
  // A nil comparer becomes a byte comparer, a nil transformer a null one.
  TqrWideStrings(IqrWideStringComparerRef comparer = nullptr, IqrWideStringTransformerRef transformer = nullptr);

  void BeginUpdate();
  void EndUpdate();
  // Same count and every pair at the same index equal by this list's
  // CompareStrings.
  bool Equals(const TqrWideStrings& other) const;
  void InsertObject(int index, const TqrWideString& s, TqrObject* obj);
  // Raises EStringListError with msg formatted with value.
  [[noreturn]] static void Error(std::string_view msg, int value);

  // Clear, then every string and object of source.
  virtual void Assign(const TqrWideStrings& source);
  // Clear, then every byte string converted with the default code page.
  virtual void Assign(const std::vector<std::string>& source);
  // dest is cleared and receives every string.
  virtual void AssignTo(TqrWideStrings& dest) const;
  // dest is cleared and receives every string converted to the default code
  // page.
  virtual void AssignTo(std::vector<std::string>& dest) const;

  virtual int GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int) {}
  virtual int GetCount() const = 0;
  virtual void Get(int index, TqrWideString& s) const = 0;
  virtual void Put(int index, const TqrWideString& s) = 0;
  virtual TqrObject* GetObject(int index) const { return nullptr; }
  virtual void PutObject(int index, TqrObject* obj) = 0;
  // All strings joined with U+2028 between them.
  virtual void GetText(TqrWideString& text) const;
  // Clears and adds one string per line; lines end at NUL, LF, VT, FF, CR,
  // CR LF, U+2028 and U+2029; a final line end adds no empty line.
  virtual void SetText(const TqrWideString& text);
  virtual int8_t CompareStrings(const TqrWideString& a, const TqrWideString& b) const;
  virtual void TransformString(const TqrWideString& s, TqrWideString& t) const;
  virtual void Clear() = 0;
  virtual int Add(const TqrWideString& s);
  virtual int AddObject(const TqrWideString& s, TqrObject* obj);
  virtual void Insert(int index, const TqrWideString& s) = 0;
  virtual void Delete(int index) = 0;
  // codePage -1: the default code page.
  virtual void AddStrings(const std::vector<std::string>& strings, int32_t codePage);
  virtual void AddWideStrings(const TqrWideStrings& strings);
  virtual void Exchange(int i, int j);
  // newIndex counts without the moved item; a refused move (an index out of
  // bounds, a sorted list) leaves the list unchanged.
  virtual void Move(int curIndex, int newIndex);
  virtual void JoinText(const TqrWideString& separator, TqrWideString& text) const;
  virtual int IndexOf(const TqrWideString& s) const;
  // An open failure raises the operating-system error with the action
  // "TqrWideStrings.LoadFromFile" / "TqrWideStrings.SaveToFile".
  virtual void LoadFromFile(const std::string& fileName, bool unicode, int32_t codePage);
  // From the stream's position to its end: a byte-order mark (FF FE or FE FF)
  // decides UTF-16 whatever `unicode` says; else UTF-16LE when unicode, else
  // bytes in codePage (-1: the default).
  virtual void LoadFromStream(std::istream& stream, bool unicode, int32_t codePage);
  // UTF-16LE lines joined with U+2028 when unicode (FF FE first when
  // writeBOM); else bytes in codePage (-1: the default) with CR LF between
  // lines, since no single-byte code page holds U+2028.
  virtual void SaveToFile(const std::string& fileName, bool unicode, int32_t codePage, bool writeBOM);
  virtual void SaveToStream(std::ostream& stream, bool unicode, int32_t codePage, bool writeBOM) const;
  // LoadFromStream over bytes in memory.
  void LoadFromBytes(std::string_view bytes, bool unicode, int32_t codePage);
  std::string SaveToBytes(bool unicode, int32_t codePage, bool writeBOM) const;

  // The "WideStrings" property of settings streams: whether it is written
  // (ancestor: the ancestor's list, or nullptr; hasOtherAncestor: an
  // ancestor of another kind), the value written, and reading a value.
  bool WideStringsPropertyStored(const TqrWideStrings* ancestor, bool hasOtherAncestor) const;
  TqrWideString WriteWideStringsProperty() const;
  void ReadWideStringsProperty(TqrWideStringsValueKind kind, std::string_view bytes);
  void ReadWideStringsProperty(const TqrWideString& value) { SetText(value); }

  int Count() const { return GetCount(); }
  TqrWideString Strings(int index) const {
    TqrWideString s;
    Get(index, s);
    return s;
  }
  const IqrWideStringComparerRef& Comparer() const { return Comparer_; }
  const IqrWideStringTransformerRef& Transformer() const { return Transformer_; }
  int UpdateCount() const { return UpdateCount_; }

 protected:
  virtual void SetUpdateState(bool updating) {}

 private:
  int32_t UpdateCount_ = 0;
  IqrWideStringComparerRef Comparer_;
  IqrWideStringTransformerRef Transformer_;
};

struct TqrWideStringItem {
  TqrWideString FString;
  TqrObject* FObject = nullptr;
};

class TqrWideStringList : public TqrWideStrings {
  QR_CLASS(TqrWideStringList, TqrWideStrings)
 public:
  using TNotifyEvent = std::function<void(TqrWideStringList*)>;

  using TqrWideStrings::TqrWideStrings;
  ~TqrWideStringList() override;

  int GetCapacity() const override { return static_cast<int>(List_.size()); }
  void SetCapacity(int n) override;
  int GetCount() const override { return Count_; }
  void Get(int index, TqrWideString& s) const override;
  void Put(int index, const TqrWideString& s) override;
  TqrObject* GetObject(int index) const override;
  void PutObject(int index, TqrObject* obj) override;
  void Clear() override;
  int Add(const TqrWideString& s) override;
  void Insert(int index, const TqrWideString& s) override;
  void Delete(int index) override;
  void Exchange(int i, int j) override;
  int IndexOf(const TqrWideString& s) const override;

  virtual void Changed();
  virtual void Changing();
  // Binary search for the transformed s; the index found, or where it
  // belongs.  Meaningful on a sorted list.
  virtual bool Find(const TqrWideString& s, int& index) const;
  virtual void Sort();

  bool Sorted() const { return Sorted_; }
  // Sorts the list when it turns true.
  void SetSorted(bool value);
  TDuplicates Duplicates = dupIgnore;
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  void SetUpdateState(bool updating) override;

 private:
  void CheckIndex(int index, int count) const;
  bool FindTransformed(const TqrWideString& t, int& index) const;
  void Grow();
  void InsertItem(int index, TqrWideString s);
  void QuickSort(int lo, int hi);

  std::vector<TqrWideStringItem> List_;  // its size is the capacity
  int32_t Count_ = 0;
  bool Sorted_ = false;
};

}  // namespace qr
