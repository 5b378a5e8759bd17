/*
 * Exercises the salary voucher from single lines up to the exported file. A text fixture is parsed
 * into a company, one month of it is turned into merged and sorted voucher lines, and these are
 * written as semicolon-separated rows. A negative sum is a debit and a positive one a credit, and
 * the two sides must balance for the sample month. Missing accounts and a bad month number raise
 * EAbort after a message, while an unclosed month or an unwritable path makes the export return
 * false.
 */
#include "payroll/core/voucher.h"
#include "foundation/platform_exceptions.h"
#include "payroll/fixture/fixture.h"
#include "tests/payroll/payroll_test_support.h"
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

using payroll_test::RecordingPrompts;

// The sample company with more lines, and one of its lines replaced.
std::unique_ptr<payroll::FixtureSource> SampleCompany(RecordingPrompts& prompts, const std::string& extra = "",
                                                      const std::string& line = "", const std::string& by = "") {
  std::ifstream in(PAYROLL_FIXTURES "/abc-2024.fix");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The line to replace must be in the fixture: if find fails, its npos makes replace throw
  // std::out_of_range, so a changed fixture can't go unnoticed.
  if (!line.empty()) text.replace(text.find(line), line.size(), by);
  return payroll::ParseFixture("abc-2024.fix", text + extra, prompts);
}

TEST(Voucher, LinesMergeOnAccountDimensionsAndText) {
  payroll::SalaryVoucher v;
  const int32_t e = payroll::kEmptyNumber;
  v.AddVoucherLine("Salaires chargés", 6611, 10, e, e, e, -100);
  v.AddVoucherLine("Salaire B", 4211, e, e, e, e, 30);
  v.AddVoucherLine("Salaires chargés", 6611, 10, e, e, e, -50);  // joins the first line
  v.AddVoucherLine("Autre texte", 6611, 10, e, e, e, -5);        // same key, other text: its own line
  v.AddVoucherLine("Salaire A", 4211, e, e, e, e, 20);           // equal key: after B, in the order added
  v.AddVoucherLine("Sans dimension", 6611, e, e, e, e, 1);       // the empty marker sorts first
  // Lines come back sorted by account and then by dimension, so 4211 is ahead of 6611, and among
  // the 6611 lines the one without a dimension is ahead of those with 10.
  const std::vector<payroll::VoucherLine> lines = v.Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("Salaire B", lines[0].Text);
  EXPECT_EQ("Salaire A", lines[1].Text);
  EXPECT_EQ("Sans dimension", lines[2].Text);
  EXPECT_EQ("Salaires chargés", lines[3].Text);
  EXPECT_EQ(-150, lines[3].Sum);
  EXPECT_EQ("Autre texte", lines[4].Text);
  // Debit is 150 + 5 and credit 30 + 20 + 1. Lines added by hand need not balance.
  EXPECT_EQ(155, v.Debit());
  EXPECT_EQ(51, v.Credit());
}

TEST(Voucher, SampleCompanyBalances) {
  RecordingPrompts prompts;
  auto source = SampleCompany(prompts);
  const payroll::SalaryVoucher v = payroll::BuildSalaryVoucher(*source, 3, payroll::WorkerOrder::ByNumber, prompts);
  struct Expected {
    int32_t account;
    double sum;
    const char* text;
  } expected[] = {{4211, 96495, "Salaire DIALLO, Awa"},
                  {4212, 278550, "Salaire KEITA, Moussa"},
                  {4311, 23320, "INPS chargée"},
                  {4471, 47142, "ITS chargée"},
                  {4472, 1060, "Taxe de logement chargée"},
                  {6611, -316365, "Salaires chargés"},
                  {6612, -50202, "Contribution salaire DIALLO, Awa"},
                  {6613, -80000, "Contribution salaire KEITA, Moussa"}};
  const std::vector<payroll::VoucherLine> lines = v.Lines();
  ASSERT_EQ(std::size(expected), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i].account, lines[i].Account);
    EXPECT_EQ(expected[i].sum, lines[i].Sum);
    EXPECT_EQ(expected[i].text, lines[i].Text);
  }
  // Both sides come to 446567: 316365 + 50202 + 80000 in debit against the five credits above.
  EXPECT_EQ(v.Debit(), v.Credit());
  // A month nobody was paid in has no lines.
  EXPECT_TRUE(payroll::BuildSalaryVoucher(*source, 5, payroll::WorkerOrder::ByNumber, prompts).Lines().empty());
}

TEST(Voucher, MissingAccountsStopTheBuild) {
  RecordingPrompts prompts;
  // The added worker has an OwnAccount but no SalaryAccount, and one of the two missing is enough
  // to stop the build.
  auto source = SampleCompany(prompts, "worker.004.FamilyName=SANOGO\nworker.004.ForeName=Ina\n"
                                       "worker.004.BaseSalary[3]=50000\nworker.004.OwnAccount=4213\n");
  // open.Compute gave the new worker a net salary in March, but he has no salary account.
  EXPECT_THROW(payroll::BuildSalaryVoucher(*source, 3, payroll::WorkerOrder::ByNumber, prompts), qr::EAbort);
  EXPECT_EQ(std::vector<std::string>{"Le Compte Personel ou le Compte de Salaire\rpour SANOGO, Ina\rmanque pour le "
                                     "mois de Mars."},
            prompts.shown);
  prompts.shown.clear();
  EXPECT_THROW(payroll::BuildSalaryVoucher(*source, 13, payroll::WorkerOrder::ByNumber, prompts), qr::EAbort);
  EXPECT_EQ(std::vector<std::string>{"Erreur au numèro du mois..."}, prompts.shown);
}

// Gives each test a scratch folder. The process id in its name keeps test programs running side by
// side apart, and TearDown removes it so that the next test starts empty.
class VoucherFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("voucher-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Read(const std::string& name) {
    // Binary mode keeps the CR LF pairs as they are in the file. A missing file reads as an empty
    // string.
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(VoucherFile, GoldenBytesCodePage1252AndCrLf) {
  RecordingPrompts prompts;
  auto source = SampleCompany(prompts);
  ASSERT_TRUE(payroll::ExportSalaryVoucher(*source, 3, payroll::WorkerOrder::ByNumber, Path("v.csv"), prompts));
  // After a first row of bare separators, each row holds text, account, four dimensions, debit and
  // credit; the debit is written without its minus sign. The literals are split after \xE9 where
  // an e follows, since a hex escape takes in every hex digit after it; an s is none, so "\xE9s"
  // needs no split.
  EXPECT_EQ(";;;;;;;;\r\n"
            "Salaire DIALLO, Awa;4211;;;;;;96495\r\n"
            "Salaire KEITA, Moussa;4212;;;;;;278550\r\n"
            "INPS charg\xE9" "e;4311;;;;;;23320\r\n"
            "ITS charg\xE9" "e;4471;;;;;;47142\r\n"
            "Taxe de logement charg\xE9" "e;4472;;;;;;1060\r\n"
            "Salaires charg\xE9s;6611;10;PRJA;;;316365;\r\n"
            "Contribution salaire DIALLO, Awa;6612;20;PRJB;;;50202;\r\n"
            "Contribution salaire KEITA, Moussa;6613;;;;;80000;\r\n",
            Read("v.csv"));
  EXPECT_TRUE(prompts.shown.empty());
  EXPECT_FALSE(std::filesystem::exists(Path("v.csv.tmp")));
}

TEST_F(VoucherFile, RefusalsLeaveTheOldFile) {
  std::ofstream(Path("v.csv")) << "old";
  RecordingPrompts prompts;
  auto source = SampleCompany(prompts);
  EXPECT_FALSE(payroll::ExportSalaryVoucher(*source, 4, payroll::WorkerOrder::ByNumber, Path("v.csv"), prompts));
  EXPECT_EQ(std::vector<std::string>{"Il faut boucler ce mois d'abord!!"}, prompts.shown);
  // An account of 0 counts as missing.
  auto broken = SampleCompany(prompts, "", "worker.001.SalaryAccount[3]=6611", "worker.001.SalaryAccount[3]=0");
  EXPECT_THROW(payroll::ExportSalaryVoucher(*broken, 3, payroll::WorkerOrder::ByNumber, Path("v.csv"), prompts),
               qr::EAbort);
  EXPECT_FALSE(payroll::ExportSalaryVoucher(*source, 3, payroll::WorkerOrder::ByNumber, Path("none/v.csv"), prompts));
  EXPECT_EQ("Cannot write to file " + Path("none/v.csv"), prompts.shown.back());
  EXPECT_EQ("old", Read("v.csv"));
}

TEST(Voucher, CsvKeepsEightFields) {
  payroll::SalaryVoucher v;
  const int32_t e = payroll::kEmptyNumber;
  v.AddVoucherLine("a;b", 4211, 7, payroll::TextToDimension("XY"), e, e, 12.6);
  payroll::OpenCompany open;
  open.Dims = 2;
  open.DimText = {false, true, false, false};
  // The semicolon in the text becomes a comma, or it would open a ninth field, and 12.6 is rounded
  // to 13. DimText marks the second dimension as text, so its number is printed as XY again. Row 0
  // is the row of separators.
  const std::vector<std::string> lines = payroll::VoucherCsvLines(v, open);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("a,b;4211;7;XY;;;;13", lines[1]);
}

}  // namespace
