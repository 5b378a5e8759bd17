// The full-text token pipeline: tokens, the sources that make them from a
// record (field extractors and their hub) and the filters that split and
// normalise them (separator and transformer filters, filter hubs).
//
// A pipeline is a chain of sources read one token at a time: Reset starts
// it again, NextToken answers the next token or null at the end.  An
// extractor turns one field of the record given to SetRecord into at most
// one token, the field's whole text; separator filters cut tokens into
// words and give each the gap before it as its distance; transformer
// filters map each token's text.  The token indices read the last stage.
//
// Invariants:
//   1. Tokens are immutable and shared by reference count; a filter that
//      changes nothing passes the same token object on.
//   2. Every source reads from sources it does not own, except that a hub
//      owns its members and an extractor owns its own filter hub; members
//      are freed before the hub.
//   3. Separator filters never make an empty token; a token's field is the
//      position of the extractor that delivered it in its hub.
//   4. A field is read within its bytes in the record: a null-terminated
//      string without terminator ends at the field end.
#pragma once

#include "dictionary/field_descriptors.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrllWideStringCategories.h"
#include "foundation/qrllWideStringList.h"
#include "storage/tables/qrsrFulltextEngineBase.h"
#include <cstdint>
#include <vector>

namespace qr {

class IqrToken : public virtual IInterface {
 public:
  virtual const TqrWideString& GetToken() const = 0;
  // The gap in positions before the token.
  virtual int32_t GetDistance() const = 0;
  // The position of the delivering extractor in its hub.
  virtual int16_t GetField() const = 0;
};
using IqrTokenRef = IntfPtr<IqrToken>;

class TqrToken : public TqrInterfacedObject, public IqrToken {
  QR_CLASS(TqrToken, TqrInterfacedObject)
 public:
  TqrToken(TqrWideString text, int32_t distance, int16_t field)
      : text_(std::move(text)), distance_(distance), field_(field) {}
  const TqrWideString& GetToken() const override { return text_; }
  int32_t GetDistance() const override { return distance_; }
  int16_t GetField() const override { return field_; }

 private:
  const TqrWideString text_;
  const int32_t distance_;
  const int16_t field_;
};

IqrTokenRef qrMakeToken(TqrWideString text, int32_t distance, int16_t field);

// ---- sources -------------------------------------------------------------------

class TqrBaseTokenSourceCursorEngine : public TqrObject {
  QR_CLASS(TqrBaseTokenSourceCursorEngine, TqrObject)
 public:
  // Starts again from the first token.
  virtual void Reset() {}
  // The next token; null at the end.
  virtual IqrTokenRef NextToken() { return nullptr; }
};

class TqrTokenFilterHubCursorEngine;

// An extractor: tokens of the record given by SetRecord, through its own
// filter hub when it has one.
class TqrBaseTokenExtractorCursorEngine : public TqrBaseTokenSourceCursorEngine {
  QR_CLASS(TqrBaseTokenExtractorCursorEngine, TqrBaseTokenSourceCursorEngine)
 public:
  // record may be null (no record: no tokens); it must stay valid until
  // the tokens are read.
  virtual void SetRecord(const uint8_t* record, bool beforeImage, int64_t refNr);
  // The extractor's own tokens, before its filter hub.
  virtual void ResetExtractor() {}
  virtual IqrTokenRef NextExtractedToken() { return nullptr; }

  void Reset() override;
  IqrTokenRef NextToken() override;
  // The filter hub of this extractor's tokens, made on first use and owned.
  TqrTokenFilterHubCursorEngine& FilterHub();
  void BeforeDestruction() override;

 private:
  class Redirector;
  Redirector* redirector_ = nullptr;             // owned
  TqrTokenFilterHubCursorEngine* filters_ = nullptr;  // owned
};

// The tokens of its members in order, each carrying the member's position
// as its field.
class TqrTokenExtractorHubCursorEngine : public TqrBaseTokenExtractorCursorEngine {
  QR_CLASS(TqrTokenExtractorHubCursorEngine, TqrBaseTokenExtractorCursorEngine)
 public:
  // Takes ownership of the member (made with qr::create).
  void AddExtractor(TqrBaseTokenExtractorCursorEngine* member);
  int32_t Count() const { return static_cast<int32_t>(members_.size()); }

  void SetRecord(const uint8_t* record, bool beforeImage, int64_t refNr) override;
  void ResetExtractor() override;
  IqrTokenRef NextExtractedToken() override;
  void BeforeDestruction() override;

 private:
  std::vector<TqrBaseTokenExtractorCursorEngine*> members_;  // owned
  size_t current_ = 0;
};

// The whole text of one string field (short, null-terminated or wide) or
// memo (narrow or wide, read through the server cursor) as one token of
// distance 0; null fields, empty texts and other types give none.  Narrow
// texts are read in the field's storage code page.
class TqrFieldTokenExtractorCursorEngine : public TqrBaseTokenExtractorCursorEngine {
  QR_CLASS(TqrFieldTokenExtractorCursorEngine, TqrBaseTokenExtractorCursorEngine)
 public:
  // The descriptors and the cursor must outlive the engine; without a
  // cursor memos give no tokens.
  TqrFieldTokenExtractorCursorEngine(TqrFieldsDescriptor& fields, int32_t fieldNumber,
                                     IqrFulltextCursor* cursor = nullptr);
  void SetRecord(const uint8_t* record, bool beforeImage, int64_t refNr) override;
  void ResetExtractor() override { used_ = false; }
  IqrTokenRef NextExtractedToken() override;

 private:
  TqrFieldsDescriptor& fields_;
  TqrFieldDescriptor* field_;
  int32_t fieldNumber_;
  uint16_t codePage_ = 0;
  IqrFulltextCursor* cursor_ = nullptr;
  const uint8_t* record_ = nullptr;
  bool beforeImage_ = false;
  bool used_ = false;

  // A memo's bytes (up to count) through the cursor; false when the cursor
  // answers an error.
  bool ReadMemo(const uint8_t* data, size_t size, bool wide, std::string& bytes);
};

// ---- filters ---------------------------------------------------------------------

class TqrBaseTokenFilterCursorEngine : public TqrBaseTokenSourceCursorEngine {
  QR_CLASS(TqrBaseTokenFilterCursorEngine, TqrBaseTokenSourceCursorEngine)
 public:
  // The source is not owned.
  void SetSource(TqrBaseTokenSourceCursorEngine* source) { source_ = source; }
  TqrBaseTokenSourceCursorEngine* Source() const { return source_; }
  void Reset() override {
    if (source_) source_->Reset();
  }

 protected:
  IqrTokenRef NextFromSource() { return source_ ? source_->NextToken() : nullptr; }

 private:
  TqrBaseTokenSourceCursorEngine* source_ = nullptr;
};

// Its members applied in order to its source's tokens.
class TqrTokenFilterHubCursorEngine : public TqrBaseTokenFilterCursorEngine {
  QR_CLASS(TqrTokenFilterHubCursorEngine, TqrBaseTokenFilterCursorEngine)
 public:
  // Takes ownership of the member, which reads from the last stage so far.
  // Members are added before the hub is read.
  void AddFilter(TqrBaseTokenFilterCursorEngine* member);
  int32_t Count() const { return static_cast<int32_t>(members_.size()); }
  void Reset() override;
  IqrTokenRef NextToken() override;
  void BeforeDestruction() override;

 private:
  std::vector<TqrBaseTokenFilterCursorEngine*> members_;  // owned
};

class TqrBaseSeparatorTokenFilterCursorEngine : public TqrBaseTokenFilterCursorEngine {
  QR_CLASS(TqrBaseSeparatorTokenFilterCursorEngine, TqrBaseTokenFilterCursorEngine)
 public:
  explicit TqrBaseSeparatorTokenFilterCursorEngine(int32_t separatorDistance) : separatorDistance_(separatorDistance) {}
  virtual bool IsSeparator(char16_t c) const = 0;
  void Reset() override;
  IqrTokenRef NextToken() override;

 private:
  const int32_t separatorDistance_;
  IqrTokenRef input_;
  size_t position_ = 0;
  int32_t nextDistance_ = 0;
};

class TqrWideCharSeparatorTokenFilterCursorEngine : public TqrBaseSeparatorTokenFilterCursorEngine {
  QR_CLASS(TqrWideCharSeparatorTokenFilterCursorEngine, TqrBaseSeparatorTokenFilterCursorEngine)
 public:
  TqrWideCharSeparatorTokenFilterCursorEngine(char16_t separator, int32_t separatorDistance = 1)
      : TqrBaseSeparatorTokenFilterCursorEngine(separatorDistance), separator_(separator) {}
  bool IsSeparator(char16_t c) const override { return c == separator_; }

 private:
  const char16_t separator_;
};

// Categories 9, 10, 11, 21-25, 44, 45 and 53: blanks, line and paragraph
// separators, and opening, closing, quotation and other punctuation.
constexpr TqrCategorySet qrDefaultSeparatorCategories = {0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20};

class TqrCategorySeparatorTokenFilterCursorEngine : public TqrBaseSeparatorTokenFilterCursorEngine {
  QR_CLASS(TqrCategorySeparatorTokenFilterCursorEngine, TqrBaseSeparatorTokenFilterCursorEngine)
 public:
  explicit TqrCategorySeparatorTokenFilterCursorEngine(const TqrCategorySet& categories = qrDefaultSeparatorCategories,
                                                       int32_t separatorDistance = 1);
  bool IsSeparator(char16_t c) const override { return table_.InCategories(c, categories_); }

 private:
  const TqrCategorySet categories_;
  const TqrWideStringCategories& table_;
};

// Each token's text through a wide-string transformer.
class TqrTransformerTokenFilterCursorEngine : public TqrBaseTokenFilterCursorEngine {
  QR_CLASS(TqrTransformerTokenFilterCursorEngine, TqrBaseTokenFilterCursorEngine)
 public:
  explicit TqrTransformerTokenFilterCursorEngine(IqrWideStringTransformerRef transformer)
      : transformer_(std::move(transformer)) {}
  IqrTokenRef NextToken() override;

 private:
  IqrWideStringTransformerRef transformer_;
};

// Locale mapping (LCMapString flags) in the filter's locale (0: the default
// locale); LCMAP_SORTKEY raises `qrErrNotSupported` (12289).
class TqrBaseLocaleMappingTokenFilterCursorEngine : public TqrTransformerTokenFilterCursorEngine {
  QR_CLASS(TqrBaseLocaleMappingTokenFilterCursorEngine, TqrTransformerTokenFilterCursorEngine)
 public:
  TqrBaseLocaleMappingTokenFilterCursorEngine(LCID locale, uint32_t mapFlags);
};
class TqrLowercaseLocaleMappingTokenFilterCursorEngine : public TqrBaseLocaleMappingTokenFilterCursorEngine {
  QR_CLASS(TqrLowercaseLocaleMappingTokenFilterCursorEngine, TqrBaseLocaleMappingTokenFilterCursorEngine)
 public:
  explicit TqrLowercaseLocaleMappingTokenFilterCursorEngine(LCID locale)
      : TqrBaseLocaleMappingTokenFilterCursorEngine(locale, LCMAP_LOWERCASE) {}
};
class TqrUppercaseLocaleMappingTokenFilterCursorEngine : public TqrBaseLocaleMappingTokenFilterCursorEngine {
  QR_CLASS(TqrUppercaseLocaleMappingTokenFilterCursorEngine, TqrBaseLocaleMappingTokenFilterCursorEngine)
 public:
  explicit TqrUppercaseLocaleMappingTokenFilterCursorEngine(LCID locale)
      : TqrBaseLocaleMappingTokenFilterCursorEngine(locale, LCMAP_UPPERCASE) {}
};
class TqrCustomLocaleMappingTokenFilterCursorEngine : public TqrBaseLocaleMappingTokenFilterCursorEngine {
  QR_CLASS(TqrCustomLocaleMappingTokenFilterCursorEngine, TqrBaseLocaleMappingTokenFilterCursorEngine)
 public:
  using TqrBaseLocaleMappingTokenFilterCursorEngine::TqrBaseLocaleMappingTokenFilterCursorEngine;
};

// Unicode composition or decomposition (FoldString flags).
class TqrBaseFoldStringTokenFilterCursorEngine : public TqrTransformerTokenFilterCursorEngine {
  QR_CLASS(TqrBaseFoldStringTokenFilterCursorEngine, TqrTransformerTokenFilterCursorEngine)
 public:
  explicit TqrBaseFoldStringTokenFilterCursorEngine(uint32_t foldFlags);
};
class TqrPreComposeFoldStringTokenFilterCursorEngine : public TqrBaseFoldStringTokenFilterCursorEngine {
  QR_CLASS(TqrPreComposeFoldStringTokenFilterCursorEngine, TqrBaseFoldStringTokenFilterCursorEngine)
 public:
  TqrPreComposeFoldStringTokenFilterCursorEngine() : TqrBaseFoldStringTokenFilterCursorEngine(MAP_PRECOMPOSED) {}
};
class TqrDecomposeFoldStringTokenFilterCursorEngine : public TqrBaseFoldStringTokenFilterCursorEngine {
  QR_CLASS(TqrDecomposeFoldStringTokenFilterCursorEngine, TqrBaseFoldStringTokenFilterCursorEngine)
 public:
  TqrDecomposeFoldStringTokenFilterCursorEngine() : TqrBaseFoldStringTokenFilterCursorEngine(MAP_COMPOSITE) {}
};
class TqrCustomFoldStringTokenFilterCursorEngine : public TqrBaseFoldStringTokenFilterCursorEngine {
  QR_CLASS(TqrCustomFoldStringTokenFilterCursorEngine, TqrBaseFoldStringTokenFilterCursorEngine)
 public:
  using TqrBaseFoldStringTokenFilterCursorEngine::TqrBaseFoldStringTokenFilterCursorEngine;
};

// ---- cursor engines ------------------------------------------------------------------

class TqrFulltextTableEngine;
class TqrFulltextIndexTableEngine;
class TqrTokenExtractorHubTableEngine;
class TqrTokenFilterHubTableEngine;
class TqrTokenIndexHubCursorEngine;

QR_DECLARE_EXCEPTION(EqrFulltextCursorEngineException, EqrBaseFulltextCursorEngineException);
QR_DECLARE_EXCEPTION(EqrFulltextIndexCursorEngineException, EqrBaseRegisterableEngineException);

// The cursor side of an extractor hub's or a filter hub's table engine,
// owned by the caller: each member made for its descriptor's class (`qrErrUnsupportedEngine` (15503)
// "Unknown TokenExtractor/TokenFilter engine" for a class without one).
TqrTokenExtractorHubCursorEngine* qrNewExtractorHubCursorEngine(TqrTokenExtractorHubTableEngine& table,
                                                                TqrFieldsDescriptor& fields,
                                                                IqrFulltextCursor* cursor = nullptr);
TqrTokenFilterHubCursorEngine* qrNewFilterHubCursorEngine(TqrTokenFilterHubTableEngine& table,
                                                          TqrBaseTokenSourceCursorEngine* source);

class TqrFulltextIndexCursorEngine;

// The full-text engine of one cursor: one engine per full-text index.
class TqrFulltextCursorEngine : public TqrBaseFulltextCursorEngine {
  QR_CLASS_WITH_FACTORY(TqrFulltextCursorEngine, TqrBaseFulltextCursorEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrFulltextCursorEngine>(); })
 public:
  void Create(TqrBaseFulltextTableEngine& tableEngine, IqrFulltextCursor* cursor) override;
  virtual void CreateIndexEngines();
  void BeforeDestruction() override;
  // Each index's engine from the last to the first; the first failure's
  // code (an error raised inside becomes its code and the pending error).
  [[nodiscard]] int32_t RecordChanged(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                      const uint8_t* newRecord, int64_t newRefNr) override;
  TqrFulltextTableEngine& TableEngine() const { return *table_; }
  IqrFulltextCursor* Cursor() const { return cursor_; }
  int32_t Count() const { return static_cast<int32_t>(indices_.size()); }
  TqrFulltextIndexCursorEngine& Get(int32_t i) const { return *indices_.at(static_cast<size_t>(i)); }

 private:
  TqrFulltextTableEngine* table_ = nullptr;
  IqrFulltextCursor* cursor_ = nullptr;
  std::vector<qrOwned<TqrFulltextIndexCursorEngine>> indices_;
};

// One full-text index on the cursor side: the old and the new record each
// through their own extractor hub and filter hub, read by the token
// indices.
class TqrFulltextIndexCursorEngine : public TqrBaseRegisterableEngine {
  QR_CLASS_WITH_FACTORY(TqrFulltextIndexCursorEngine, TqrBaseRegisterableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrFulltextIndexCursorEngine>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrFulltextIndexCursorEngineException;
  virtual void Create(TqrFulltextCursorEngine& parent, TqrFulltextIndexTableEngine& tableEngine);
  void BeforeDestruction() override;
  [[nodiscard]] virtual int32_t RecordChanged(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                              const uint8_t* newRecord, int64_t newRefNr);
  TqrFulltextCursorEngine& Parent() const { return *parent_; }
  TqrFulltextIndexTableEngine& TableEngine() const { return *table_; }
  TqrTokenIndexHubCursorEngine& TokenIndices() const { return *tokenIndices_; }

 private:
  TqrFulltextCursorEngine* parent_ = nullptr;
  TqrFulltextIndexTableEngine* table_ = nullptr;
  TqrTokenExtractorHubCursorEngine* oldExtractors_ = nullptr;  // owned
  TqrTokenExtractorHubCursorEngine* newExtractors_ = nullptr;  // owned
  TqrTokenFilterHubCursorEngine* oldFilters_ = nullptr;        // owned
  TqrTokenFilterHubCursorEngine* newFilters_ = nullptr;        // owned
  TqrTokenIndexHubCursorEngine* tokenIndices_ = nullptr;     // owned
};

// Registers the full-text cursor engines (the token index ones too); counted.
void qrRegisterFulltextCursorEngines();
void qrUnregisterFulltextCursorEngines();

}  // namespace qr
