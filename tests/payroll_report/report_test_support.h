// What the report tests share: the sample company's report contents, PDFs
// written into a scratch folder and read back with poppler's tools, and an
// order check over the text they give.
#pragma once

#include "payroll/core/reports.h"
#include "payroll/fixture/fixture.h"
#include "payroll/report/report_pdf.h"
#include "tests/payroll/payroll_test_support.h"
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace report_test {

using payroll_test::RecordingPrompts;

// A folder of its own for each test, removed at its end.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("payroll_report_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The sample company with `extra` fixture lines appended and the line
// `line` replaced by `by`.
inline std::unique_ptr<payroll::FixtureSource> SampleCompany(RecordingPrompts& prompts, const std::string& extra = "",
                                                             const std::string& line = "", const std::string& by = "") {
  std::ifstream in(PAYROLL_FIXTURES "/abc-2024.fix");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!line.empty()) text.replace(text.find(line), line.size(), by);
  return payroll::ParseFixture("abc-2024.fix", text + extra, prompts);
}

inline payroll::ReportContent SampleReport(int type, int first, int last = 0, const std::string& extra = "",
                                           const std::string& line = "", const std::string& by = "") {
  RecordingPrompts prompts;
  auto source = SampleCompany(prompts, extra, line, by);
  payroll::ReportRequest request;
  request.Type = type;
  request.FirstMonth = first;
  request.LastMonth = last ? last : first;
  return payroll::BuildReport(*source, request, prompts);
}

// Standard output of a shell command.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The text of page `page` (from 1; 0 for all), laid out as on the page.
inline std::string PdfText(const std::string& pdf, int page = 0) {
  const std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return Shell("pdftotext -layout" + range + " '" + pdf + "' - 2>&1");
}

inline int PdfPages(const std::string& pdf) {
  const std::string info = Shell("pdfinfo '" + pdf + "' 2>&1");
  const size_t at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Fails unless every text of `expected` occurs in `text`, each after the
// one before it.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& e : expected) {
    const size_t found = text.find(e, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << e << "\" not found after offset " << at << " in:\n" << text;
    at = found + e.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace report_test
