/*
 * Tests for the component base classes: links and the notifications sent over them, ownership,
 * display names, class registries, event logging and settings streams. TqrTestComponent records
 * the actions it receives and, on request, its own destruction, and adds one integer to its
 * settings. GroupStream and ReadGroup carry the settings of several components through plain
 * bytes, so that layouts can be compared and damaged at will. Class registrations reach beyond a
 * single test, so each test that registers a class removes it again.
 */
#include "foundation/component.h"
#include "foundation/memory_stream.h"
#include "tests/foundation/alloc_counter.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <random>
#include <thread>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::MessageOf;

namespace {

// A component with one integer setting in its settings block.
class TqrTestComponent : public TqrRegisterableComponent {
  QR_CLASS_WITH_FACTORY(TqrTestComponent, TqrRegisterableComponent, nullptr)
 public:
  explicit TqrTestComponent(TComponent* owner = nullptr, std::string_view name = {})
      : TqrRegisterableComponent(owner) {
    SetName(name);
  }
  // Records the name while the component still has it. The list belongs to the test and must
  // outlive the component.
  ~TqrTestComponent() override {
    if (destroyed) destroyed->push_back(std::string(Name()));
  }
  // The base part comes first, then Value; ReadSettings must take them in the same order, because
  // the stream holds no field names.
  void WriteSettings(TqrWriter& w) override {
    TqrRegisterableComponent::WriteSettings(w);
    w.WriteInteger(Value);
  }
  void ReadSettings(TqrReader& r) override {
    TqrRegisterableComponent::ReadSettings(r);
    Value = r.ReadInteger();
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override {
    // Recorded before the possible throw, so a receiver that fails still counts as reached. The
    // base handler runs last and is skipped on failure; it is what drops the link to a sender
    // being destroyed.
    seen.push_back(action);
    if (action == 4 && raiseOn4) throw EAbort("receiver failed");
    TqrRegisterableComponent::HandleNotification(sender, action, data);
  }
  int32_t Value = 0;
  std::vector<uint8_t> seen;
  bool raiseOn4 = false;
  std::vector<std::string>* destroyed = nullptr;
};

class TqrTestSubComponent : public TqrTestComponent {
  QR_CLASS(TqrTestSubComponent, TqrTestComponent)
 public:
  using TqrTestComponent::TqrTestComponent;
};

class TqrTestComponentSettings : public TqrPersistent {
  QR_CLASS(TqrTestComponentSettings, TqrPersistent)
};

using Owned = qrOwned<TqrTestComponent>;
Owned Make(std::string_view name = {}) { return Owned(create<TqrTestComponent>(nullptr, name)); }

// An event log that records what reaches it.
class TqrTestLog : public TqrBaseLog {
  QR_CLASS(TqrTestLog, TqrBaseLog)
 public:
  using TqrBaseLog::TqrBaseLog;
  // The other three logging methods end here, so an entry has the same form whichever one was
  // called. The cast widens the unsigned mask, so one with its top bit set stays positive. The two
  // unnamed integers are not recorded.
  void LogText(std::string_view text, int32_t code, int32_t level, std::string_view category, int32_t, int32_t,
               uint32_t mask) override {
    entries.push_back(Format("%s|%d|%d|%s|%x", {text, code, level, category, static_cast<long long>(mask)}));
  }
  void LogTextFmt(std::string_view fmt, const FormatArgs& args, int32_t code, int32_t level,
                  std::string_view category, int32_t a, int32_t b, uint32_t mask) override {
    LogText(Format(fmt, args), code, level, category, a, b, mask);
  }
  void LogEntry(std::string_view text, int32_t code, int32_t level, std::string_view category, int32_t a,
                int32_t b, uint32_t mask) override {
    LogText(text, code, level, category, a, b, mask);
  }
  void LogEntryEx(std::string_view text, int32_t code, int32_t level, std::string_view category, int32_t a,
                  int32_t b, uint32_t mask) override {
    LogText(text, code, level, category, a, b, mask);
  }
  std::vector<std::string> entries;
};

class TqrTestLoggable : public TqrLoggableComponent {
  QR_CLASS(TqrTestLoggable, TqrLoggableComponent)
 public:
  using TqrLoggableComponent::TqrLoggableComponent;
};

std::vector<uint8_t> StreamBytes(TqrMemoryStream& s) {
  auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

// Writes the group stream of the given components.
std::vector<uint8_t> GroupStream(std::initializer_list<TqrComponent*> components) {
  qrOwned<TqrIterationList> list(create<TqrIterationList>());
  for (auto* c : components) list->Add(c);
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    // The writer is destroyed at the end of this scope, before the bytes are copied, so that
    // nothing it may still hold back is missed.
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    list->WriteSettingsTo(*w);
  }
  return StreamBytes(*s);
}

void ReadGroup(std::vector<uint8_t> bytes, std::initializer_list<TqrComponent*> components) {
  qrOwned<TqrIterationList> list(create<TqrIterationList>());
  for (auto* c : components) list->Add(c);
  qrOwned<TqrStaticMemoryStream> s(create<TqrStaticMemoryStream>(bytes.data(), static_cast<int64_t>(bytes.size())));
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  list->ReadSettingsFrom(*r);
}

}  // namespace

TEST(Component, RaisesItsOwnExceptionClassNamingTheComponent) {
  auto c = Make("Server1");
  EXPECT_EQ(&c->ExceptionClass(), &EqrRegisterableComponentException::StaticClass());
  EXPECT_EQ(MessageOf<EqrRegisterableComponentException>([&] { c->RaiseError(10024); }),
            "QuarlDB: Server1: Table does not exist. [$2728/10024]");
  EXPECT_EQ(MessageOf<EqrRegisterableComponentException>([&] { c->RaiseErrorMsg("Broken"); }),
            "QuarlDB: Server1: Broken [no error code]");
  EXPECT_EQ(MessageOf<EqrRegisterableComponentException>([&] { c->RaiseErrorFmt("Bad %d", {7}); }),
            "QuarlDB: Server1: Bad 7 [no error code]");
  EXPECT_EQ(MessageOf<EqrRegisterableComponentException>([&] { c->CheckErrorCode(10024); }),
            "QuarlDB: Server1: Table does not exist. [$2728/10024]");
  EXPECT_EQ(c->CheckErrorCode(0), c.get());
  auto unnamed = Make();
  EXPECT_EQ(MessageOf<EqrComponentException>([&] { unnamed->RaiseErrorMsg("x"); }),
            "QuarlDB: <unnamed TqrTestComponent instance>: x [no error code]");
}

TEST(Component, LinksAreSymmetricAndDestructionUnlinks) {
  auto a = Make("A"), b = Make("B");
  auto* c = create<TqrTestComponent>(nullptr, "C");
  a->LinkTo(nullptr);
  EXPECT_EQ(a->NotifyLinkCount(), 0u);
  a->LinkTo(b.get());
  a->LinkTo(c);
  EXPECT_TRUE(b->IsLinkedTo(a.get()));
  EXPECT_TRUE(c->IsLinkedTo(a.get()));
  EXPECT_EQ(a->NotifyLinkCount(), 2u);
  qr::free(c);
  EXPECT_EQ(a->NotifyLinkCount(), 1u);
  // A single entry: the freed c announced itself to a, whereas linking sent nothing that reaches
  // the handler.
  EXPECT_EQ(a->seen, (std::vector<uint8_t>{qrnaDestroying}));
  a->UnlinkFrom(b.get());
  EXPECT_FALSE(b->IsLinkedTo(a.get()));
}

TEST(Component, DestroyingMarkRefusesLinksUntilAnotherBroadcast) {
  auto a = Make("A"), b = Make("B"), c = Make("C");
  a->LinkTo(b.get());
  a->NotifyLinks(qrnaDestroying, nullptr, nullptr);
  EXPECT_TRUE(a->HasDestroyingMark());
  EXPECT_FALSE(b->IsLinkedTo(a.get())) << "b unlinked itself";
  a->LinkTo(c.get());
  c->LinkTo(a.get());
  EXPECT_EQ(c->NotifyLinkCount(), 0u) << "no links with a destroying component";
  a->NotifyLinks(qrnaDestroying, nullptr, nullptr);  // announced once only
  a->NotifyLinks(qrnaStateChanged, nullptr, nullptr);
  EXPECT_FALSE(a->HasDestroyingMark());
  a->LinkTo(c.get());
  EXPECT_TRUE(c->IsLinkedTo(a.get()));
}

TEST(Component, ReceiverFailureEndsTheBroadcastAndUnlocks) {
  auto sender = Make("S"), r1 = Make("R1"), r2 = Make("R2");
  sender->LinkTo(r1.get());
  sender->LinkTo(r2.get());
  // Both are made to fail because the test does not fix the order of the walk; a total of one
  // action seen then proves that it stopped at whichever receiver came first.
  r1->raiseOn4 = r2->raiseOn4 = true;
  EXPECT_THROW(sender->NotifyLinks(qrnaStateChanging, nullptr, nullptr), EAbort);
  EXPECT_EQ(r1->seen.size() + r2->seen.size(), 1u) << "the walk stopped at the first failure";
  // Another thread can take the link lock: it was released.
  std::thread t([&] { sender->LinkTo(r1.get()); });
  // A lock still held by the main thread would leave this join waiting for ever. A second thread
  // is used because a lock may let its own holder in again.
  t.join();
  r1->raiseOn4 = r2->raiseOn4 = false;
  sender->NotifyLinks(qrnaStateChanging, nullptr, r2.get());
  // One action was seen before and r1 adds one. Had r2 not been skipped, the sum would be 3.
  EXPECT_EQ(r2->seen.size() + r1->seen.size(), 2u) << "the excepted component is skipped";
}

TEST(Component, CollectLinkedComponentsWalksTheGroupOnce) {
  auto a = Make("A");
  qrOwned<TqrIterationList> alone(a->CollectLinkedComponents());
  ASSERT_EQ(alone->Count(), 1);
  EXPECT_EQ(alone->Items(0), a.get());

  auto b = Make("b"), c = Make("C"), d = Make(), e = Make();  // d and e share their display name
  // A, b and C form a ring, with d and e hanging off C. A walk that did not note where it had been
  // would go round for ever or list a component twice.
  a->LinkTo(b.get());
  b->LinkTo(c.get());
  c->LinkTo(a.get());
  c->LinkTo(d.get());
  d->LinkTo(e.get());
  qrOwned<TqrIterationList> all(c->CollectLinkedComponents(&TqrIterationList::StaticClass()));
  ASSERT_EQ(all->Count(), 5);
  EXPECT_EQ(all->Items(0), a.get());
  EXPECT_EQ(all->Items(1), b.get()) << "ordered by display name without case";
  EXPECT_EQ(all->Items(2), c.get());
  // Equal display names leave the order of d and e open, so only their presence is checked.
  // Finding both also shows that one does not replace the other in the list.
  EXPECT_NE(all->IndexOf(d.get()), -1);
  EXPECT_NE(all->IndexOf(e.get()), -1);
}

TEST(Component, IterationListIsASortedEngineList) {
  auto a = Make("A"), b = Make("B");
  qrOwned<TqrIterationList> list(create<TqrIterationList>());
  EXPECT_TRUE(list->InheritsFrom(TqrSortedList::StaticClass()));
  EXPECT_EQ(list->Add(b.get()), 0);
  EXPECT_EQ(list->Add(a.get()), 0) << "kept in display-name order";
  const uint32_t generation = list->Generation();
  EXPECT_EQ(list->Add(b.get()), 1) << "a held component keeps its index";
  EXPECT_EQ(list->Generation(), generation);
  EXPECT_EQ(MessageOf<EListError>([&] { list->Items(2); }), "List index out of bounds (2)");
  EXPECT_EQ(list->Remove(a.get()), 0);
  EXPECT_EQ(list->Items(0), b.get());
}

TEST(Component, OwnerFreesOwnedComponentsLastFirst) {
  std::vector<std::string> destroyed;
  auto* owner = create<TqrTestComponent>(nullptr, "Owner");
  owner->destroyed = &destroyed;
  for (const char* n : {"one", "two", "three"}) create<TqrTestComponent>(owner, n)->destroyed = &destroyed;
  auto* two = static_cast<TqrTestComponent*>(owner->Components(1));
  // Freed on its own, this component must leave the owner's list, or the owner would free it a
  // second time.
  qr::free(two);
  EXPECT_EQ(owner->ComponentCount(), 2u);
  qr::free(owner);
  // Owner comes last although a derived destructor body runs before its bases' destructors. The
  // owned components therefore have to be gone before the owner's ~TqrTestComponent starts.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"two", "three", "one", "Owner"}));
}

TEST(Component, DisplayNameVersionAndNumbers) {
  auto c = Make("Main");
  EXPECT_EQ(c->GetDisplayName(), "Main");
  EXPECT_EQ(Make()->GetDisplayName(), "TqrTestComponent");
  c->SetDisplayName("Main engine");
  EXPECT_EQ(c->GetDisplayName(), "Main engine");
  // A display name needs storing only if it is not empty and differs, without regard to case, from
  // both the Name and the class name.
  struct {
    const char* display;
    bool stored;
  } cases[] = {{"", false}, {"MAIN", false}, {"tqrtestcomponent", false}, {"Other", true}};
  for (const auto& k : cases) {
    c->SetDisplayName(k.display);
    EXPECT_EQ(c->IsDisplayNameStored(), k.stored) << k.display;
  }
  EXPECT_EQ(c->GetVersion(), "2.0705 Linux");
  EXPECT_EQ(qrFormatInt64(0), "0");
  EXPECT_EQ(qrFormatInt64(999), "999");
  EXPECT_EQ(qrFormatInt64(1000), "1,000");
  EXPECT_EQ(qrFormatInt64(-1234567), "-1,234,567");
  // INT64_MIN has no positive counterpart in 64 bits, so negating it first and formatting the
  // result would overflow.
  EXPECT_EQ(qrFormatInt64(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(Component, RelatedClassesAndStatistics) {
  // No class named after TqrTestSubComponent is registered, so the lookup has to go on to the
  // parent's name.
  auto sub = Owned(create<TqrTestSubComponent>(nullptr, "S"));
  EXPECT_FALSE(sub->HasSettings());
  qrRegisterClass(TqrTestComponentSettings::StaticClass());
  EXPECT_EQ(sub->FindRelatedClass("Settings"), &TqrTestComponentSettings::StaticClass()) << "found via the parent";
  EXPECT_TRUE(sub->HasSettings());
  qrRegisterClass(TqrTestComponentSettings::StaticClass());  // the same class again: nothing
  qrUnRegisterClass(TqrTestComponentSettings::StaticClass());
  EXPECT_FALSE(sub->HasSettings());
  EXPECT_FALSE(sub->HasStatistics());
}

TEST(Component, ComponentClassRegistry) {
  // An empty registry is a null pointer, not an empty list; this holds only if earlier tests left
  // nothing registered.
  EXPECT_EQ(TqrRegisterableComponent::ComponentClasses(), nullptr);
  TqrRegisterableComponent::RegisterComponentClass<TqrTestComponent>();
  TqrRegisterableComponent::RegisterComponentClass<TqrTestSubComponent>();
  EXPECT_EQ(MessageOf<EqrRegisterableComponentException>(
                [] { TqrRegisterableComponent::RegisterComponentClass<TqrTestComponent>(); }),
            "QuarlDB: <nil pointer>: The class \"TqrTestComponent\" is already registered [no error code]");
  TqrRegisterableComponent::UnregisterComponentClass<TqrTestComponent>();
  ASSERT_NE(TqrRegisterableComponent::ComponentClasses(), nullptr);
  TqrRegisterableComponent::UnregisterComponentClass<TqrTestSubComponent>();
  EXPECT_EQ(TqrRegisterableComponent::ComponentClasses(), nullptr) << "freed with its last entry";
}

TEST(Component, LoggableForwardsOnlyWhenEnabled) {
  auto log = qrOwned<TqrTestLog>(create<TqrTestLog>(nullptr));
  auto* c = create<TqrTestLoggable>(nullptr);
  c->SetName("L");
  c->LogText("ignored");
  c->SetEventLog(log.get());
  EXPECT_TRUE(log->IsLinkedTo(c));
  c->LogText("still ignored");
  c->SetEventLogEnabled(true);
  c->LogTextFmt("state %s", {"x"}, 15521);
  // Comparing the whole list also proves that the two earlier calls, without a log and with
  // logging off, left nothing. Level, category and mask are the values filled in for arguments
  // left out.
  EXPECT_EQ(log->entries, (std::vector<std::string>{"state x|15521|3|default|FFFFFFF"}));
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // Only the log is passed, so the call has to be made inside the handler, where the current
    // exception can still be picked up.
    qrConvertException(log.get());
  }
  EXPECT_EQ(log->entries.back(), "Exception Cvt: boom|15521|3|default|FFFFFFF");
  log.reset();
  EXPECT_EQ(c->EventLog(), nullptr) << "the log's destruction cleared the reference";
  c->LogText("nothing happens");
  qr::free(c);
}

TEST(ComponentSettings, BlockBytesAndErrors) {
  auto c = Make("Ab");
  c->Value = 300;
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    c->WriteSettings(*w);
  }
  // Version 1, then the Name with its length, then Value: 300 is 0x012C, too big for one byte, so
  // it is written as 0x2C, 1 after a tag of 3. The 9 below fits one byte and carries tag 2.
  EXPECT_EQ(StreamBytes(*s), (std::vector<uint8_t>{2, 1, 6, 2, 'A', 'b', 3, 0x2C, 1}));

  auto read = [&](std::vector<uint8_t> bytes, TqrComponent* target) {
    qrOwned<TqrStaticMemoryStream> m(create<TqrStaticMemoryStream>(bytes.data(), int64_t(bytes.size())));
    qrOwned<TqrReader> r(create<TqrReader>(m.get()));
    target->ReadSettings(*r);
  };
  read({2, 1, 6, 2, 'A', 'B', 2, 9}, c.get());
  EXPECT_EQ(c->Value, 9) << "the Name matches without case";
  EXPECT_EQ(MessageOf<EqrComponentException>([&] { read({2, 2, 6, 2, 'A', 'b', 2, 9}, c.get()); }),
            "QuarlDB: Ab: Incompatible stream [$3C8A/15498]");
  EXPECT_THROW(read({2, 1, 6, 1, 'X', 2, 9}, c.get()), EAssertionFailed) << "another component's block";
  auto unnamed = Make();
  // Even an empty name in the block does not match an unnamed component: without a Name there is
  // nothing to identify its settings by.
  EXPECT_THROW(read({2, 1, 6, 0, 2, 9}, unnamed.get()), EAssertionFailed);
}

TEST(ComponentSettings, GroupStreamUpdatesKnownComponentsOnly) {
  auto a = Make("A"), b = Make("B"), c = Make("C"), nameless = Make();
  a->Value = 1;
  b->Value = 2;
  nameless->Value = 5;
  auto bytes = GroupStream({a.get(), b.get(), nameless.get()});
  // Version 2, a list of (name, block length, block): the nameless one is left out.
  std::vector<uint8_t> expected = {2, 2, 1};
  // The block length is 7: version 1 in two bytes, the one-letter name in three, the value in two.
  // The length lets a reader skip a component it does not hold, as ReadGroup below does with A.
  for (auto [name, value] : {std::pair{'A', 1}, std::pair{'B', 2}}) {
    std::vector<uint8_t> entry = {6, 1, static_cast<uint8_t>(name), 2, 7, 2, 1, 6, 1, static_cast<uint8_t>(name),
                                  2, static_cast<uint8_t>(value)};
    expected.insert(expected.end(), entry.begin(), entry.end());
  }
  expected.push_back(0);
  EXPECT_EQ(bytes, expected);

  auto b2 = Make("b"), c2 = Make("C");
  b2->Value = 20;
  c2->Value = 30;
  ReadGroup(bytes, {b2.get(), c2.get()});
  EXPECT_EQ(b2->Value, 2) << "B updated (names without case)";
  EXPECT_EQ(c2->Value, 30) << "C unchanged";
}

TEST(ComponentSettings, OlderVersionAndWrongVersions) {
  auto b = Make("B"), c = Make("C");
  // Version 1: the names as lines, then each block in that order.
  std::vector<uint8_t> v1 = {2, 1, 6, 4, 'C', '\r', '\n', 'B', 2, 1, 6, 1, 'C', 2, 3, 2, 1, 6, 1, 'B', 2, 4};
  ReadGroup(v1, {b.get(), c.get()});
  EXPECT_EQ(c->Value, 3);
  EXPECT_EQ(b->Value, 4);
  // These blocks carry no length, so an unknown component cannot be skipped as in version 2 and
  // the whole stream is refused.
  std::vector<uint8_t> unknown = {2, 1, 6, 1, 'X', 2, 1, 6, 1, 'X', 2, 3};
  EXPECT_EQ(MessageOf<EqrComponentException>([&] { ReadGroup(unknown, {b.get()}); }),
            "QuarlDB: <nil pointer>: Incompatible stream [$3C8A/15498]");
  EXPECT_THROW(ReadGroup({2, 3, 1, 0}, {b.get()}), EqrComponentException);
}

TEST(ComponentSettings, MalformedGroupStreamsGiveReadErrors) {
  auto b = Make("B");
  // Lengths are signed: 0xFF after tag 2 is -1 and 0xFE is -2. The two large ones are 0x7FFFFFF0
  // and 2^62, far beyond the few bytes that follow. The reading list holds B but not Z, so both
  // reading and skipping a block are tried.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"negative length", {2, 2, 1, 6, 1, 'B', 2, 0xFF, 0}, "Invalid property value"},
      {"negative length of an unknown entry", {2, 2, 1, 6, 1, 'Z', 2, 0xFE, 0}, "Invalid property value"},
      {"length near 2^31", {2, 2, 1, 6, 1, 'B', 4, 0xF0, 0xFF, 0xFF, 0x7F, 0, 0, 0}, "Stream read error"},
      {"huge 64-bit length", {2, 2, 1, 6, 1, 'Z', 19, 0, 0, 0, 0, 0, 0, 0, 0x40, 0}, "Stream read error"},
      {"missing list end", {2, 2, 1}, "Stream read error"},
  };
  for (const auto& k : cases) {
    // Counts what one case allocates. Staying below 1 MiB shows that a claimed length is not
    // turned into a buffer before the bytes are there.
    qrtest::AllocationMeter meter;
    EXPECT_EQ(MessageOf<EReadError>([&] { ReadGroup(k.bytes, {b.get()}); }), k.error) << k.what;
    EXPECT_LT(meter.Bytes(), 1u << 20) << k.what;
  }
}

TEST(ComponentSettingsFuzz, MutatedGroupStreamsRaiseOnlyEngineErrors) {
  auto a = Make("A"), b = Make("B");
  a->Value = 70000;
  b->Value = -3;
  auto seed = GroupStream({a.get(), b.get()});
  std::mt19937 rng(7);
  const int rounds = qr::test::FuzzRounds(5000);
  for (int i = 0; i < rounds; ++i) {
    auto bytes = seed;
    // One to three edits: overwrite with any byte, remove one, or insert one below 24, the range
    // in which the type tags used above lie.
    for (int e = 0, n = 1 + int(rng() % 3); e < n; ++e) {
      size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
        case 1: bytes.erase(bytes.begin() + long(at)); break;
        default: bytes.insert(bytes.begin() + long(at), static_cast<uint8_t>(rng() % 24));
      }
      // Keeps the modulo by the size in the next edit from dividing by zero.
      if (bytes.empty()) bytes.push_back(0);
    }
    // Any other exception type escapes and fails the test. A round may leave changed values in a
    // and b, which does not matter, as only the kind of error is judged.
    try {
      ReadGroup(bytes, {a.get(), b.get()});
    } catch (const EReadError&) {
    } catch (const EqrComponentException&) {
    } catch (const EAssertionFailed&) {  // a block naming another component
    }
  }
}
