/*
 * Exercises a doubly linked list whose links live inside the items, so that an item can be on one
 * list per tag type at the same time. The items stay owned by the test; a list only links them,
 * and unlinks what is left when it goes away. Forward and Backward read a list in both directions,
 * which shows a broken link on either side, and the last test compares thousands of random steps
 * with a std::list.
 */
#include "foundation/intrusive_list.h"
#include "foundation/consistency_check.h"
#include "tests/foundation/alloc_counter.h"
#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// The tags are empty because they serve only as types that tell the two link bases of Item apart.
struct InParent {};
struct InQueue {};

// An object on two kinds of list at once, as a database sits under its
// session and under its transaction context.
struct Item : IntrusiveListNode<InParent>, IntrusiveListNode<InQueue> {
  explicit Item(int id) : Id(id) {}
  int Id;
};

using ParentList = IntrusiveList<Item, InParent>;
using QueueList = IntrusiveList<Item, InQueue>;

template <class L>
std::vector<int> Forward(const L& l) {
  std::vector<int> out;
  for (Item* i : l) out.push_back(i->Id);
  return out;
}

template <class L>
std::vector<int> Backward(const L& l) {
  std::vector<int> out;
  // The walk starts at the last item and ends when Prev gives null for the first one.
  for (Item* i = l.Last(); i; i = L::Prev(i)) out.push_back(i->Id);
  return out;
}

// Item inherits IsLinked from both bases, so the cast has to pick one; a plain call would be
// ambiguous.
bool LinkedIn(const Item& i) { return static_cast<const IntrusiveListNode<InParent>&>(i).IsLinked(); }

}  // namespace

TEST(IntrusiveList, RemovingFromEachPositionKeepsTheRestInOrder) {
  struct Case {
    std::vector<int> remove;
    std::vector<int> left;
  };
  const Case cases[] = {
      {{0}, {1, 2, 3}},       {{3}, {0, 1, 2}},    {{1}, {0, 2, 3}},
      {{0, 3}, {1, 2}},       {{1, 2}, {0, 3}},    {{3, 2, 1, 0}, {}},
      {{0, 1, 2, 3}, {}},     {{2, 0}, {1, 3}},
  };
  for (const Case& c : cases) {
    // Declared ahead of the list so that the list is destroyed first, while the items it has to
    // unlink still exist.
    std::vector<std::unique_ptr<Item>> items;
    ParentList list;
    for (int id = 0; id < 4; ++id) {
      items.push_back(std::make_unique<Item>(id));
      list.PushBack(items.back().get());
    }
    for (int id : c.remove) {
      list.Remove(items[id].get());
      EXPECT_FALSE(LinkedIn(*items[id]));
    }
    std::vector<int> reversed(c.left.rbegin(), c.left.rend());
    EXPECT_EQ(Forward(list), c.left);
    EXPECT_EQ(Backward(list), reversed);
    EXPECT_EQ(list.Count(), c.left.size());
    EXPECT_EQ(list.Empty(), c.left.empty());
    EXPECT_EQ(list.First() == nullptr, c.left.empty());
    for (int id : c.left) EXPECT_TRUE(list.Contains(items[id].get()));
  }
}

TEST(IntrusiveList, TwoTagsAreIndependentLinks) {
  Item a(1), b(2), c(3);
  ParentList parent;
  QueueList queue;
  for (Item* i : {&a, &b, &c}) parent.PushBack(i);
  // The queue gets c before a, the reverse of their order in the parent list, so links shared
  // between the tags would show in the results.
  queue.PushBack(&c);
  queue.PushBack(&a);
  parent.Remove(&a);
  EXPECT_EQ(Forward(parent), (std::vector<int>{2, 3}));
  EXPECT_EQ(Forward(queue), (std::vector<int>{3, 1}));
  EXPECT_TRUE(static_cast<IntrusiveListNode<InQueue>&>(a).IsLinked());
  EXPECT_FALSE(LinkedIn(a));
  EXPECT_EQ(queue.PopFront(), &c);
  EXPECT_EQ(queue.PopFront(), &a);
  EXPECT_EQ(queue.PopFront(), nullptr);
  EXPECT_EQ(Forward(parent), (std::vector<int>{2, 3}));
}

TEST(IntrusiveList, MisuseIsRefusedBeforeAnythingMoves) {
  Item a(1), b(2), stray(3);
  ParentList one, other;
  one.PushBack(&a);
  one.PushBack(&b);
  EXPECT_THROW(one.PushBack(&a), EAssertionFailed);
  EXPECT_THROW(other.PushBack(&b), EAssertionFailed);
  EXPECT_THROW(other.Remove(&a), EAssertionFailed);
  EXPECT_THROW(one.Remove(&stray), EAssertionFailed);
  EXPECT_EQ(Forward(one), (std::vector<int>{1, 2}));
  EXPECT_EQ(one.Count(), 2u);
  EXPECT_TRUE(other.Empty());
  EXPECT_FALSE(LinkedIn(stray));
  // An item taken off may go on again, here or elsewhere.
  one.Remove(&a);
  other.PushBack(&a);
  EXPECT_TRUE(other.Contains(&a));
  EXPECT_FALSE(one.Contains(&a));
}

TEST(IntrusiveList, ListGoingAwayUnlinksItsItems) {
  Item a(1), b(2);
  {
    ParentList list;
    list.PushBack(&a);
    list.PushBack(&b);
  }
  EXPECT_FALSE(LinkedIn(a));
  EXPECT_FALSE(LinkedIn(b));
  ParentList again;
  again.PushBack(&b);
  again.PushBack(&a);
  EXPECT_EQ(Forward(again), (std::vector<int>{2, 1}));
}

TEST(IntrusiveList, LinkingAndUnlinkingNeverAllocate) {
  std::vector<std::unique_ptr<Item>> items;
  for (int id = 0; id < 64; ++id) items.push_back(std::make_unique<Item>(id));
  qrtest::AllocationMeter meter;
  ParentList list;
  for (auto& i : items) list.PushBack(i.get());
  // Removes the 32 items at even positions; the loop below pops the other 32, so both ways of
  // unlinking are measured.
  for (size_t k = 0; k < items.size(); k += 2) list.Remove(items[k].get());
  while (list.PopFront()) {
  }
  EXPECT_EQ(meter.Bytes(), 0u);
}

TEST(IntrusiveList, RandomOperationsMatchAModel) {
  // The fixed seed gives the same sequence of steps on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  constexpr int kItems = 40;
  std::vector<std::unique_ptr<Item>> items;
  for (int id = 0; id < kItems; ++id) items.push_back(std::make_unique<Item>(id));
  ParentList list;
  std::list<int> model;
  for (int step = 0; step < 20000; ++step) {
    int id = int(rng() % kItems);
    Item* item = items[id].get();
    bool inModel = std::find(model.begin(), model.end(), id) != model.end();
    ASSERT_EQ(LinkedIn(*item), inModel);
    switch (rng() % 3) {
      case 0:
        if (!inModel) {
          list.PushBack(item);
          model.push_back(id);
        }
        break;
      case 1:
        if (inModel) {
          list.Remove(item);
          model.remove(id);
        }
        break;
      default:
        // An empty list gives null and leaves the model alone; if the list ran empty too early,
        // the count check after the switch would fail.
        if (Item* front = list.PopFront()) {
          ASSERT_EQ(front->Id, model.front());
          model.pop_front();
        }
        break;
    }
    // Full walks in both directions cost time, so they run on every 97th step, while the count is
    // compared on each step.
    if (step % 97 == 0) {
      ASSERT_EQ(Forward(list), std::vector<int>(model.begin(), model.end()));
      ASSERT_EQ(Backward(list), std::vector<int>(model.rbegin(), model.rend()));
    }
    ASSERT_EQ(list.Count(), model.size());
  }
}
