// What the payroll commands share on the command line: options with a
// value, the answers to the confirmations (--answer yes|no, in order), the
// login dialog's presses (--user U --password P), and the dialogs and the
// gauge written as stderr lines ("confirm: TEXT -> yes|no",
// "info|warning|error|message: TEXT", "gauge: TEXT", CR as \r).
#pragma once

#include "framework/vxGauge.h"
#include "framework/vxPrompts.h"
#include "qrtool.h"
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qrtool {

// The confirmations take the answers in order, the last one again when
// they run out (yes when none was given); the folder choice is refused.
// Installed for the object's life.
class ScriptedDialogs : public vx::UserPrompts {
 public:
  explicit ScriptedDialogs(std::deque<bool> answers);
  ~ScriptedDialogs() override;
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;
  bool ChooseFolder(const std::string& caption, std::string& folder) override;

 protected:
  void Show(Kind kind, const std::string& text, int helpContext) override;
  bool Confirm(const std::string& text, int helpContext) override;

 private:
  std::deque<bool> answers_;
  bool last_ = true;
  vx::UserPrompts* previous_;
};

// The gauge's caption and texts as "gauge: TEXT" lines; never aborts.
// Installed for the object's life.
class GaugeLines : public vx::ProgressSink {
 public:
  GaugeLines();
  ~GaugeLines() override;
  GaugeLines(const GaugeLines&) = delete;
  GaugeLines& operator=(const GaugeLines&) = delete;
  void GaugeStart(const std::string& caption) override;
  bool GaugeUpdate(const std::string& text, int position) override;

 protected:
  static void Line(const char* kind, const std::string& text);

 private:
  vx::ProgressSink* previous_;
};

using LoginPairs = std::vector<std::pair<std::string, std::string>>;

// A payroll command's arguments walked one at a time:
//   PayrollOptions p(name, args);
//   while (p.Next())
//     if (!p.Value("--data", data) && !p.Answer(answers)) p.Unexpected();
//   if (p.Status()) return p.Status();
// Each taker answers whether the argument was its option; a usage error
// (printed at once) ends the walk and leaves its exit status.
class PayrollOptions {
 public:
  PayrollOptions(const char* name, const Args& args) : name_(name), args_(args) {}
  // Moves to the next argument; false at the end or after a usage error.
  bool Next();
  const std::string& Current() const { return args_[i_]; }
  // `option VALUE`; the option last without its value is a usage error.
  bool Value(const char* option, std::string& value);
  // `option` alone.
  bool Flag(const char* option, bool& set);
  // `--answer yes|no`, appended to the answers.
  bool Answer(std::deque<bool>& answers);
  // `--user U --password P`, one press of the login dialog.
  bool Login(LoginPairs& pairs);
  // The argument is none of the command's: a usage error.
  void Unexpected();
  // Any other usage error found while walking.
  void Refuse(const std::string& why);
  // 0, or the exit status of the usage error.
  int Status() const { return status_; }

 private:
  const char* name_;
  const Args& args_;
  size_t i_ = 0;
  bool started_ = false;
  int status_ = 0;
};

}  // namespace qrtool
