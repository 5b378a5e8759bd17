// The filter messages of the command handler.  A cursor names its filters
// with handles as wide as a pointer; the wire carries 32 bits, so the
// handler keeps, per cursor, a table from wire ids to the cursor's handles.
//
// Invariants:
//   - ids are 1, 2, ... per cursor, never 0 (0 names every filter) and never
//     reused while the cursor lives; an id the table does not hold for that
//     cursor is `qrErrInvalidFilterHandle` (10050) before the cursor is asked;
//   - the table is bounded: at most kMostFiltersPerCursor filters a cursor
//     and kMostFilteredCursors cursors; past them the answer is
//     `qrErrInvalidParameter` (9986), after the entries of cursors gone are
//     swept;
//   - a cursor's entry goes with the cursor's close message and with its
//     session; one left by a cursor freed another way (its database closed)
//     matches no live cursor (wire handles are never reused) and is swept.
#include "contract/cursor_contract.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "foundation/qrllExceptions.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <map>
#include <mutex>

namespace qr {
using namespace command_handler;
namespace {

constexpr size_t kMostFiltersPerCursor = 256;
constexpr size_t kMostFilteredCursors = 4096;

}  // namespace

struct TqrServerCommandHandler::FilterIds {
  struct Filter {
    uint32_t id;
    bool key;
    TqrFilterHandle handle;
  };
  struct Entry {
    uint32_t session = 0;
    const TqrAbstractCursor* cursor = nullptr;
    uint32_t next = 1;
    std::vector<Filter> filters;
  };
  std::mutex lock;
  std::map<uint32_t, Entry> cursors;  // by the cursor's wire handle

  // Entries whose cursor no longer answers to its handle in its session.
  void SweepGone() {
    for (auto it = cursors.begin(); it != cursors.end();) {
      TqrAbstractSession* s = nullptr;
      TqrAbstractCursor* c = nullptr;
      const bool live = TqrAbstractSession::SessionFromHandle(it->second.session, s) == 0 &&
                        TqrAbstractServerObject::ObjectFromHandle(s, it->first, c) == 0 && c == it->second.cursor;
      it = live ? std::next(it) : cursors.erase(it);
    }
  }
  // The entry of a live cursor, made when it has none; null past the bounds.
  Entry* For(uint32_t session, uint32_t handle, const TqrAbstractCursor* cursor) {
    auto it = cursors.find(handle);
    if (it != cursors.end() && it->second.cursor != cursor) {
      cursors.erase(it);
      it = cursors.end();
    }
    if (it == cursors.end()) {
      if (cursors.size() >= kMostFilteredCursors) SweepGone();
      if (cursors.size() >= kMostFilteredCursors) return nullptr;
      it = cursors.emplace(handle, Entry{session, cursor, 1, {}}).first;
    }
    return &it->second;
  }
};

std::unique_ptr<TqrServerCommandHandler::FilterIds, void (*)(TqrServerCommandHandler::FilterIds*)>
TqrServerCommandHandler::NewFilterIds() {
  return {new FilterIds, [](FilterIds* f) { delete f; }};
}

void TqrServerCommandHandler::ForgetCursorFilters(uint32_t cursorHandle) {
  std::lock_guard<std::mutex> g(filterIds_->lock);
  filterIds_->cursors.erase(cursorHandle);
}

void TqrServerCommandHandler::ForgetSessionFilters(uint32_t sessionHandle) {
  std::lock_guard<std::mutex> g(filterIds_->lock);
  for (auto it = filterIds_->cursors.begin(); it != filterIds_->cursors.end();)
    it = it->second.session == sessionHandle ? filterIds_->cursors.erase(it) : std::next(it);
}

size_t TqrServerCommandHandler::FilterIdCount() const {
  std::lock_guard<std::mutex> g(filterIds_->lock);
  size_t n = 0;
  for (const auto& [handle, entry] : filterIds_->cursors) n += entry.filters.size();
  return n;
}

// msg::CursorFilterAddCustom and msg::CursorKeyFilterAddCustom: the descriptor's stream follows the cursor handle; it
// is read only after the cursor was found.
void TqrServerCommandHandler::CursorFilterAdd(Call& c) {
  const auto req = c.Read<wire::HandleStreamBody>();
  const auto& handle = req.Handle;
  const auto& stream = req.Rest;
  const bool key = c.Id == msg::CursorKeyFilterAddCustom;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {}, [&](TqrAbstractCursor& cur, ReplyLines& after) -> int32_t {
    qrOwned<RequestBodyStream> in(create<RequestBodyStream>(stream.data(), static_cast<int64_t>(stream.size())));
    TqrBaseFilterDescriptor* descriptor = nullptr;
    if (int32_t r = TqrBaseFilterDescriptor::CreateFromStream(*in, descriptor)) return r;
    qrOwned<TqrBaseFilterDescriptor> owned(descriptor);
    std::lock_guard<std::mutex> g(filterIds_->lock);
    FilterIds::Entry* e = filterIds_->For(c.Msg.SessionHandle, handle, &cur);
    if (e == nullptr || e->filters.size() >= kMostFiltersPerCursor || e->next == UINT32_MAX)
      return qrErrInvalidParameter;
    TqrFilterHandle made = 0;
    const int32_t r = key ? cur.KeyFilterAddCustom(owned.get(), made) : cur.FilterAddCustom(owned.get(), made);
    if (r != 0) return r;
    const uint32_t id = e->next++;
    e->filters.push_back({id, key, made});
    c.Put(wire::Value32Reply{id});
    after.emplace_back(key ? "KeyFltrID" : "FilterID", Hex(id));
    return 0;
  });
}

// Activate, deactivate and remove by wire id; 0 stands for every filter.
void TqrServerCommandHandler::CursorFilterById(Call& c) {
  const auto req = c.Read<wire::FilterByIdBody>();
  const auto& handle = req.Handle;
  const auto& id = req.Value;
  const bool key = c.Id >= msg::CursorKeyFilterActivate;
  const uint8_t op = key ? uint8_t(c.Id - msg::CursorKeyFilterActivate)
                         : uint8_t(c.Id - msg::CursorFilterActivate);  // 0 activate, 1 deactivate, 2 remove
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{key ? "KeyFltrID" : "FilterID", Hex(id)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) -> int32_t {
                                std::lock_guard<std::mutex> g(filterIds_->lock);
                                FilterIds::Entry* e = nullptr;
                                auto it = filterIds_->cursors.find(handle);
                                if (it != filterIds_->cursors.end() && it->second.cursor == &cur) e = &it->second;
                                TqrFilterHandle target = 0;
                                auto at = e ? e->filters.end() : std::vector<FilterIds::Filter>::iterator{};
                                if (id != 0) {
                                  if (e == nullptr) return qrErrInvalidFilterHandle;
                                  at = std::find_if(e->filters.begin(), e->filters.end(), [&](const FilterIds::Filter& f) {
                                    return f.id == id && f.key == key;
                                  });
                                  if (at == e->filters.end()) return qrErrInvalidFilterHandle;
                                  target = at->handle;
                                }
                                int32_t r;
                                if (op == 0) r = key ? cur.KeyFilterActivate(target) : cur.FilterActivate(target);
                                else if (op == 1) r = key ? cur.KeyFilterDeactivate(target) : cur.FilterDeactivate(target);
                                else r = key ? cur.KeyFilterRemove(target) : cur.FilterRemove(target);
                                if (r != 0 || op != 2 || e == nullptr) return r;
                                if (id != 0) {
                                  e->filters.erase(at);
                                } else {
                                  std::erase_if(e->filters, [&](const FilterIds::Filter& f) { return f.key == key; });
                                }
                                return 0;
                              });
}

}  // namespace qr
