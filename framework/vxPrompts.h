// The application's dialogs behind one interface: the four message dialogs
// (each sounds the 1000 Hz, 100 ms tone first), a plain message box and a
// folder choice.  The program shows them as windows; qrtool writes them as
// lines; tests keep the texts and script the answers.
//
// One `UserPrompts` serves the process (the dialogs are application-wide);
// `SetUserPrompts` installs another and answers the one it replaced.
#pragma once

#include <string>
#include <vector>

namespace vx {

constexpr int kDialogYes = 6;  // the dialog results the program compares
constexpr int kDialogNo = 7;

class ToneSink {
 public:
  virtual ~ToneSink() = default;
  virtual void PlayTone(int frequencyHz, int milliseconds) = 0;
};

class UserPrompts {
 public:
  explicit UserPrompts(ToneSink* tone = nullptr) : tone_(tone) {}
  virtual ~UserPrompts() = default;

  // Yes or No (kDialogYes, kDialogNo).
  int ConfirmDlg(const std::string& text, int helpContext = 0);
  void ShowWarningDlg(const std::string& text, int helpContext = 0);
  void ShowErrorDlg(const std::string& text, int helpContext = 0);
  void ShowInfoDlg(const std::string& text, int helpContext = 0);
  // A plain message box: no tone.
  void ShowMessage(const std::string& text) { Show(Kind::Message, text, 0); }
  // True when the user chose a folder (it then ends with a "/").
  virtual bool ChooseFolder(const std::string& caption, std::string& folder) = 0;

  void SetToneSink(ToneSink* tone) { tone_ = tone; }

 protected:
  enum class Kind { Info, Warning, Error, Message };
  virtual void Show(Kind kind, const std::string& text, int helpContext) = 0;
  virtual bool Confirm(const std::string& text, int helpContext) = 0;

 private:
  void Tone();
  ToneSink* tone_;
};

// The process's dialogs; a silent stand-in (every question answered No)
// until a program installs its own.
UserPrompts& Prompts();
UserPrompts* SetUserPrompts(UserPrompts* prompts);

}  // namespace vx
