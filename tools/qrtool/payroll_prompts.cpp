/*
 * Answers the payroll code's dialogs and progress gauge without a user, and walks the commands'
 * arguments. ScriptedDialogs and GaugeLines install themselves when built and put the previous
 * receiver back when destroyed, so nested objects must end in reverse order. The option takers
 * look at the argument where Next stopped and answer true if it was theirs, even when its value
 * was refused; the refusal then makes the following Next end the walk.
 */
#include "payroll_prompts.h"
#include <cstdio>

namespace qrtool {

ScriptedDialogs::ScriptedDialogs(std::deque<bool> answers)
    : answers_(std::move(answers)), previous_(vx::SetUserPrompts(this)) {}

ScriptedDialogs::~ScriptedDialogs() { vx::SetUserPrompts(previous_); }

bool ScriptedDialogs::ChooseFolder(const std::string& caption, std::string&) {
  std::fprintf(stderr, "folder: %s -> no\n", EscapeOneLine(caption).c_str());
  return false;
}

void ScriptedDialogs::Show(Kind kind, const std::string& text, int) {
  // Indexed by Kind, so the order must follow that enumeration.
  static const char* const kNames[] = {"info", "warning", "error", "message"};
  std::fprintf(stderr, "%s: %s\n", kNames[static_cast<int>(kind)], EscapeOneLine(text).c_str());
}

bool ScriptedDialogs::Confirm(const std::string& text, int) {
  // With the answers yes, no, three questions get yes, no, no.
  bool yes = last_;
  if (!answers_.empty()) {
    yes = answers_.front();
    answers_.pop_front();
  }
  last_ = yes;
  std::fprintf(stderr, "confirm: %s -> %s\n", EscapeOneLine(text).c_str(), yes ? "yes" : "no");
  return yes;
}

GaugeLines::GaugeLines() : previous_(vx::SetProgressSink(this)) {}

GaugeLines::~GaugeLines() { vx::SetProgressSink(previous_); }

void GaugeLines::GaugeStart(const std::string& caption) { Line("gauge", caption); }

bool GaugeLines::GaugeUpdate(const std::string& text, int) {
  Line("gauge", text);
  return false;
}

void GaugeLines::Line(const char* kind, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kind, EscapeOneLine(text).c_str());
}

bool PayrollOptions::Next() {
  if (status_) return false;
  // The first call must stay on argument 0.
  if (started_) ++i_;
  started_ = true;
  return i_ < args_.size();
}

bool PayrollOptions::Value(const char* option, std::string& value) {
  if (args_[i_] != option) return false;
  if (i_ + 1 >= args_.size())
    Refuse(std::string(option) + " takes a value");
  else
    value = args_[++i_];
  return true;
}

bool PayrollOptions::Flag(const char* option, bool& set) {
  if (args_[i_] != option) return false;
  set = true;
  return true;
}

bool PayrollOptions::Answer(std::deque<bool>& answers) {
  if (args_[i_] != "--answer") return false;
  if (i_ + 1 >= args_.size() || (args_[i_ + 1] != "yes" && args_[i_ + 1] != "no"))
    Refuse("--answer takes yes or no");
  else
    answers.push_back(args_[++i_] == "yes");
  return true;
}

bool PayrollOptions::Login(LoginPairs& pairs) {
  if (args_[i_] != "--user") return false;
  if (i_ + 3 >= args_.size() || args_[i_ + 2] != "--password") {
    Refuse("--user U is followed by --password P");
  } else {
    pairs.emplace_back(args_[i_ + 1], args_[i_ + 3]);
    i_ += 3;
  }
  return true;
}

void PayrollOptions::Unexpected() { Refuse("unexpected argument " + Quoted(args_[i_])); }

void PayrollOptions::Refuse(const std::string& why) {
  // Keeps the first error, so one walk prints one message.
  if (!status_) status_ = BadArgument(name_, why);
}

}  // namespace qrtool
