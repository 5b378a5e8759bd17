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

// The about form's labels for the program file at `programPath`.
struct AboutTexts {
  std::string ApplicationInfo;  // "Product Name: "
  std::string VersionInfo;      // "File Version: 0.0 - file size: 1 234 bytes"
  std::string FileDate;         // "EXE compiled on 02.04.2024 @ 10:00:00"
  std::string ReportEngine;     // "Report engine 4.15"
};
AboutTexts AboutFormTexts(const std::string& programPath);

}  // namespace vx
