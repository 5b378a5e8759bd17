// Dialogs for the framework's tests: every text kept with its kind, answers
// scripted, tones counted; installed for the life of the object.
#pragma once

#include "framework/vxPrompts.h"
#include "tests/support/scoped_env.h"
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace framework_test {

class RecordingPrompts : public vx::UserPrompts, public vx::ToneSink {
 public:
  RecordingPrompts() : vx::UserPrompts(this), previous_(vx::SetUserPrompts(this)) {}
  ~RecordingPrompts() override { vx::SetUserPrompts(previous_); }

  void PlayTone(int frequencyHz, int milliseconds) override {
    tones.push_back(std::to_string(frequencyHz) + "Hz/" + std::to_string(milliseconds) + "ms");
  }
  bool ChooseFolder(const std::string& caption, std::string& folder) override {
    shown.push_back("folder: " + caption);
    if (folderAnswer.empty()) return false;
    folder = folderAnswer;
    return true;
  }

  std::vector<std::string> shown;  // "info: TEXT", "confirm: TEXT", ...
  std::vector<std::string> tones;
  std::deque<bool> answers;  // confirmation answers in order; No when none is left
  std::string folderAnswer;

 protected:
  void Show(Kind kind, const std::string& text, int) override {
    static const char* const kNames[] = {"info", "warning", "error", "message"};
    shown.push_back(std::string(kNames[static_cast<int>(kind)]) + ": " + text);
  }
  bool Confirm(const std::string& text, int) override {
    shown.push_back("confirm: " + text);
    if (answers.empty()) return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }

 private:
  vx::UserPrompts* previous_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using EnvironmentVariable = qr::test::ScopedEnv;

}  // namespace framework_test
