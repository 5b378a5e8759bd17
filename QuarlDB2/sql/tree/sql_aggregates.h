// The running state of aggregate functions: one accumulator per kind
// (COUNT, MIN, MAX, SUM, AVG, MED, STD, LIST) and the duplicate filter that
// DISTINCT puts in front of it.  TqrSqlAggregate (qrSqlCondExp.h) owns one
// accumulator per prepared group and feeds it the group's rows.
//
// Owns: an accumulator owns the values it keeps (MED, STD, LIST); the filter
// owns copies of the values it has seen.
// Invariants:
//  1. Add and AddRow run only after Reset (or construction); the result
//     operations never change the state and may be asked at any time.
//  2. Exact kinds stay exact: integers sum in 64 bits ("Integer overflow"
//     beyond), Currency in its fixed point, decimals in decimal; only a
//     floating value turns a sum into a Double.
//  3. Two values the filter finds equal (VariantEquals without a locale)
//     have the same qrSqlHashVariant.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/variant.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrCollator;

class TAggCounter : public TqrObject {
  QR_CLASS(TAggCounter, TqrObject)
 public:
  // The base raises "Not implemented" for every result operation.
  virtual void GetMax(Variant& value);
  virtual void GetMin(Variant& value);
  virtual void GetSum(Variant& value);
  virtual void GetAvg(Variant& value);
  virtual void GetMedian(Variant& value);
  virtual void GetStdDev(Variant& value);
  virtual void GetList(std::u16string& value);
  // Accumulates one value (counted even when the kind does not use it).
  virtual void Add(const Variant& value) = 0;
  // Counts a row without a value; only COUNT does.
  virtual void AddRow();
  // n such rows.
  virtual void AddRows(uint64_t n);
  virtual void Reset();
  void BeforeDestruction() override;

  int64_t Count = 0;
};

class TAggCounterCount : public TAggCounter {
  QR_CLASS(TAggCounterCount, TAggCounter)
 public:
  void Add(const Variant&) override { ++Count; }
  void AddRow() override { ++Count; }
  void AddRows(uint64_t n) override { Count += int64_t(n); }
  void Reset() override { Count = 0; }
};

// MIN and MAX: the extreme so far; an equal later value keeps the earlier.
class TAggCounterMin : public TAggCounter {
  QR_CLASS(TAggCounterMin, TAggCounter)
 public:
  explicit TAggCounterMin(uint32_t locale = 0) : Locale(locale) {}
  void Add(const Variant& value) override;
  void Reset() override { Count = 0; }
  void GetMin(Variant& value) override;

  uint32_t Locale = 0;
  Variant Value;
};

class TAggCounterMax : public TAggCounter {
  QR_CLASS(TAggCounterMax, TAggCounter)
 public:
  explicit TAggCounterMax(uint32_t locale = 0) : Locale(locale) {}
  void Add(const Variant& value) override;
  void Reset() override { Count = 0; }
  void GetMax(Variant& value) override;

  uint32_t Locale = 0;
  Variant Value;
};

// An exact running sum: the widest kind seen so far decides how it is kept.
struct TAggSum {
  enum TKind : uint8_t { kNone, kInteger, kFixed, kDecimal, kFloating };
  TKind Kind = kNone;
  int64_t Integer64 = 0;     // kInteger
  __int128 Scaled = 0;       // kFixed (Currency, scale 4) and kDecimal
  int32_t Scale = 0;         // kFixed and kDecimal
  double Real = 0;           // kFloating
  bool SawDecimal = false;   // a decimal value was added

  void Clear() { *this = TAggSum(); }
  // False for a value that is no number (it is not added).
  bool Add(const Variant& value);
  // The sum as Int64, Currency, FMTBcd or Double; Null before the first
  // number.
  Variant Value() const;
  // Sum / count in the sum's kind: integers truncate toward zero.
  Variant Average(int64_t count) const;
};

class TAggCounterSum : public TAggCounter {
  QR_CLASS(TAggCounterSum, TAggCounter)
 public:
  void Add(const Variant& value) override;
  void Reset() override;
  void GetSum(Variant& value) override;

  TAggSum Sum;
};

class TAggCounterAvg : public TAggCounter {
  QR_CLASS(TAggCounterAvg, TAggCounter)
 public:
  void Add(const Variant& value) override;
  void Reset() override;
  void GetAvg(Variant& value) override;

  TAggSum Sum;
};

// MED and STD keep every number of the group as a Double.
class TAggCounterMed : public TAggCounter {
  QR_CLASS(TAggCounterMed, TAggCounter)
 public:
  void Add(const Variant& value) override;
  void Reset() override;
  void GetMedian(Variant& value) override;

  std::vector<double> Values;
};

class TAggCounterStd : public TAggCounter {
  QR_CLASS(TAggCounterStd, TAggCounter)
 public:
  void Add(const Variant& value) override;
  void Reset() override;
  void GetStdDev(Variant& value) override;

  double Sum = 0;
  std::vector<double> Values;
};

// LIST: the distinct texts, trimmed, compared and sorted without regard to
// letter case.
class TAggCounterList : public TAggCounter {
  QR_CLASS(TAggCounterList, TAggCounter)
 public:
  TAggCounterList();
  void Add(const Variant& value) override;
  void Reset() override;
  void GetList(std::u16string& value) override;

  std::vector<std::u16string> Items;  // sorted

 private:
  std::shared_ptr<const TqrCollator> collator_;
};

// The duplicate filter of DISTINCT: 967 chained buckets.
// Starts with 967 buckets and doubles them whenever the values outnumber
// the buckets twice, so a group of a million distinct values costs a short
// chain walk per value, not a walk through a thousand.
class TqrSqlUniqueVariantList {
 public:
  static constexpr uint32_t kBuckets = 967;
  explicit TqrSqlUniqueVariantList(uint32_t locale = 0) : Locale(locale), buckets_(kBuckets) {}
  // True when the value was not there yet (a copy is kept).
  bool Add(const Variant& value);
  // Forgets every value and shrinks back to the first bucket count.
  void Clear();
  size_t BucketCount() const { return buckets_.size(); }

  uint32_t Locale = 0;

 private:
  void Grow();

  std::vector<std::vector<Variant>> buckets_;
  size_t count_ = 0;
};

// Rotate-and-xor over bytes: hash = byte XOR rol(hash, 1), from 0.
uint32_t qrSqlHashBytes(const uint8_t* bytes, size_t count);
// Numbers hash by value (Int32 1 and Double 1.0 alike), texts by their
// UTF-16 code units, byte arrays by their bytes; Null and Empty give 0.
uint32_t qrSqlHashVariant(const Variant& value);

}  // namespace qr
