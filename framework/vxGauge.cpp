/*
 * Works out the percentages and texts that progress and about windows show, and holds the pointer
 * to the process's progress sink. StartProgress resets a Gauge; each UpdateProgress then derives
 * the layout from StepCounter and the given counts and passes on the flag that AbortClick left.
 * The rebuild texts depend on their arguments alone, while the about texts also read the program
 * file's size and time.
 */
#include "framework/vxGauge.h"

#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "foundation/datetime.h"
#include <algorithm>
#include <cstdio>

namespace vx {

namespace {

int Percent(int64_t part, int64_t whole) {
  // Multiplying first keeps the fraction: 1 of 3 gives 33, and 5 of 4 is held at 100. The whole
  // must not be 0, which both calls in UpdateProgress rule out beforehand.
  return static_cast<int>(std::clamp<int64_t>(part * 100 / whole, 0, 100));
}

// "%0.0n": whole numbers with the program's thousands separator, a blank.
std::string Thousands(double value) {
  // Local settings keep the blank separator whatever Utils() holds.
  UtilsSettings french;
  french.ThousandSeparator = " ";
  french.DecimalSeparator = ",";
  return FormatWithMask("#,##0", value, french);
}

}  // namespace

void Gauge::StartProgress(const std::string& caption, int totalSteps) {
  caption_ = caption;
  total_ = std::max(totalSteps, 0);
  // A Yes from an earlier run must not stop this one.
  abort_ = false;
  StepCounter = 0;
  text_.clear();
  layout_ = GaugeLayout();
}

GaugeLayout Gauge::UpdateProgress(const std::string& text, int64_t count, int64_t index, bool& abort) {
  layout_.Second = total_ > 0;
  layout_.FormHeight = layout_.Second ? 137 : 93;
  layout_.BevelHeight = layout_.Second ? 93 : 53;
  layout_.Bar2 = layout_.Second ? Percent(StepCounter, total_) : 0;
  text_ = text;
  if (count != 0) layout_.Bar1 = Percent(index, count);
  abort = abort_;
  return layout_;
}

std::string Gauge::AbortQuestion() const { return "Do you really want to abort the\r" + caption_ + " operation?"; }

void Gauge::AbortClick(UserPrompts& prompts) { abort_ = prompts.ConfirmDlg(AbortQuestion()) == kDialogYes; }

std::string RebuildProgressText(int64_t done, int64_t total) {
  return "Processing record " + Thousands(static_cast<double>(done)) + " of " + Thousands(static_cast<double>(total));
}

std::string RebuildSpeedText(int64_t done, int64_t elapsedMs) {
  // Also keeps the division below from a zero divisor; 1500 records in 2000 ms give 750.
  if (elapsedMs <= 0) return "";
  return "Speed: " + Thousands(static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs)) +
         " records/second";
}

std::string RebuildErrorText(int code, const std::string& message) {
  return "Error " + std::to_string(code) + " was triggered during the operation (" + message + ")";
}

AboutTexts AboutFormTexts(const std::string& programPath) {
  int64_t size = 0;
  double date = 0;
  GetFileInfo(programPath, size, date);
  AboutTexts t;
  t.ApplicationInfo = "Product Name: ";
  t.VersionInfo = "File Version: 0.0 - file size: " + Thousands(static_cast<double>(size)) + " bytes";
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  // A date of 0 means no file time was found; the parts then stay 0 and print as 00.00.0000.
  if (date != 0) {
    qr::DecodeDate(date, year, month, day);
    qr::DecodeTime(date, hour, minute, second, ms);
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d @ %02d:%02d:%02d", day, month, year, hour, minute, second);
  t.FileDate = std::string("EXE compiled on ") + stamp;
  t.ReportEngine = "Report engine 4.15";
  return t;
}

}  // namespace vx

namespace vx {

namespace {

ProgressSink*& CurrentProgressSink() {
  static ProgressSink silent;
  static ProgressSink* current = &silent;
  return current;
}

}  // namespace

ProgressSink& Progress() { return *CurrentProgressSink(); }

ProgressSink* SetProgressSink(ProgressSink* sink) {
  static ProgressSink silent;
  ProgressSink* previous = CurrentProgressSink();
  // The sink is not owned, so it must live until another replaces it.
  CurrentProgressSink() = sink ? sink : &silent;
  return previous;
}

}  // namespace vx
