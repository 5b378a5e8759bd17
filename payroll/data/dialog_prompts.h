// The payroll's messages (payroll::Prompts) shown as the framework's error
// dialog, so the computation's texts reach the user the way the forms'
// own messages do.  A text already shown is not shown again: an operation
// over many workers and months would otherwise repeat one fault hundreds
// of times.
#pragma once

#include "framework/vxPrompts.h"
#include "payroll/core/payroll_data.h"
#include <set>
#include <string>

namespace payroll {

class DialogPrompts : public Prompts {
 public:
  void ShowError(const std::string& text) override {
    if (shown_.insert(text).second) vx::Prompts().ShowErrorDlg(text);
  }

 private:
  std::set<std::string> shown_;
};

}  // namespace payroll
