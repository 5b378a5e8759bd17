// Records between a table's record buffer and the payroll's `Record`.
#include "payroll/core/record_codec.h"
#include "dictionary/qrsdDataDictionary.h"
#include "payroll/core/records.h"
#include "payroll/core/table_defs.h"
#include "payroll/core/worker_year.h"
#include "startup/engine_startup.h"
#include "tests/framework/framework_test_support.h"
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using payroll::Record;

// Packs the doubles back to back in the machine's own byte order, 8 bytes each, which is the form
// the array fields take through SetBytes. Twelve values make the 96 bytes of a yearly array such
// as NetSalary.
std::vector<uint8_t> Doubles(std::initializer_list<double> values) {
  std::vector<uint8_t> bytes(values.size() * 8);
  size_t at = 0;
  for (double v : values) std::memcpy(bytes.data() + 8 * at++, &v, 8);
  return bytes;
}

class PayrollRecordCodec : public ::testing::Test {
 protected:
  // Hands the dictionary over to the caller, who keeps it in a local while using its descriptor.
  // The id selects the layout; these tests use "W" for workers, "P" for the company and "R" for
  // bonuses.
  qr::qrOwned<qr::TqrDataDictionary> Table(const char* id) {
    qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
    payroll::DefinePayrollTable(id, d.get(), nullptr, nullptr);
    return d;
  }
  qr::EngineStartup startup{qr::Subsystem::Dictionary};
  framework_test::RecordingPrompts prompts;
};

// A worker with a value of every kind of field, SalaryDim2 left null and
// SalaryDim0 stored as zeros.
Record SampleWorker() {
  Record w(payroll::WorkerTable());
  w.SetString("Ref", "001");
  w.SetBool("Selected", true);
  // The hex escape stops at the r because r is no hex digit. A letter from a to f in that place
  // would be read as part of the escape.
  w.SetString("FamilyName", "S\xF8rensen");  // code page text, stored as is
  w.SetFloat("BirthDate", 20455.75);
  w.SetInt("LastHolidayMonth", 7);
  w.SetInt("LastHolidayYear", 2023);
  w.SetFloat("HoursWeek", 39.5);
  w.SetFloat("ContractSalary", 123456.78);
  w.SetInt("OwnAccount", -4711);
  // Twelve 4-byte zeros set on purpose: a value of zeros must stay distinct from an array that was
  // never set.
  w.SetBytes("SalaryDim0", std::vector<uint8_t>(48, 0));
  w.SetBytes("NetSalary", Doubles({0, 0, 96495, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  w.SetBool("NoSocSec", false);
  return w;
}

// Compares by field index over the whole table, so fields that SampleWorker leaves unset must come
// back equal too, not just the ones it fills.
TEST_F(PayrollRecordCodec, EveryKindOfFieldRoundTrips) {
  auto wd = Table("W");
  const Record worker = SampleWorker();
  Record back(payroll::WorkerTable());
  const std::vector<uint8_t> buffer = payroll::EncodeRecord(*wd->GetFieldsDescriptor(), worker);
  ASSERT_EQ(buffer.size(), 4444u);
  payroll::DecodeRecord(*wd->GetFieldsDescriptor(), buffer.data(), back);
  for (size_t i = 0; i < worker.Table().Fields.size(); ++i)
    EXPECT_EQ(back.Value(static_cast<int>(i)), worker.Value(static_cast<int>(i))) << worker.Table().Fields[i].Name;

  // Company and bonus records: an extended float, single floats, a 32-bit
  // unsigned number above the signed range, a date and time.
  Record company(payroll::CompanyTable());
  company.SetFloat("StripeColor", 16777215);
  // 3.5, like the 12500.5 and 45000.5 below, has an exact binary form, so narrowing to a single
  // float loses nothing and plain equality holds. A value such as 3.6 would come back changed from
  // a single float.
  company.SetFloat("SocContrib", 3.5);
  company.SetInt("LockedUntil", 3);
  company.SetString("AdminUserName", "Admin");
  Record bonus(payroll::BonusTable());
  bonus.SetInt("No", 4000000000);
  bonus.SetFloat("Sum", 12500.5);
  bonus.SetFloat("DateAdded", 45000.5);
  for (const Record* r : {&company, &bonus}) {
    auto d = Table(r == &company ? "P" : "R");
    Record read(r->Table());
    const std::vector<uint8_t> bytes = payroll::EncodeRecord(*d->GetFieldsDescriptor(), *r);
    payroll::DecodeRecord(*d->GetFieldsDescriptor(), bytes.data(), read);
    for (size_t i = 0; i < r->Table().Fields.size(); ++i)
      EXPECT_EQ(read.Value(static_cast<int>(i)), r->Value(static_cast<int>(i))) << r->Table().Fields[i].Name;
  }
}

// Every stored field of the worker-year record through the worker table's
// record buffer and back, each element with a value of its own: the fields
// keep their bytes (the seniority is computed, never stored).
TEST_F(PayrollRecordCodec, EveryWorkerYearFieldRoundTripsThroughTheTable) {
  using F = payroll::WorkerYearField;
  auto wd = Table("W");
  // Value-initialised so that the computed field skipped below stays zero; the final comparison
  // covers that field as well.
  payroll::WorkerYear year{};
  uint8_t* base = reinterpret_cast<uint8_t*>(&year);
  int seed = 1;
  for (const F& f : payroll::kWorkerYearFields) {
    if (f.Stored.At == payroll::YearStorage::None) continue;
    // The seed advances with each element, not each field, so a value that lands in a neighbouring
    // element or field shows up as a difference. The first element gets seed 1.
    for (int e = 0; e < f.Count; ++e, ++seed) {
      uint8_t* at = base + f.Offset + static_cast<size_t>(e) * f.ElementBytes();
      // The cast at each call fixes how many bytes are written, so it must match the width of the
      // element type. A wider value would spill into the next element.
      const auto put = [at](auto value) { std::memcpy(at, &value, sizeof value); };
      switch (f.Type) {
        case F::Flag: put(static_cast<bool>(seed % 2)); break;
        // The remainder plus one stays within 1 to 250, so it fits a byte and is never zero, which
        // a lost field could otherwise pass for.
        case F::Byte: put(static_cast<uint8_t>(seed % 250 + 1)); break;
        // Wraps at 65536 by the cast: seed 310 gives 65410, seed 311 gives 65621 and is kept as
        // 85.
        case F::Word: put(static_cast<uint16_t>(seed * 211)); break;
        case F::Int: put(static_cast<int32_t>(seed % 200 + 1)); break;
        case F::Account: put(static_cast<int32_t>(-1000 * seed - 7)); break;
        // A quarter is exact in binary, so the rate survives as a 4-byte float without rounding.
        case F::Rate: put(static_cast<float>(seed) + 0.25f); break;
        case F::Amount: put(seed * 1000.5); break;
        case F::Date: put(43174.0 + seed); break;
      }
    }
  }
  // The year holds an array here but the record has a single number, so the elements must agree or
  // the comparison after loading would fail. This overwrites the seeded values.
  std::fill(std::begin(year.HoursWeek), std::end(year.HoursWeek), 39.5f);  // one number per worker
  Record worker(payroll::WorkerTable());
  payroll::StoreWorkerYear(year, worker);
  const std::vector<uint8_t> buffer = payroll::EncodeRecord(*wd->GetFieldsDescriptor(), worker);
  Record back(payroll::WorkerTable());
  payroll::DecodeRecord(*wd->GetFieldsDescriptor(), buffer.data(), back);
  payroll::WorkerYear read = payroll::LoadWorkerYear(back);
  const uint8_t* readBase = reinterpret_cast<const uint8_t*>(&read);
  // Goes over every field again, including those not stored, and names the one that differs. The
  // SameBytes check after the loop then compares the two years as a whole.
  for (const F& f : payroll::kWorkerYearFields)
    EXPECT_EQ(0, std::memcmp(base + f.Offset, readBase + f.Offset, f.Bytes())) << f.Name;
  EXPECT_TRUE(payroll::SameBytes(year, read));
}

TEST_F(PayrollRecordCodec, NullArraysStayNullAndStoredZerosStayZeros) {
  auto wd = Table("W");
  qr::TqrFieldsDescriptor& fields = *wd->GetFieldsDescriptor();
  const std::vector<uint8_t> buffer = payroll::EncodeRecord(fields, SampleWorker());
  EXPECT_TRUE(fields.IsFieldNull(fields.FieldIndex("SalaryDim2"), buffer.data()));
  EXPECT_FALSE(fields.IsFieldNull(fields.FieldIndex("SalaryDim0"), buffer.data()));
  Record back(payroll::WorkerTable());
  payroll::DecodeRecord(fields, buffer.data(), back);
  EXPECT_TRUE(back.IsNull("SalaryDim2"));
  // Reading a null number array does not give zeros: each of its twelve 4-byte numbers is the
  // empty marker. The rate array Days, checked last, reads as zeros, so only IsNull tells such an
  // array from stored zeros.
  const std::vector<uint8_t> markers = back.GetBytes("SalaryDim2");
  for (size_t i = 0; i < 48; i += 4) {
    int32_t v;
    std::memcpy(&v, markers.data() + i, 4);
    EXPECT_EQ(v, payroll::kEmptyNumber);
  }
  EXPECT_EQ(back.GetBytes("SalaryDim0"), std::vector<uint8_t>(48, 0));
  EXPECT_EQ(back.GetBytes("Days"), std::vector<uint8_t>(48, 0));  // a null rate array reads as zeros
}

TEST_F(PayrollRecordCodec, StoredBytesAreTheFieldsRawBytes) {
  auto wd = Table("W");
  qr::TqrFieldsDescriptor& fields = *wd->GetFieldsDescriptor();
  Record w = SampleWorker();
  w.SetString("ForeName", std::string(40, 'x'));  // longer than its 30 characters
  const std::vector<uint8_t> buffer = payroll::EncodeRecord(fields, w);
  const uint8_t* ref = fields.GetFieldPointer(fields.FieldIndex("Ref"), buffer.data());
  // A length byte of 3, the three characters, then a zero for the unused place after them.
  EXPECT_EQ(std::vector<uint8_t>(ref, ref + 5), (std::vector<uint8_t>{3, '0', '0', '1', 0}));
  const uint8_t* fore = fields.GetFieldPointer(fields.FieldIndex("ForeName"), buffer.data());
  EXPECT_EQ(fore[0], 30);
  const uint8_t* net = fields.GetFieldPointer(fields.FieldIndex("NetSalary"), buffer.data());
  EXPECT_EQ(std::vector<uint8_t>(net, net + 96), w.GetBytes("NetSalary"));
  const uint8_t* name = fields.GetFieldPointer(fields.FieldIndex("FamilyName"), buffer.data());
  // Nine bytes are the length 8 and the eight characters of the name, with the code page byte F8
  // unchanged and not turned into UTF-8.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), 9), "\x08S\xF8rensen");
}

TEST_F(PayrollRecordCodec, LengthByteBeyondCapacityReadsOnlyTheField) {
  auto wd = Table("W");
  qr::TqrFieldsDescriptor& fields = *wd->GetFieldsDescriptor();
  Record w(payroll::WorkerTable());
  // Seven characters fill the field: with the length byte they take bytes 0 to 7, and Selected
  // follows at byte 8.
  w.SetString("Ref", "1234567");
  w.SetBool("Selected", true);
  std::vector<uint8_t> buffer = payroll::EncodeRecord(fields, w);
  // The length now claims 200 characters where the field has room for 7. Decoding has to cap it at
  // the capacity, or the text would take in Selected and the fields after it.
  fields.GetFieldPointer(fields.FieldIndex("Ref"), buffer.data())[0] = 200;
  Record back(payroll::WorkerTable());
  payroll::DecodeRecord(fields, buffer.data(), back);
  EXPECT_EQ(back.GetString("Ref"), "1234567");
  EXPECT_TRUE(back.GetBool("Selected"));
}

TEST_F(PayrollRecordCodec, OlderLayoutWithoutAFieldReadsItNull) {
  auto old = Table("W");
  qr::TqrFieldsDescriptor& fields = *old->GetFieldsDescriptor();
  // The field is removed before anything is encoded, so the buffer is laid out and sized without
  // it, and both directions have to follow the descriptor, not fixed offsets.
  fields.RemoveField(fields.FieldIndex("ExactHourFee"));
  Record w = SampleWorker();
  // Set although the layout has no place for it: encoding must pass over the value, and decoding
  // must report the field as null, not as zeros.
  w.SetBytes("ExactHourFee", Doubles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  w.SetBytes("MnthLedgeSal", std::vector<uint8_t>(104, 0x11));
  const std::vector<uint8_t> buffer = payroll::EncodeRecord(fields, w);
  EXPECT_EQ(buffer.size(), static_cast<size_t>(fields.GetRecordLength()));
  Record back(payroll::WorkerTable());
  payroll::DecodeRecord(fields, buffer.data(), back);
  EXPECT_TRUE(back.IsNull("ExactHourFee"));
  for (size_t i = 0; i < w.Table().Fields.size(); ++i) {
    if (std::string(w.Table().Fields[i].Name) != "ExactHourFee") {
      EXPECT_EQ(back.Value(static_cast<int>(i)), w.Value(static_cast<int>(i))) << w.Table().Fields[i].Name;
    }
  }
}

// The bytes of a stored worker record, as runs of non-zero bytes
// "OFFSET:HEX": the null flags, the length-prefixed code page text, the
// little-endian numbers and arrays at the places the layout gives them.
// A change here changes every worker table already written.
std::string NonZeroRuns(const std::vector<uint8_t>& bytes) {
  // A run starts at the first non-zero byte, not at the start of its field, and a zero inside a
  // value ends it. The float 39.5 at 650 begins with two zero bytes, so it is listed as 652:1e42.
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == 0) {
      ++i;
      continue;
    }
    out += (out.empty() ? "" : " ") + std::to_string(i) + ":";
    for (; i < bytes.size() && bytes[i] != 0; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      out += hex;
    }
  }
  return out;
}

TEST_F(PayrollRecordCodec, StoredWorkerRecordHasItsGoldenBytes) {
  auto wd = Table("W");
  Record w(payroll::WorkerTable());
  w.SetString("Ref", "007");
  w.SetString("FamilyName", "S\xF8ren");
  w.SetBool("Selected", true);
  w.SetFloat("StartedDate", 43174);  // 2018-03-15
  w.SetInt("LastHolidayYear", 2023);
  w.SetInt("OwnAccount", -4711);
  w.SetFloat("HoursWeek", 39.5);
  // March is the third of twelve doubles, hence bytes 16 to 23; the other months stay zero and
  // leave no run in the listing.
  std::vector<uint8_t> net(96, 0);
  const double march = 96495;
  std::memcpy(net.data() + 16, &march, 8);
  w.SetBytes("NetSalary", net);
  // Writes the empty markers out as the array's value, so they appear in the buffer. The arrays
  // this test never sets leave no such runs there.
  w.SetBytes("SalaryDim3", payroll::NullArrayBytes(w.Table().Fields[w.Table().IndexOf("SalaryDim3")]));
  const std::vector<uint8_t> buffer = payroll::EncodeRecord(*wd->GetFieldsDescriptor(), w);
  ASSERT_EQ(buffer.size(), 4444u);
  // Ref "007" at 0, Selected at 8, FamilyName at 9 (code page 1252 "Søren"),
  // StartedDate at 337 (a date-time field keeps milliseconds), LastHolidayYear
  // 2023 at 347, OwnAccount -4711 at 589, HoursWeek 39.5f at 650, SalaryDim3's
  // twelve empty markers from 894, NetSalary[3] at 3360, the null flags at 4428.
  EXPECT_EQ(NonZeroRuns(buffer),
            "0:03303037 8:010553f872656e 340:249ff2cc42 347:e707 589:99edffff 652:1e42 897:80 901:80 905:80 "
            "909:80 913:80 917:80 921:80 925:80 929:80 933:80 937:80 941:80 3362:f08ef740 "
            "4428:f8ffeddffbeffffffffffeffff");
}

}  // namespace
