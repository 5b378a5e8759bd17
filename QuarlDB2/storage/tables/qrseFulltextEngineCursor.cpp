/*
 * Turns record changes into full-text tokens for the token indices. A change enters at the cursor
 * engine, goes to each index engine, and there the old and the new record are set in two separate
 * pipelines. Tokens are then pulled, not pushed: a NextToken call on the last filter runs back
 * through the earlier filters to the extractors, which read the record only at that moment. Each
 * stage keeps its own reading position, so a pipeline has to be Reset after a new record is set
 * and before it is read. The factory functions build these pipelines from the table engines'
 * descriptors.
 */
#include "storage/tables/qrseFulltextEngineCursor.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/little_endian.h"
#include "foundation/locale_services.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/registration_count.h"
#include "foundation/thread_deadline.h"
#include "storage/tables/qrseFulltextEngineTable.h"
#include "storage/tables/qrseFulltextTokenIndex.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

// A hub's members, freed from the last to the first.
template <class T>
void FreeMembers(std::vector<qrOwned<T>>& members) {
  // The last member first, each out of the list before it is freed.
  while (!members.empty()) {
    // A later filter holds a plain pointer to the one before it, so freeing from the back never
    // leaves a living member with a freed source.
    qrOwned<T> m = std::move(members.back());
    members.pop_back();
  }
}

}  // namespace

IqrTokenRef qrMakeToken(TqrWideString text, int32_t distance, int16_t field) {
  return IqrTokenRef(create<TqrToken>(std::move(text), distance, field));
}

// ---- extractors -------------------------------------------------------------------

// Feeds an extractor's own tokens to its filter hub.
class TqrBaseTokenExtractorCursorEngine::Redirector : public TqrBaseTokenSourceCursorEngine {
 public:
  explicit Redirector(TqrBaseTokenExtractorCursorEngine& extractor) : extractor_(extractor) {}
  void Reset() override { extractor_.ResetExtractor(); }
  // Calls the extractor's own methods, not its Reset and NextToken: those lead to the filter hub,
  // whose source is this object, and would recurse without end.
  IqrTokenRef NextToken() override { return extractor_.NextExtractedToken(); }

 private:
  TqrBaseTokenExtractorCursorEngine& extractor_;
};

// The base has no use for a record; extractors that read one override this.
void TqrBaseTokenExtractorCursorEngine::SetRecord(const uint8_t*, bool, int64_t) {}

// From the first call on, Reset and NextToken go through the hub, even while it has no members; an
// empty hub passes the tokens on unchanged. Callers that need no filters should therefore not call
// this just to look.
TqrTokenFilterHubCursorEngine& TqrBaseTokenExtractorCursorEngine::FilterHub() {
  if (!filters_) {
    redirector_ = create<Redirector>(*this);
    filters_ = create<TqrTokenFilterHubCursorEngine>();
    filters_->SetSource(redirector_);
  }
  return *filters_;
}

// With a hub the reset runs backward through its filters, each dropping its state, and reaches
// ResetExtractor by way of the redirector.
void TqrBaseTokenExtractorCursorEngine::Reset() {
  if (filters_)
    filters_->Reset();
  else
    ResetExtractor();
}

IqrTokenRef TqrBaseTokenExtractorCursorEngine::NextToken() {
  return filters_ ? filters_->NextToken() : NextExtractedToken();
}

// The hub goes first because its source pointer, and that of its first filter, lead to the
// redirector.
void TqrBaseTokenExtractorCursorEngine::BeforeDestruction() {
  qrFreeAndNil(filters_);
  qrFreeAndNil(redirector_);
  TqrBaseTokenSourceCursorEngine::BeforeDestruction();
}

// Ownership is taken before the list grows, so the member is freed if push_back throws. The order
// of the calls matters: a member's position becomes the field number of its tokens.
void TqrTokenExtractorHubCursorEngine::AddExtractor(TqrBaseTokenExtractorCursorEngine* member) {
  qrOwned<TqrBaseTokenExtractorCursorEngine> owned(member);
  members_.push_back(std::move(owned));
}

void TqrTokenExtractorHubCursorEngine::SetRecord(const uint8_t* record, bool beforeImage, int64_t refNr) {
  for (const qrOwned<TqrBaseTokenExtractorCursorEngine>& m : members_) m->SetRecord(record, beforeImage, refNr);
}

// Calls the members' Reset, not ResetExtractor, so that their own filter hubs start again too.
void TqrTokenExtractorHubCursorEngine::ResetExtractor() {
  for (const qrOwned<TqrBaseTokenExtractorCursorEngine>& m : members_) m->Reset();
  current_ = 0;
}

// Drains one member after the other; a member without tokens is just skipped. After the last one
// current_ stays at the end, so further calls answer null until a reset.
IqrTokenRef TqrTokenExtractorHubCursorEngine::NextExtractedToken() {
  while (current_ < members_.size()) {
    IqrTokenRef t = members_[current_]->NextToken();
    if (!t) {
      ++current_;
      continue;
    }
    const auto field = static_cast<int16_t>(current_);
    // Tokens are immutable, so a different field needs a new object. A field extractor always says
    // 0: the token of member 0 passes as it is, while that of member 2 is remade with the same
    // text and distance and field 2.
    if (t->GetField() == field) return t;
    return qrMakeToken(t->GetToken(), t->GetDistance(), field);
  }
  return nullptr;
}

void TqrTokenExtractorHubCursorEngine::BeforeDestruction() {
  FreeMembers(members_);
  TqrBaseTokenExtractorCursorEngine::BeforeDestruction();
}

TqrFieldTokenExtractorCursorEngine::TqrFieldTokenExtractorCursorEngine(TqrFieldsDescriptor& fields,
                                                                       int32_t fieldNumber, IqrFulltextCursor* cursor)
    : fields_(fields),
      field_(fieldNumber >= 0 && fieldNumber < fields.Count() ? fields.GetField(fieldNumber) : nullptr),
      fieldNumber_(fieldNumber),
      cursor_(cursor) {
  // A field number out of range leaves field_ null and the code page 0; such an extractor delivers
  // no tokens instead of failing.
  if (field_) codePage_ = field_->GetStorageCodePage();
}

// Keeps only the pointer, and does not clear used_: without a Reset after it, an extractor that
// has already delivered stays silent for the new record.
void TqrFieldTokenExtractorCursorEngine::SetRecord(const uint8_t* record, bool beforeImage, int64_t) {
  record_ = record;
  beforeImage_ = beforeImage;
}

namespace {

// Keeps the running record operation's deadline across the cursor calls
// (each of which sets the thread's deadline as an engine entry does).
class TimeoutScope {
 public:
  TimeoutScope() { qrEnterTimeoutScope(); }
  ~TimeoutScope() { qrLeaveTimeoutScope(); }
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;
};

}  // namespace

// The field holds an 8-byte blob reference, not the text; 0 means there is no memo. The length is
// asked first and bounds the read. Any false result makes the caller deliver no token.
bool TqrFieldTokenExtractorCursorEngine::ReadMemo(const uint8_t* data, size_t size, bool wide, std::string& bytes) {
  if (!cursor_ || size < 8) return false;
  const uint64_t blob = qrGetLE64(data);
  if (blob == 0) return false;
  TimeoutScope scope;
  int32_t length = 0;
  if (cursor_->GetBlobLength(fieldNumber_, length, beforeImage_, blob) != 0 || length <= 0) return false;
  // Wide text is read in whole 2-byte units: a length of 7 asks for 6 bytes.
  const int32_t count = wide ? length / 2 * 2 : length;
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  if (cursor_->ReadBlob(fieldNumber_, 0, beforeImage_, *stream, count, blob) != 0) return false;
  // What the cursor appended, never more than asked for.
  const auto got = static_cast<size_t>(std::min<int64_t>(stream->GetSize(), count));
  const auto* p = static_cast<const uint8_t*>(stream->Memory());
  bytes.assign(p, p + got);
  return true;
}

IqrTokenRef TqrFieldTokenExtractorCursorEngine::NextExtractedToken() {
  if (used_ || !record_ || !field_) return nullptr;
  // Set before the field is looked at, so a null field, an empty text or a failed conversion also
  // counts as read, and the next call answers null until a reset.
  used_ = true;
  if (fields_.IsFieldNull(fieldNumber_, record_)) return nullptr;
  const uint8_t* data = record_ + field_->fdOffset;
  const auto size = static_cast<size_t>(field_->fdLength);
  TqrWideString text;
  auto narrow = [&](const uint8_t* bytes, size_t n, const char* action) {
    // Leaves the text empty, which ends in no token; MultiByteToWideChar treats a zero length as
    // an error.
    if (n == 0) return;
    // Without a code page each byte becomes the character of the same value, so 0xE4 gives U+00E4.
    if (codePage_ == 0) {
      text.assign(bytes, bytes + n);
      return;
    }
    try {
      text = qrBytesToWideString(bytes, static_cast<ptrdiff_t>(n), codePage_);
    } catch (const EqrBaseException& e) {
      // Only system errors are raised again, with the name of the failing step added; others pass
      // through unchanged.
      if (e.ErrorCode != qrErrOsError) throw;
      qrRaiseOSError(action, 0, e.OSError);
    }
  };
  switch (field_->FieldType()) {
    case TqrFieldType::qrtShortString:
      // The first byte is the length. It is capped by the field's size: in a field of 11 bytes a
      // length byte of 200 still reads only the 10 bytes after it.
      narrow(data + 1, std::min<size_t>(data[0], size - 1),
             "TqrFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar");
      break;
    case TqrFieldType::qrtNullString: {
      const void* zero = std::memchr(data, 0, size);
      narrow(data, zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size,
             "TqrFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar");
      break;
    }
    case TqrFieldType::qrtWideString:
      // The bound drops an odd last byte: with 7 bytes the units at 0, 2 and 4 are read.
      for (size_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(qrGetLE16(data + i));
        if (c == 0) break;
        text.push_back(c);
      }
      break;
    // Unlike the string fields, a memo is not cut at a zero character; only the blob's length ends
    // it.
    case TqrFieldType::qrtBlobMemo: {
      std::string bytes;
      if (ReadMemo(data, size, false, bytes))
        narrow(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
               "TqrFieldTokenExtractorCursorEngine.fteceBlobMemoConvert/MultiByteToWideChar");
      break;
    }
    case TqrFieldType::qrtBlobWideMemo: {
      std::string bytes;
      if (ReadMemo(data, size, true, bytes))
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
          text.push_back(static_cast<char16_t>(qrGetLE16(reinterpret_cast<const uint8_t*>(bytes.data()) + i)));
      break;
    }
    default:
      return nullptr;
  }
  // The separator filters rely on this: they would hand an empty input token on as it is.
  if (text.empty()) return nullptr;
  return qrMakeToken(std::move(text), 0, 0);
}

// ---- filters ---------------------------------------------------------------------

void TqrTokenFilterHubCursorEngine::AddFilter(TqrBaseTokenFilterCursorEngine* member) {
  qrOwned<TqrBaseTokenFilterCursorEngine> owned(member);
  // The hub's source is copied into the first member here, so SetSource has to come before the
  // first AddFilter; a later change would not reach the members. With filters A and B added, A
  // reads the hub's source, B reads A, and the hub reads B.
  member->SetSource(members_.empty() ? Source() : members_.back().get());
  members_.push_back(std::move(owned));
}

// Resetting the last member is enough, since each filter passes the reset on to its source.
void TqrTokenFilterHubCursorEngine::Reset() {
  if (members_.empty())
    TqrBaseTokenFilterCursorEngine::Reset();
  else
    members_.back()->Reset();
}

IqrTokenRef TqrTokenFilterHubCursorEngine::NextToken() {
  return members_.empty() ? NextFromSource() : members_.back()->NextToken();
}

void TqrTokenFilterHubCursorEngine::BeforeDestruction() {
  FreeMembers(members_);
  TqrBaseTokenFilterCursorEngine::BeforeDestruction();
}

void TqrBaseSeparatorTokenFilterCursorEngine::Reset() {
  // Drops a partly cut text; otherwise the first words after the reset would be the rest of the
  // old one.
  input_.reset();
  position_ = 0;
  TqrBaseTokenFilterCursorEngine::Reset();
}

// Cuts one word per call and keeps the input token and position between calls. With a blank as
// separator and a separator distance of 4, "red  fox" at distance 0 gives "red" with distance 0,
// then "fox" with distance 4: the run of two blanks counts once.
IqrTokenRef TqrBaseSeparatorTokenFilterCursorEngine::NextToken() {
  for (;;) {
    if (!input_) {
      input_ = NextFromSource();
      if (!input_) return nullptr;
      position_ = 0;
      // The first word inherits the gap that stood before the whole input token.
      nextDistance_ = input_->GetDistance();
    }
    const TqrWideString& text = input_->GetToken();
    const size_t start = position_;
    while (position_ < text.size() && IsSeparator(text[position_])) ++position_;
    // The larger value wins, so a wide gap set by an earlier filter is not narrowed by leading
    // separators here.
    if (position_ > start) nextDistance_ = std::max(nextDistance_, separatorDistance_);
    const size_t word = position_;
    while (position_ < text.size() && !IsSeparator(text[position_])) ++position_;
    const bool atEnd = position_ >= text.size();
    // The word can start at 0 only on the first pass over a text, as every later pass begins
    // behind a word or separator.
    if (word == 0 && atEnd) {
      // No separator in the text: the token passes as it is.
      IqrTokenRef same = std::move(input_);
      input_.reset();
      return same;
    }
    // Stays null when only separators were left, as at the end of "red "; the loop then goes on to
    // the next input token instead of delivering an empty one.
    IqrTokenRef made;
    if (position_ > word)
      made = qrMakeToken(text.substr(word, position_ - word), nextDistance_, input_->GetField());
    if (atEnd)
      input_.reset();
    else
      nextDistance_ = 1;
    if (made) return made;
  }
}

TqrCategorySeparatorTokenFilterCursorEngine::TqrCategorySeparatorTokenFilterCursorEngine(
    const TqrCategorySet& categories, int32_t separatorDistance)
    : TqrBaseSeparatorTokenFilterCursorEngine(separatorDistance),
      categories_(categories),
      table_(qrWideStringCategories()) {}

// Maps one token to one token; distance and field are carried over, so positions found by earlier
// filters survive.
IqrTokenRef TqrTransformerTokenFilterCursorEngine::NextToken() {
  IqrTokenRef t = NextFromSource();
  if (!t || !transformer_) return t;
  TqrWideString out;
  transformer_->Transform(t->GetToken(), out);
  return qrMakeToken(std::move(out), t->GetDistance(), t->GetField());
}

namespace {

IqrWideStringTransformerRef LocaleMapping(LCID locale, uint32_t flags) {
  // Without a locale of its own the filter maps as the process locale does.
  return IqrWideStringTransformerRef(
      create<TqrWideStringLocaleMappingTransformer>(locale ? locale : qrGetDefaultLCID(), flags));
}

}  // namespace

TqrBaseLocaleMappingTokenFilterCursorEngine::TqrBaseLocaleMappingTokenFilterCursorEngine(LCID locale,
                                                                                         uint32_t mapFlags)
    : TqrTransformerTokenFilterCursorEngine(LocaleMapping(locale, mapFlags)) {}

TqrBaseFoldStringTokenFilterCursorEngine::TqrBaseFoldStringTokenFilterCursorEngine(uint32_t foldFlags)
    : TqrTransformerTokenFilterCursorEngine(
          IqrWideStringTransformerRef(create<TqrWideStringFoldStringTransformer>(foldFlags))) {}

// ---- cursor engines from the table engines -------------------------------------------------

namespace {

// The effective locale's identifier, 0 without one.
LCID LocaleOf(TqrLocalizedDictionaryItem& item) {
  // The 0 is no error: LocaleMapping replaces it with the process default.
  TqrLocaleDescriptor* locale = item.GetLocaleDescriptor();
  return locale ? locale->GetLocale() : 0;
}

// The cursor side of one filter: the engine named after the table engine,
// made with the descriptor's settings.
TqrBaseTokenFilterCursorEngine* NewFilter(TqrBaseTokenFilterTableEngine& table) {
  // Used only in the error text; the class to create is chosen by the descriptor's type. A new
  // filter kind needs a branch here, or building the pipeline fails.
  const std::string name = qrReplaceEngineWord(table.ClassName(), "TableEngine", "CursorEngine");
  TqrBaseTokenFilterDescriptor& d = table.Descriptor();
  if (d.Is<TqrWideCharSeparatorTokenFilterDescriptor>()) {
    auto& w = static_cast<TqrWideCharSeparatorTokenFilterDescriptor&>(d);
    return create<TqrWideCharSeparatorTokenFilterCursorEngine>(w.GetSeparatorChar(), w.GetSeparatorDistance());
  }
  if (d.Is<TqrCategorySeparatorTokenFilterDescriptor>()) {
    auto& c = static_cast<TqrCategorySeparatorTokenFilterDescriptor&>(d);
    return create<TqrCategorySeparatorTokenFilterCursorEngine>(c.GetSeparatorCategories(), c.GetSeparatorDistance());
  }
  // A locale mapping of none of the three kinds falls through to the exception at the end.
  if (d.InheritsFrom(TqrBaseLocaleMappingTokenFilterDescriptor::StaticClass())) {
    auto& m = static_cast<TqrBaseLocaleMappingTokenFilterDescriptor&>(d);
    if (d.Is<TqrLowercaseLocaleMappingTokenFilterDescriptor>())
      return create<TqrLowercaseLocaleMappingTokenFilterCursorEngine>(LocaleOf(m));
    if (d.Is<TqrUppercaseLocaleMappingTokenFilterDescriptor>())
      return create<TqrUppercaseLocaleMappingTokenFilterCursorEngine>(LocaleOf(m));
    if (d.Is<TqrCustomLocaleMappingTokenFilterDescriptor>())
      return create<TqrCustomLocaleMappingTokenFilterCursorEngine>(LocaleOf(m), m.GetMapFlags());
  }
  if (d.Is<TqrPreComposeFoldStringTokenFilterDescriptor>()) return create<TqrPreComposeFoldStringTokenFilterCursorEngine>();
  if (d.Is<TqrDecomposeFoldStringTokenFilterDescriptor>()) return create<TqrDecomposeFoldStringTokenFilterCursorEngine>();
  if (d.Is<TqrCustomFoldStringTokenFilterDescriptor>())
    return create<TqrCustomFoldStringTokenFilterCursorEngine>(
        static_cast<TqrCustomFoldStringTokenFilterDescriptor&>(d).GetMapFlags());
  throw EqrFulltextIndexCursorEngineException(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {"TokenFilter", name});
}

void AddFilters(TqrTokenFilterHubCursorEngine& hub, TqrTokenFilterHubTableEngine& table) {
  // The table's order is the order in which the filters are applied, so swapping two entries can
  // change the tokens.
  for (int32_t i = 0; i < table.Count(); ++i) hub.AddFilter(NewFilter(table.Get(i)));
}

}  // namespace

TqrTokenFilterHubCursorEngine* qrNewFilterHubCursorEngine(TqrTokenFilterHubTableEngine& table,
                                                          TqrBaseTokenSourceCursorEngine* source) {
  // Held as owned until the end, so an unknown filter frees the hub and the filters made so far.
  // The source stays the caller's and has to outlive the hub.
  qrOwned<TqrTokenFilterHubCursorEngine> hub(create<TqrTokenFilterHubCursorEngine>());
  hub->SetSource(source);
  AddFilters(*hub, table);
  return hub.release();
}

TqrTokenExtractorHubCursorEngine* qrNewExtractorHubCursorEngine(TqrTokenExtractorHubTableEngine& table,
                                                                TqrFieldsDescriptor& fields,
                                                                IqrFulltextCursor* cursor) {
  qrOwned<TqrTokenExtractorHubCursorEngine> hub(create<TqrTokenExtractorHubCursorEngine>());
  for (int32_t i = 0; i < table.Count(); ++i) {
    TqrBaseTokenExtractorTableEngine& member = table.Get(i);
    if (!member.Is<TqrFieldTokenExtractorTableEngine>())
      throw EqrFulltextIndexCursorEngineException(
          qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"",
          {"TokenExtractor", qrReplaceEngineWord(member.ClassName(), "TableEngine", "CursorEngine")});
    auto* extractor = create<TqrFieldTokenExtractorCursorEngine>(
        fields, static_cast<TqrFieldTokenExtractorTableEngine&>(member).FieldDescriptor().GetFieldNumber(), cursor);
    // The hub takes the extractor before its filters are added, so an exception from AddFilters
    // frees both.
    hub->AddExtractor(extractor);
    // FilterHub is called only when the member has filters; otherwise the extractor's tokens are
    // read directly.
    if (TqrTokenFilterHubTableEngine* own = member.Filters()) AddFilters(extractor->FilterHub(), *own);
  }
  return hub.release();
}

void TqrFulltextCursorEngine::Create(TqrBaseFulltextTableEngine& tableEngine, IqrFulltextCursor* cursor) {
  // Checked before the static_cast below, which would accept a wrong class unnoticed.
  if (!tableEngine.Is<TqrFulltextTableEngine>()) throw EInvalidCast("Invalid class typecast");
  table_ = &static_cast<TqrFulltextTableEngine&>(tableEngine);
  cursor_ = cursor;
  CreateIndexEngines();
}

void TqrFulltextCursorEngine::CreateIndexEngines() {
  for (int32_t i = 0; i < table_->Count(); ++i) {
    TqrFulltextIndexTableEngine& index = table_->GetIndexEngine(i);
    qrOwned<TqrFulltextIndexCursorEngine> engine = qrNewCursorEngineFor<TqrFulltextIndexCursorEngine>(index, "FulltextIndex");
    // The engine joins the list only after Create succeeds, so indices_ never holds a half-built
    // one; if Create throws, the local owner frees it.
    engine->Create(*this, index);
    indices_.push_back(std::move(engine));
  }
}

void TqrFulltextCursorEngine::BeforeDestruction() {
  while (!indices_.empty()) indices_.pop_back();
  TqrBaseFulltextCursorEngine::BeforeDestruction();
}

int32_t TqrFulltextCursorEngine::RecordChanged(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                               const uint8_t* newRecord, int64_t newRefNr) {
  try {
    // With three indexes this visits 2, 1, 0; with none it returns 0. A failure stops the loop,
    // and the indexes already updated are not undone here.
    for (size_t i = indices_.size(); i-- > 0;) {
      const int32_t result = indices_[i]->RecordChanged(t, oldRecord, oldRefNr, newRecord, newRefNr);
      if (result != 0) return result;
    }
    return 0;
  } catch (...) {
    // No exception leaves this method; callers have to check the returned code.
    return qrConvertException();
  }
}

// Builds two complete pipelines from the same table engines, so old and new tokens can be read
// side by side without disturbing each other's position. The steps go from source to reader, as
// each stage needs a pointer to the one before it.
void TqrFulltextIndexCursorEngine::Create(TqrFulltextCursorEngine& parent, TqrFulltextIndexTableEngine& tableEngine) {
  parent_ = &parent;
  table_ = &tableEngine;
  TqrFieldsDescriptor* fields = tableEngine.Descriptor().FindRelatedOf<TqrFieldsDescriptor>();
  if (!fields) throw EqrFulltextIndexCursorEngineException(qrErrInvalidDescriptor);
  oldExtractors_ = qrNewExtractorHubCursorEngine(tableEngine.Extractors(), *fields, parent.Cursor());
  newExtractors_ = qrNewExtractorHubCursorEngine(tableEngine.Extractors(), *fields, parent.Cursor());
  oldFilters_ = qrNewFilterHubCursorEngine(tableEngine.Filters(), oldExtractors_);
  newFilters_ = qrNewFilterHubCursorEngine(tableEngine.Filters(), newExtractors_);
  TqrTokenIndexHubTableEngine& hub = tableEngine.TokenIndices();
  qrOwned<TqrBaseTokenIndexCursorEngine> made = qrNewCursorEngineFor<TqrBaseTokenIndexCursorEngine>(hub, "TokenIndex");
  // The object is still owned by the local holder here, so a wrong class frees it before the
  // exception leaves.
  if (!made->Is<TqrTokenIndexHubCursorEngine>()) throw EInvalidCast("Invalid class typecast");
  tokenIndices_ = static_cast<TqrTokenIndexHubCursorEngine*>(made.release());
  // The new record's filters come first here, while RecordChanged passes the old record first;
  // swapping the two would exchange the tokens of both images.
  tokenIndices_->Create(*this, *newFilters_, *oldFilters_, hub);
}

// Frees readers before what they read: the token indices were given the filter hubs, and those
// point to the extractor hubs.
void TqrFulltextIndexCursorEngine::BeforeDestruction() {
  qrFreeAndNil(tokenIndices_);
  qrFreeAndNil(newFilters_);
  qrFreeAndNil(oldFilters_);
  qrFreeAndNil(newExtractors_);
  qrFreeAndNil(oldExtractors_);
  TqrBaseRegisterableEngine::BeforeDestruction();
}

int32_t TqrFulltextIndexCursorEngine::RecordChanged(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                                    const uint8_t* newRecord, int64_t newRefNr) {
  // Both records are set before the update because the token indices pull from these pipelines.
  // The flag makes memos of the old record come from the before image. A null record on either
  // side gives no tokens there.
  oldExtractors_->SetRecord(oldRecord, true, oldRefNr);
  newExtractors_->SetRecord(newRecord, false, newRefNr);
  return tokenIndices_->UpdateRecord(t, oldRecord, oldRefNr, newRecord, newRefNr);
}

namespace {
// Shared by the two functions below, so that registering and unregistering stay paired.
RegistrationCount gCursorEngineRegistrations;
}  // namespace

void qrRegisterFulltextCursorEngines() {
  gCursorEngineRegistrations.Start([] {
    TqrBaseRegisterableEngine::RegisterEngine<TqrFulltextCursorEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrFulltextIndexCursorEngine>();
    qrRegisterTokenIndexCursorEngines();
  });
}

void qrUnregisterFulltextCursorEngines() {
  gCursorEngineRegistrations.Stop([] {
    // Undoes the registrations in reverse order.
    qrUnregisterTokenIndexCursorEngines();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrFulltextIndexCursorEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrFulltextCursorEngine>();
  });
}

}  // namespace qr
