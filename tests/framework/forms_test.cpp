/*
 * Checks the progress gauge, the rebuild and about texts, the settings store and the screen,
 * environment and file helpers, mostly by comparing results with literal values. Messages to the
 * user are caught by a RecordingPrompts and then checked by their position in its shown list. Only
 * AbortClick is handed that object; elsewhere it just has to be alive while the calls run, so it
 * is declared before them. Tests that touch files work in a TempFolder of their own.
 */
#include "framework/vxGauge.h"
#include "framework/vxUtils.h"
#include "tests/framework/framework_test_support.h"
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

using framework_test::RecordingPrompts;
using framework_test::TempFolder;

// The first bar is the index as a percentage of the count, 5 of 10 giving 50, and the second is
// the step as a percentage of the total, 1 of 3 giving 33. A total of 0 hides the second bar and
// makes the form lower. Index 9 of 4 stops at 100 and index -1 at 0.
TEST(Gauge, LayoutAndBars) {
  struct Case {
    int total, step;
    int64_t count, index;
    int form, bevel, bar1, bar2;
    bool second;
  } cases[] = {
      {0, 0, 10, 5, 93, 53, 50, 0, false},
      {100, 50, 10, 5, 137, 93, 50, 50, true},
      {3, 1, 3, 3, 137, 93, 100, 33, true},  // integer division
      {10, 20, 4, 9, 137, 93, 100, 100, true},  // clamped to the bar's limits
      {0, 0, 10, -1, 93, 53, 0, 0, false},
  };
  for (const Case& c : cases) {
    vx::Gauge gauge;
    gauge.StartProgress("Backup", c.total);
    gauge.StepCounter = c.step;
    // Starts as true so that the check below proves UpdateProgress writes the flag itself.
    bool abort = true;
    const vx::GaugeLayout l = gauge.UpdateProgress("x", c.count, c.index, abort);
    EXPECT_EQ(c.form, l.FormHeight);
    EXPECT_EQ(c.bevel, l.BevelHeight);
    EXPECT_EQ(c.bar1, l.Bar1) << c.count << "/" << c.index;
    EXPECT_EQ(c.bar2, l.Bar2);
    EXPECT_EQ(c.second, l.Second);
    EXPECT_FALSE(abort);
  }
  // 7 of 10 sets the bar to 70. The next call has no count to divide by, so the bar stays there
  // while the text still changes to the new one.
  vx::Gauge gauge;
  gauge.StartProgress("Backup", 0);
  bool abort = false;
  gauge.UpdateProgress("a", 10, 7, abort);
  EXPECT_EQ(70, gauge.UpdateProgress("b", 0, 3, abort).Bar1);  // Count 0 keeps the bar
  EXPECT_EQ("b", gauge.Text());
}

// A click only asks and remembers the answer; the running operation learns of it from the abort
// flag of its next UpdateProgress. With no answer queued the recorder replies No.
TEST(Gauge, AbortQuestion) {
  RecordingPrompts prompts;
  vx::Gauge gauge;
  gauge.StartProgress("Backup", 0);
  bool abort = true;
  gauge.AbortClick(prompts);  // No: the operation goes on
  gauge.UpdateProgress("", 1, 1, abort);
  EXPECT_FALSE(abort);
  prompts.answers = {true};
  gauge.AbortClick(prompts);
  gauge.UpdateProgress("", 1, 1, abort);
  EXPECT_TRUE(abort);
  EXPECT_EQ("confirm: Do you really want to abort the\rBackup operation?", prompts.shown.at(0));
}

TEST(RebuildProgress, Texts) {
  EXPECT_EQ("Processing record 1 500 of 3 000", vx::RebuildProgressText(1500, 3000));
  EXPECT_EQ("Processing record 0 of 0", vx::RebuildProgressText(0, 0));
  // Records times 1000 over elapsed milliseconds: 1500 in 2000 ms is 750, and 4000 in 3000 ms is
  // 1333 with the fraction dropped. Zero elapsed time yields an empty text instead of a division.
  EXPECT_EQ("Speed: 750 records/second", vx::RebuildSpeedText(1500, 2000));
  EXPECT_EQ("Speed: 1 333 records/second", vx::RebuildSpeedText(4000, 3000));
  EXPECT_EQ("", vx::RebuildSpeedText(1500, 0));
  EXPECT_EQ("Error 8962 was triggered during the operation (File is corrupt)",
            vx::RebuildErrorText(8962, "File is corrupt"));
}

TEST(AboutForm, Labels) {
  TempFolder dir("about");
  // A file of plain x characters carries no version data, hence the empty product name and version
  // 0.0.
  std::ofstream(dir / "program") << std::string(12345, 'x');
  const vx::AboutTexts t = vx::AboutFormTexts(dir / "program");
  EXPECT_EQ("Product Name: ", t.ApplicationInfo);
  EXPECT_EQ("File Version: 0.0 - file size: 12 345 bytes", t.VersionInfo);
  EXPECT_EQ(0u, t.FileDate.find("EXE compiled on "));
  // The date depends on when the test runs, so only the prefix and the total length are compared.
  EXPECT_EQ(std::string("EXE compiled on 01.02.2024 @ 03:04:05").size(), t.FileDate.size());
  EXPECT_EQ("Report engine 4.15", t.ReportEngine);
}

TEST(Settings, WrittenReadAndRefused) {
  TempFolder dir("settings");
  // Must come before the first settings call, so that reads and writes land in the temporary
  // folder and not in the user's own configuration.
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  RecordingPrompts prompts;
  EXPECT_EQ("", vx::RegReadString(false, "Payroll", "LastYear"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Wrenware/Payroll.ini"));  // reading creates the key
  EXPECT_TRUE(vx::RegWriteString(false, "Payroll", "LastYear", "2024"));
  // The value holds an equals sign, a line break and a backslash, which must survive storage in an
  // ini file. The backslash in the key becomes a folder level, giving Payroll/Login.ini. Reading
  // with the opposite flag finds the same value.
  EXPECT_TRUE(vx::RegWriteString(true, "Payroll\\Login", "User", "a=b\nc\\d"));
  EXPECT_EQ("2024", vx::RegReadString(true, "Payroll", "LastYear"));
  EXPECT_EQ("a=b\nc\\d", vx::RegReadString(false, "Payroll\\Login", "User"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Wrenware/Payroll/Login.ini"));
  EXPECT_TRUE(prompts.shown.empty());

  EXPECT_FALSE(vx::RegWriteString(false, "..\\..\\x", "a", "b"));  // never outside the settings folder
  std::filesystem::create_directories(dir / "Wrenware/Locked");
  ::chmod((dir / "Wrenware/Locked").c_str(), 0500);
  // Mode 0500 does not stop root, so the refusal is only expected where the folder really is
  // closed to writing.
  const bool writable = ::access((dir / "Wrenware/Locked").c_str(), W_OK) == 0;  // root writes anyway
  if (!writable) {
    EXPECT_FALSE(vx::RegWriteString(false, "Locked\\S", "a", "b"));
  }
  ::chmod((dir / "Wrenware/Locked").c_str(), 0700);
  EXPECT_EQ("message: Cannot write to registry...", prompts.shown.at(0));
  unsetenv("XDG_CONFIG_HOME");
}

// In the first place 700 + 200 passes the width of 800, so the left edge becomes 800 - 200 - 1 =
// 599. Negative positions become 1, and a form that fits stays put.
TEST(Utilities, ScreenChecksAndTexts) {
  struct Place {
    int sw, sh, left, top, w, h, newLeft, newTop;
  } places[] = {
      {800, 600, 700, 10, 200, 100, 599, 10},  // off the right edge: one pixel inside
      {800, 600, 10, 500, 200, 100, 10, 471},  // below screen height - 25
      {800, 600, -5, -7, 200, 100, 1, 1},
      {800, 600, 10, 10, 200, 100, 10, 10},
  };
  for (const Place& p : places) {
    const vx::FormPlace f = vx::KeepFormOnScreen(p.sw, p.sh, p.left, p.top, p.w, p.h);
    EXPECT_EQ(p.newLeft, f.Left);
    EXPECT_EQ(p.newTop, f.Top);
  }

  RecordingPrompts prompts;
  EXPECT_TRUE(vx::CheckEnvironment({}));
  EXPECT_TRUE(prompts.shown.empty());
  // Every failed check adds its own warning instead of ending at the first. The count is asserted
  // because the lines below index into the list.
  EXPECT_FALSE(vx::CheckEnvironment({640, 120, false, 4, 0}));
  ASSERT_EQ(4u, prompts.shown.size());
  EXPECT_EQ("warning: Windows has NO default printer installed!\r\rPlease install or select a default printer\rto "
            "avoid problems when creating reports.",
            prompts.shown[2]);
  EXPECT_EQ("warning: Your Windows' library file:\rCOMCTL32.DLL current version is 4.0.\r\rYou need to download a "
            "newer version from Microsoft\ror copy it from a computer with MS Office or\rat least MS Internet Explorer "
            "4.0 installed",
            prompts.shown[3]);
  EXPECT_TRUE(vx::CheckComCtlVersion(4, 70));
  // Still four: one tone for each warning, and none for the accepted 4.70.
  EXPECT_EQ(4u, prompts.tones.size());

  EXPECT_EQ("Wrenware Program Information...\r\rMessage: x\rCode:  \r\rSelect OK to close this window.\r",
            vx::WrenExceptionText(false, "x"));
  EXPECT_EQ(0u, vx::WrenExceptionText(true, "boom").find("Wrenware Program Incident...\r\rError message: boom\r"));

  vx::UtilsSettings s;
  // The index counts from 0, so 1 picks the part after the bar. A text without a bar is returned
  // whole.
  s.LanguageIndex = 1;
  EXPECT_EQ("Enregistrer", vx::LanguageText("Save|Enregistrer", s));
  EXPECT_EQ("Save", vx::LanguageText("Save", s));

  TempFolder dir("fileinfo");
  std::ofstream(dir / "f") << "12345";
  int64_t size = 0;
  double date = 0;
  vx::GetFileInfo(dir / "f", size, date);
  EXPECT_EQ(5, size);
  EXPECT_GT(date, 40000);
  // size and date still hold the values of the existing file, so this shows that a missing one
  // overwrites both.
  vx::GetFileInfo(dir / "none", size, date);
  EXPECT_EQ(-1, size);
  EXPECT_EQ(0, date);
}

}  // namespace
