// What the payroll tests share: prompts that keep the messages shown, and a
// worker year and company rates to start a computation from.
#pragma once

#include "payroll/core/payroll_data.h"
#include "payroll/core/salary.h"
#include <string>
#include <vector>

namespace payroll_test {

class RecordingPrompts : public payroll::Prompts {
 public:
  void ShowError(const std::string& text) override { shown.push_back(text); }
  std::vector<std::string> shown;
};

// A permanent national employee hired in 2018, nothing entered yet; account
// arrays hold empty markers as a loaded record does.
inline payroll::WorkerYear NewWorkerYear() {
  payroll::Record worker(payroll::WorkerTable());
  payroll::WorkerYear w = payroll::LoadWorkerYear(worker);
  for (bool& p : w.Permanent) p = true;
  w.SeniorityYears = 6;
  return w;
}

// The rates of the sample company ABC: INPS 22 %, contribution 3.6 %,
// housing tax 1 %, net rounded to 5 francs.
inline payroll::CompanyRates AbcRates() {
  payroll::CompanyRates c;
  c.Code = "ABC";
  c.SocSecTot = 22;
  c.SocContrib = 3.6f;
  c.LogTax = 1;
  c.RoundNet = 5;
  c.OverHour = {1.1f, 1.35f, 1.5f, 2.0f};
  c.PaymentDate = 25;
  return c;
}

}  // namespace payroll_test
