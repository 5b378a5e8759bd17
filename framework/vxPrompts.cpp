/*
 * Sends dialog requests to the installed UserPrompts object: the public calls sound the tone, then
 * hand over to the virtual Show or Confirm that the concrete class supplies. A silent object
 * serves until SetUserPrompts replaces it.
 */
#include "framework/vxPrompts.h"


namespace vx {

namespace {

class SilentPrompts : public UserPrompts {
 public:
  bool ChooseFolder(const std::string&, std::string&) override { return false; }

 protected:
  void Show(Kind, const std::string&, int) override {}
  bool Confirm(const std::string&, int) override { return false; }
};

UserPrompts*& Current() {
  // Built on first use, so Prompts() works even during static initialisation.
  static SilentPrompts silent;
  static UserPrompts* current = &silent;
  return current;
}

}  // namespace

void UserPrompts::Tone() {
  if (tone_) tone_->PlayTone(1000, 100);
}

int UserPrompts::ConfirmDlg(const std::string& text, int helpContext) {
  Tone();
  return Confirm(text, helpContext) ? kDialogYes : kDialogNo;
}

void UserPrompts::ShowWarningDlg(const std::string& text, int helpContext) {
  Tone();
  Show(Kind::Warning, text, helpContext);
}

void UserPrompts::ShowErrorDlg(const std::string& text, int helpContext) {
  Tone();
  Show(Kind::Error, text, helpContext);
}

void UserPrompts::ShowInfoDlg(const std::string& text, int helpContext) {
  Tone();
  Show(Kind::Info, text, helpContext);
}

UserPrompts& Prompts() { return *Current(); }

UserPrompts* SetUserPrompts(UserPrompts* prompts) {
  UserPrompts* previous = Current();
  // Stored without a copy or a null check: the object must exist and outlive its installation,
  // since Prompts() dereferences the pointer.
  Current() = prompts;
  return previous;
}

}  // namespace vx
