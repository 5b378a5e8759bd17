/*
 * Tests the pointer lists, their sorted variants, the lock wrappers around them and the string
 * lists. Small integers stand in for item pointers, so the expected contents can be written as
 * plain numbers, and OwnedItem counts destructions to show when a list releases its data objects.
 * The generation counter is read before and after operations to tell a real change from a refused
 * or empty one. Some tests swap the global memory operations to make allocations fail, and have to
 * put the saved table back before they end, since later tests share it.
 */
#include "foundation/consistency_check.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllList.h"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// The pointers only carry numbers and must not be dereferenced; N turns them back.
void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t N(void* p) { return reinterpret_cast<uintptr_t>(p); }

std::vector<uintptr_t> Contents(const TqrBaseList& l) {
  std::vector<uintptr_t> out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(N(l.GetItem(i)));
  return out;
}

// L selects the list class, so the same helper makes sorted and custom-ordered lists. The returned
// owner destroys the list at the end of the test's scope.
template <class L = TqrList>
qrOwned<L> NewList(int32_t initialCapacity = 0, bool useData = false, bool freeData = false) {
  return qrOwned<L>(create<L>(initialCapacity, useData, freeData));
}

// Fails when f does not throw as well as when the message differs; an exception of an unrelated
// type is not caught here and fails the test by itself.
template <class F>
void ExpectListError(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), text);
  }
}

struct OwnedItem : TqrObject {
  // The counter is shared by the whole program run, so a test that checks it first sets it to
  // zero.
  static inline int destroyed = 0;
  int tag;
  explicit OwnedItem(int t) : tag(t) {}
  ~OwnedItem() override { ++destroyed; }
};

}  // namespace

TEST(List, CapacityGrowsInTheDocumentedSteps) {
  auto l = NewList();
  // Starts with the capacity before the first Add, which is the 0 at the front of the expected
  // steps.
  std::vector<int32_t> steps{l->Capacity()};
  for (uintptr_t i = 0; i < 95; ++i) {
    l->Add(V(i));
    if (l->Capacity() != steps.back()) steps.push_back(l->Capacity());
  }
  // The capacity grows by 4 up to 12, then by 16 up to 76, then by 19, a quarter of 76. The 95
  // items added end exactly at the last step.
  EXPECT_EQ(steps, (std::vector<int32_t>{0, 4, 8, 12, 28, 44, 60, 76, 95}));
}

TEST(List, IndexAndCapacityErrorsHaveExactTexts) {
  auto l = NewList();
  l->Add(V(1));
  l->Add(V(2));
  // Kept to show that none of the refused calls below counts as a change.
  const uint32_t gen = l->Generation();
  ExpectListError([&] { l->GetItem(-1); }, "List index out of bounds (-1)");
  ExpectListError([&] { l->GetItem(2); }, "List index out of bounds (2)");
  ExpectListError([&] { l->Delete(-1); }, "List index out of bounds (-1)");
  ExpectListError([&] { l->Delete(2); }, "List index out of bounds (2)");
  // With two items, position 2 would still be accepted as an append, so 3 is the first index
  // refused.
  ExpectListError([&] { l->Insert(3, V(9)); }, "List index out of bounds (3)");
  ExpectListError([&] { l->Insert(-1, V(9)); }, "List index out of bounds (-1)");
  // The capacity may not fall below the two items already held.
  ExpectListError([&] { l->SetCapacity(1); }, "List capacity out of bounds (1)");
  ExpectListError([&] { l->SetCapacity(0x8000000); }, "List capacity out of bounds (134217728)");
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(l->Generation(), gen);
  EXPECT_EQ(l->GetLast(), V(2));
  EXPECT_EQ(NewList()->GetLast(), nullptr);
}

TEST(List, InsertDeleteAndRemoveMoveItemsAndData) {
  OwnedItem::destroyed = 0;
  auto l = NewList(0, true, true);
  EXPECT_TRUE(l->UseData());
  // The list was made with freeData set, so it owns these objects and the test must not delete
  // them.
  l->AddWithData(V(10), create<OwnedItem>(10));
  l->AddWithData(V(30), create<OwnedItem>(30));
  l->Insert(1, V(20));  // data nil
  l->Insert(3, V(40));  // at Count
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{10, 20, 30, 40}));
  EXPECT_EQ(l->GetData(1), nullptr);
  EXPECT_EQ(static_cast<OwnedItem*>(l->GetData(2))->tag, 30);

  uint32_t gen = l->Generation();
  l->Delete(0);  // releases the owned object, moves the rest down
  EXPECT_EQ(OwnedItem::destroyed, 1);
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{20, 30, 40}));
  EXPECT_EQ(static_cast<OwnedItem*>(l->GetData(1))->tag, 30);
  EXPECT_EQ(l->Generation(), gen + 1);

  // Remove answers the position the item had, or -1 when it is absent.
  EXPECT_EQ(l->Remove(V(99)), -1);
  EXPECT_EQ(l->Remove(V(40)), 2);  // the last: nothing moves
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{20, 30}));
  l.reset();  // destroying releases what is left
  // Items 10 and 30 had data objects, while 20 and 40 came in through Insert without any, so the
  // total is two.
  EXPECT_EQ(OwnedItem::destroyed, 2);
}

TEST(List, DataIsRefusedWithoutADataArray) {
  auto l = NewList();
  // Null data is accepted without a data array; the object below is refused before its item is
  // added, so the count stays at 1.
  l->AddWithData(V(1), nullptr);
  OwnedItem o(1);
  EXPECT_THROW(l->AddWithData(V(2), &o), EAssertionFailed);
  EXPECT_EQ(l->Count(), 1);
  EXPECT_EQ(l->GetData(0), nullptr);
}

TEST(List, ClearReleasesDataAndResetsTheCapacity) {
  OwnedItem::destroyed = 0;
  auto l = NewList(6, true, true);
  EXPECT_EQ(l->Capacity(), 6);
  uint32_t gen = l->Generation();
  l->SetCapacity(20);
  l->Clear();  // empty: generation unchanged, capacity back to 6
  EXPECT_EQ(l->Generation(), gen);
  EXPECT_EQ(l->Capacity(), 6);
  for (int i = 0; i < 10; ++i) l->AddWithData(V(i), create<OwnedItem>(i));
  gen = l->Generation();
  l->Clear();
  EXPECT_EQ(OwnedItem::destroyed, 10);
  EXPECT_EQ(l->Count(), 0);
  EXPECT_EQ(l->Capacity(), 6);
  // Clearing ten items counts as one change, not ten.
  EXPECT_EQ(l->Generation(), gen + 1);

  auto plain = NewList(-5);  // below 0 counts as 0
  EXPECT_EQ(plain->InitialCapacity(), 0);
  plain->Add(V(1));
  plain->Clear();
  EXPECT_EQ(plain->Capacity(), 0);
  EXPECT_EQ(plain->Items(), nullptr);
}

TEST(List, SortMovesDataAndCountsExchanges) {
  // The data objects live on the stack, so freeData has to be false or the list would delete them.
  auto l = NewList(0, true, false);
  OwnedItem a(1), b(2), c(3);
  l->AddWithData(V(3), &c);
  l->AddWithData(V(1), &a);
  l->AddWithData(V(2), &b);
  uint32_t gen = l->Generation();
  // Compares instead of subtracting, because a difference of two pointer-sized numbers may not fit
  // the int result.
  auto cmp = [](void* x, void* y) { return N(x) < N(y) ? -1 : (N(x) > N(y) ? 1 : 0); };
  l->Sort(cmp);
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{1, 2, 3}));
  EXPECT_EQ(l->GetData(0), &a);
  EXPECT_EQ(l->GetData(2), &c);
  // No single exchange can bring 3, 1, 2 into order, yet the generation rises by one: it counts
  // the sort, not the swaps.
  EXPECT_EQ(l->Generation(), gen + 1);

  auto one = NewList();
  one->Add(V(5));
  gen = one->Generation();
  one->Sort(cmp);  // the item is exchanged with itself
  EXPECT_EQ(one->Generation(), gen + 1);
  auto empty = NewList();
  empty->Sort(cmp);
  EXPECT_EQ(empty->Generation(), 0u);

  // Many equal and random items.
  std::mt19937 rng(7);
  auto big = NewList();
  std::vector<uintptr_t> model;
  for (int i = 0; i < 500; ++i) {
    uintptr_t v = rng() % 50;
    big->Add(V(v));
    model.push_back(v);
  }
  big->Sort(cmp);
  std::sort(model.begin(), model.end());
  EXPECT_EQ(Contents(*big), model);
}

// Comparisons that are no consistent order: the sort must end, stay inside
// the list and keep every item.
struct BrokenOrder {
  const char* name;
  int (*answer)(uintptr_t a, uintptr_t b);
};
// The last entry is repeatable despite its name, as it depends on the two values alone. It
// contradicts itself: for 1 and 2 it gives 65 % 3 - 1 = 1, for 2 and 1 it gives 79 % 3 - 1 = 0.
const BrokenOrder kBrokenOrders[] = {
    {"always less", [](uintptr_t, uintptr_t) { return -1; }},
    {"always greater", [](uintptr_t, uintptr_t) { return 1; }},
    {"never equal", [](uintptr_t a, uintptr_t b) { return a < b ? -1 : 1; }},
    {"never equal, reversed", [](uintptr_t a, uintptr_t b) { return a <= b ? 1 : -1; }},
    {"random", [](uintptr_t a, uintptr_t b) { return static_cast<int>((a * 31 + b * 17) % 3) - 1; }},
};

TEST(List, SortEndsInsideTheListWhateverTheComparisonAnswers) {
  for (const auto& order : kBrokenOrders) {
    for (int n : {1, 2, 3, 10, 257}) {
      auto l = NewList(0, true, false);
      std::vector<uintptr_t> model;
      for (int i = 0; i < n; ++i) {
        // The data pointers are numbers too, each its item plus 100, so a pair torn apart by the
        // sort can be recognised. This works only because freeData is false and the list never
        // deletes them.
        l->AddWithData(V(static_cast<uintptr_t>(i % 7)), reinterpret_cast<TqrObject*>(V(i % 7 + 100)));
        model.push_back(static_cast<uintptr_t>(i % 7));
      }
      l->Sort([&](void* a, void* b) { return order.answer(N(a), N(b)); });
      auto got = Contents(*l);
      // The resulting order means nothing with such comparisons, so both sides are sorted and only
      // the set of kept items is compared.
      std::sort(got.begin(), got.end());
      std::sort(model.begin(), model.end());
      EXPECT_EQ(got, model) << order.name << " n=" << n;
      for (int32_t i = 0; i < l->Count(); ++i)  // data moved with its item
        EXPECT_EQ(N(l->GetData(i)), N(l->GetItem(i)) + 100) << order.name;
    }
  }
}

TEST(StringList, CustomSortEndsInsideTheListWhateverTheComparisonAnswers) {
  for (const auto& order : kBrokenOrders) {
    for (int n : {2, 3, 10, 257}) {
      TStringList l;
      std::vector<std::string> model;
      for (int i = 0; i < n; ++i) {
        l.Add(std::string(1, static_cast<char>('a' + i % 7)));
        // Reading back at i relies on the list being unsorted, where Add appends.
        model.push_back(l.Strings(i));
      }
      // The callback gets positions, not strings, so a sort that ran past either end would show up
      // here as an index out of range.
      l.CustomSort([&](TStringList& list, int32_t a, int32_t b) {
        EXPECT_TRUE(a >= 0 && a < list.Count() && b >= 0 && b < list.Count()) << order.name;
        return order.answer(static_cast<uintptr_t>(list.Strings(a)[0]), static_cast<uintptr_t>(list.Strings(b)[0]));
      });
      std::vector<std::string> got;
      for (int32_t i = 0; i < l.Count(); ++i) got.push_back(l.Strings(i));
      std::sort(got.begin(), got.end());
      std::sort(model.begin(), model.end());
      EXPECT_EQ(got, model) << order.name << " n=" << n;
    }
  }
}

TEST(List, ItemsArePointerSized) {
  auto l = NewList<TqrSortedList>();
  // Needs more than 32 bits. Cut to 32 bits, high + 1 would become 1 and collide with the item 1,
  // and a signed comparison would put UINTPTR_MAX first.
  const uintptr_t high = uintptr_t{1} << 40;
  l->Add(V(UINTPTR_MAX));
  l->Add(V(high + 1));
  l->Add(V(1));
  l->Add(V(high));
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{1, high, high + 1, UINTPTR_MAX}));
  EXPECT_EQ(l->IndexOf(V(high + 1)), 2);
  EXPECT_EQ(l->IndexOf(V(high + 2)), -1);
}

TEST(SortedList, FindAnswersTheInsertPosition) {
  auto l = NewList<TqrSortedList>();
  // A value Find would not produce, to show that it sets the index even when the list is empty and
  // nothing is found.
  int32_t index = -7;
  EXPECT_FALSE(l->Find(V(5), index));
  EXPECT_EQ(index, 0);
  for (uintptr_t v : {30, 10, 20}) l->Add(V(v));
  struct Case {
    uintptr_t key;
    bool found;
    int32_t index;
  } cases[] = {{25, false, 2}, {20, true, 1}, {5, false, 0}, {35, false, 3}, {10, true, 0}, {30, true, 2}};
  // The list holds 10, 20, 30. A missing key gets the place where it would be inserted: 25 gives
  // 2, and 35 gives 3, which equals Count.
  for (const Case& c : cases) {
    EXPECT_EQ(l->Find(V(c.key), index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
}

TEST(SortedList, PresentKeyChangesNothing) {
  auto l = NewList<TqrSortedList>(0, true, false);
  OwnedItem first(1), second(2);
  EXPECT_EQ(l->AddWithData(V(10), &first), 0);
  EXPECT_EQ(l->Add(V(20)), 1);
  const uint32_t gen = l->Generation();
  // Adding a present key answers its existing position, and the caller keeps the object it passed.
  EXPECT_EQ(l->AddWithData(V(10), &second), 0);
  EXPECT_EQ(l->Add(V(20)), 1);
  EXPECT_EQ(l->Count(), 2);
  EXPECT_EQ(l->Generation(), gen);
  EXPECT_EQ(l->GetData(0), &first);  // the new data object is not stored
  // 15 goes between 10 and 20, so 20 moves to position 2 together with its null data.
  EXPECT_EQ(l->AddWithData(V(15), &second), 1);
  EXPECT_EQ(l->GetData(1), &second);
  EXPECT_EQ(l->GetData(2), nullptr);
}

TEST(SortedList, MatchesASetModel) {
  std::mt19937 rng(11);
  auto l = NewList<TqrSortedList>();
  std::set<uintptr_t> model;
  for (int step = 0; step < 3000; ++step) {
    // Only 200 values for 3000 steps, so repeated adds and removals of absent items both come up
    // often. Two of the three cases add, which keeps the list from staying near empty.
    uintptr_t v = rng() % 200;
    switch (rng() % 3) {
      case 0:
      case 1:
        l->Add(V(v));
        model.insert(v);
        break;
      default: {
        int32_t idx = l->Remove(V(v));
        bool present = model.erase(v) == 1;
        ASSERT_EQ(idx >= 0, present);
      }
    }
    ASSERT_EQ(l->Count(), static_cast<int32_t>(model.size()));
  }
  EXPECT_EQ(Contents(*l), std::vector<uintptr_t>(model.begin(), model.end()));
}

namespace {
// An order other than the items' numbers: descending.
struct DescendingList : TqrSortedList {
  using TqrSortedList::TqrSortedList;
  // Negating the base result reverses the order. Searching has to use the same comparison as
  // inserting, which the IndexOf check below confirms.
  int Compare(void* a, void* b) const override { return -TqrSortedList::Compare(a, b); }
};
}  // namespace

TEST(SortedList, CompareCanBeOverridden) {
  auto l = NewList<DescendingList>();
  for (uintptr_t v : {2, 9, 4}) l->Add(V(v));
  EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{9, 4, 2}));
  EXPECT_EQ(l->IndexOf(V(4)), 1);
}

namespace {
// The table the doubles below wrap: the one in use when their test starts.
TqrMemoryOperations underlying{};
bool refuseGrowth = false;
// Returning null is how an allocator reports failure; the list is expected to turn it into
// EOutOfMemory.
void* MaybeAllocate(size_t s) { return refuseGrowth ? nullptr : underlying.Allocate(s); }
void* MaybeReallocate(void* p, size_t s) { return refuseGrowth ? nullptr : underlying.Reallocate(p, s); }
}  // namespace

TEST(List, OutOfMemoryWhileGrowingLeavesTheListAsItWas) {
  // Saves the current table in underlying before the doubles are installed, since they forward to
  // it.
  TqrMemoryOperations ops = underlying = qrMemoryOperations();
  ops.Allocate = MaybeAllocate;
  ops.Reallocate = MaybeReallocate;
  TqrMemoryOperations saved = qrSetMemoryOperations(ops);
  {
    auto l = NewList(0, true, false);
    // Four items fill the first capacity step of 4, so the next Add or Insert has to grow the
    // list.
    for (uintptr_t i = 0; i < 4; ++i) l->Add(V(i));
    const uint32_t gen = l->Generation();
    refuseGrowth = true;
    EXPECT_THROW(l->Add(V(4)), EOutOfMemory);
    EXPECT_THROW(l->Insert(0, V(4)), EOutOfMemory);
    refuseGrowth = false;
    EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{0, 1, 2, 3}));
    EXPECT_EQ(l->Capacity(), 4);
    EXPECT_EQ(l->Generation(), gen);
    l->Add(V(4));
    EXPECT_EQ(l->Count(), 5);
  }
  qrSetMemoryOperations(saved);
}

namespace {
// Counts the reallocations still allowed: at 1, the next succeeds and the one after it returns
// null.
int reallocsBeforeRefusal = -1;  // -1: never refuse
void* CountingReallocate(void* p, size_t s) {
  if (reallocsBeforeRefusal == 0) return nullptr;
  if (reallocsBeforeRefusal > 0) --reallocsBeforeRefusal;
  return underlying.Reallocate(p, s);
}
}  // namespace

TEST(List, DataArrayFailingAfterItemsKeepsTheListUsable) {
  TqrMemoryOperations ops = underlying = qrMemoryOperations();
  ops.Reallocate = CountingReallocate;
  TqrMemoryOperations saved = qrSetMemoryOperations(ops);
  {
    auto l = NewList(0, true, false);
    // These objects end before the list does, which is acceptable only because the list was made
    // without freeData and does not delete them.
    OwnedItem o[5] = {OwnedItem(0), OwnedItem(1), OwnedItem(2), OwnedItem(3), OwnedItem(4)};
    for (uintptr_t i = 0; i < 4; ++i) l->AddWithData(V(i), &o[i]);
    reallocsBeforeRefusal = 1;  // Items grows, Data does not
    EXPECT_THROW(l->AddWithData(V(4), &o[4]), EOutOfMemory);
    // The item array has already grown, but the capacity still reports what both arrays can hold.
    EXPECT_EQ(l->Capacity(), 4);
    EXPECT_EQ(l->Count(), 4);
    reallocsBeforeRefusal = 1;  // shrinking: Items shrinks, Data does not
    // Two items have to go first, because a capacity of 2 would be refused while four are held.
    l->Delete(3);
    l->Delete(2);
    EXPECT_THROW(l->SetCapacity(2), EOutOfMemory);
    EXPECT_EQ(l->Capacity(), 2);  // both arrays hold at least 2
    reallocsBeforeRefusal = -1;
    l->AddWithData(V(9), &o[4]);
    EXPECT_EQ(Contents(*l), (std::vector<uintptr_t>{0, 1, 9}));
    EXPECT_EQ(l->GetData(2), &o[4]);
    EXPECT_EQ(l->GetData(1), &o[1]);
  }
  qrSetMemoryOperations(saved);
}

// ---- guarded lists

TEST(ListSyncAccess, OperationsReleaseTheLock) {
  // Each wrapper takes over the list passed to it and destroys it along with itself.
  qrOwned<TqrListPadlock> padlocked(create<TqrListPadlock>(create<TqrList>()));
  qrOwned<TqrListPortal> portal(create<TqrListPortal>(create<TqrSortedList>()));
  for (TqrListSyncAccess* access : {static_cast<TqrListSyncAccess*>(padlocked.get()),
                                    static_cast<TqrListSyncAccess*>(portal.get())}) {
    access->Add(V(1));
    access->Add(V(2));
    EXPECT_FALSE(access->Remove(V(3)));
    EXPECT_TRUE(access->Remove(V(1)));
    EXPECT_EQ(access->GetCount(), 1);
    {
      // The inner block ends the read access before Clear changes the list.
      ListReadGuard<> r(*access);
      EXPECT_EQ(r->GetItem(0), V(2));
    }
    access->Clear();
    EXPECT_EQ(access->GetCount(), 0);
  }
  EXPECT_FALSE(padlocked->Padlock()->HeldByCurrentThread());
  EXPECT_EQ(portal->Portal()->Counter(), 65535);
  // Another thread can take both locks: nothing was left held.
  std::thread([&] {
    padlocked->Add(V(7));
    portal->Add(V(7));
  }).join();
  EXPECT_EQ(padlocked->GetCount(), 1);
  EXPECT_EQ(portal->GetCount(), 1);
}

TEST(ListSyncAccess, FailingOperationStillReleasesTheLock) {
  qrOwned<TqrListPadlock> padlocked(create<TqrListPadlock>(create<TqrList>()));
  qrOwned<TqrListPortal> portal(create<TqrListPortal>(create<TqrList>()));
  TqrMemoryOperations ops = underlying = qrMemoryOperations();
  ops.Allocate = MaybeAllocate;
  ops.Reallocate = MaybeReallocate;
  TqrMemoryOperations saved = qrSetMemoryOperations(ops);
  // Both lists are still empty, so their first Add has to allocate and fails while the wrapper
  // holds its lock.
  refuseGrowth = true;
  EXPECT_THROW(padlocked->Add(V(1)), EOutOfMemory);
  EXPECT_THROW(portal->Add(V(1)), EOutOfMemory);
  refuseGrowth = false;
  qrSetMemoryOperations(saved);
  EXPECT_FALSE(padlocked->Padlock()->HeldByCurrentThread());
  EXPECT_EQ(portal->Portal()->Counter(), 65535);
  EXPECT_EQ(portal->Portal()->WriterID(), 0u);
}

TEST(ListSyncAccess, PortalGuardsConcurrentReadersAndWriters) {
  qrOwned<TqrListPortal> access(create<TqrListPortal>(create<TqrSortedList>()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uintptr_t i = 0; i < 500; ++i) {
        // Each thread has its own range, such as 1 to 500 for thread 0 and 3001 to 3500 for thread
        // 3, so no thread removes another's values.
        uintptr_t v = 1 + t * 1000 + i;
        access->Add(V(v));
        {
          ListReadGuard<TqrSortedList> r(*access);
          ASSERT_GE(r->IndexOf(V(v)), 0);
        }
        // Odd i are removed again, which leaves 250 values per thread and 1000 in the end.
        if (i % 2) {
          ASSERT_TRUE(access->Remove(V(v)));
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(access->GetCount(), 4 * 250);
}

TEST(ListSyncAccess, DestroyingTheWrapperReleasesTheList) {
  OwnedItem::destroyed = 0;
  auto* list = create<TqrList>(0, true, true);
  list->AddWithData(V(1), create<OwnedItem>(1));
  TqrListPortal* access = create<TqrListPortal>(list);
  qrFreeAndNil(access);
  EXPECT_EQ(OwnedItem::destroyed, 1);
}

// ---- string lists

TEST(FastStringList, CaseSensitiveListOrdersBytes) {
  qrOwned<TqrFastStringListCS> l(create<TqrFastStringListCS>(dupError));
  EXPECT_TRUE(l->Sorted());
  EXPECT_TRUE(l->CaseSensitive());
  // The byte 0xE9 must come last. Compared as a signed char it would be negative and sort ahead of
  // "B".
  for (const char* s : {"abc", "a", "B", "ab", "\xE9"}) l->Add(s);
  std::vector<std::string> got;
  for (int32_t i = 0; i < l->Count(); ++i) got.push_back(l->Strings(i));
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "ab", "abc", "\xE9"}));
  try {
    l->Add("ab");
    FAIL() << "duplicate accepted";
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  EXPECT_EQ(l->Count(), 5);
  EXPECT_EQ(l->IndexOf("ab"), 2);
  EXPECT_EQ(l->IndexOf("AB"), -1);
  EXPECT_EQ(l->CompareStrings(l->Strings(0), l->Strings(0)), 0);
}

TEST(FastStringList, CaseInsensitiveListFoldsAsciiOnly) {
  qrOwned<TqrFastStringList> l(create<TqrFastStringList>());
  l->SetSorted(true);
  for (const char* s : {"b", "_x", "A", "\xE9", "a"}) l->Add(s);  // "a" ignored: equals "A"
  std::vector<std::string> got;
  for (int32_t i = 0; i < l->Count(); ++i) got.push_back(l->Strings(i));
  // Letters fold to upper case, so "_" (0x5F) sorts after them.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "b", "_x", "\xE9"}));
  EXPECT_EQ(l->IndexOf("B"), 1);
  l->SetCaseSensitive(true);  // re-sorts
  EXPECT_EQ(l->Strings(0), "A");
  // With case respected, "_" (0x5F) now comes before "b" (0x62), the reverse of the folded order.
  EXPECT_EQ(l->Strings(1), "_x");
}

TEST(StringList, PlatformRules) {
  TStringList l;
  l.Add("b");
  l.Insert(0, "a");
  l.AddObject("c", &l);
  EXPECT_EQ(l.Objects(2), &l);
  EXPECT_EQ(l.IndexOfObject(&l), 2);
  try {
    l.Strings(3);
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }
  l.SetSorted(true);
  try {
    // Refused because a sorted list chooses the position itself; a free choice would break its
    // order.
    l.Insert(0, "z");
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "Operation not allowed on sorted list");
  }
  // The result is the position of the "b" already there, and the count stays at 3.
  EXPECT_EQ(l.Add("B"), 1);  // ignored: case-insensitive duplicate
  EXPECT_EQ(l.Count(), 3);
  l.SetDuplicates(dupAccept);
  l.Add("B");
  EXPECT_EQ(l.Count(), 4);
  // Removes "a", so the two equal strings move to the front.
  l.Delete(0);
  EXPECT_EQ(l.Strings(0), "B");  // accepted before the equal one
  EXPECT_EQ(l.Strings(1), "b");
  EXPECT_EQ(CompareText("abc", "ABD"), 'C' - 'D');
  // With equal beginnings the lengths decide: 2 - 3 = -1.
  EXPECT_EQ(CompareStr("ab", "abc"), -1);
}
