// What the progress and about windows show, without the windows: the
// gauge's layout and bars, its abort question, the rebuild progress texts
// and the about form's labels.  The forms
// draw these numbers; tests and qrtool check them.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

class UserPrompts;

struct GaugeLayout {
  int FormHeight = 93;
  int BevelHeight = 53;
  int Bar1 = 0;  // percent, 0 to 100
  int Bar2 = 0;
  bool Second = false;  // the second bar and "Complete operation" are shown
};

class Gauge {
 public:
  // The caption and the total of overall steps (0 for one bar); clears the
  // abort flag, the step counter and both bars.
  void StartProgress(const std::string& caption, int totalSteps);
  // Lays the form out for one or two bars: the second bar shows the step
  // counter of the total, the first Index of Count (a Count of 0 leaves it
  // as it was).  Answers the abort flag.
  GaugeLayout UpdateProgress(const std::string& text, int64_t count, int64_t index, bool& abort);
  // "Do you really want to abort the\r" + caption + " operation?"
  std::string AbortQuestion() const;
  // The abort button: the flag becomes the answer to the question.
  void AbortClick(UserPrompts& prompts);

  int StepCounter = 0;  // the overall steps done, set by callers
  const std::string& Text() const { return text_; }
  const GaugeLayout& Layout() const { return layout_; }

 private:
  std::string caption_, text_;
  int total_ = 0;
  bool abort_ = false;
  GaugeLayout layout_;
};

// "Processing record 1 500 of 3 000" (thousands separated by blanks).
std::string RebuildProgressText(int64_t done, int64_t total);
// "Speed: 750 records/second": records per elapsed second, rounded; "" before
// any time has passed.
std::string RebuildSpeedText(int64_t done, int64_t elapsedMs);
// "Error 8962 was triggered during the operation (TEXT)".
std::string RebuildErrorText(int code, const std::string& message);

// What the long table operations report while they run: the gauge's
// caption and texts, the rebuild progress's caption and status texts, and
// the user's abort and cancel answers.  The program shows them in its
// forms, qrtool writes them as lines, tests record them.  The default sink
// shows nothing and never aborts.
struct TaskProgress {
  int64_t Done = 0;
  int64_t Total = 0;
  int Percent = 0;
  int32_t Error = 0;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // The gauge form: its caption; each text with the first bar's position
  // (0 to 100), answering the abort flag; its end.
  virtual void GaugeStart(const std::string& caption) { (void)caption; }
  virtual bool GaugeUpdate(const std::string& text, int position) {
    (void)text;
    (void)position;
    return false;
  }
  virtual void GaugeEnd() {}
  // The rebuild progress form: its caption ("%s Table %s"); each status of
  // the task with its "Processing record N of M" text, answering the cancel
  // flag; its end.
  virtual void RebuildStart(const std::string& caption) { (void)caption; }
  virtual bool RebuildStatus(const TaskProgress& status, const std::string& text) {
    (void)status;
    (void)text;
    return false;
  }
  virtual void RebuildEnd() {}
};

// The process's progress sink; SetProgressSink installs another (null: the
// silent one) and answers the one it replaced.
ProgressSink& Progress();
ProgressSink* SetProgressSink(ProgressSink* sink);

// The about form's labels for the program file at `programPath`.
struct AboutTexts {
  std::string ApplicationInfo;  // "Product Name: "
  std::string VersionInfo;      // "File Version: 0.0 - file size: 1 234 bytes"
  std::string FileDate;         // "EXE compiled on 02.04.2024 @ 10:00:00"
  std::string ReportEngine;     // "Report engine 4.15"
};
AboutTexts AboutFormTexts(const std::string& programPath);

}  // namespace vx
