/*
 * Runs the client's search for a payroll server and leaves all drawing and waiting to the view
 * passed into each call. Show has to come first, because the search reads and writes the
 * remembered address under the settings sub-key it takes over. SearchServer probes that address
 * and falls back to a broadcast, after which the user picks or types an address and Retry searches
 * again. Two flags carry the outcome: one for a live connection, one for a search begun by Retry.
 */
#include "framework/uServerS.h"

#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "transport/media/qrtwWinsockTransport.h"

namespace vx {

namespace {

// The probe's limit: a server that has not answered by then counts as none.
constexpr uint32_t kProbeLimit = 1000;
constexpr uint32_t kBroadcastWait = 500;
constexpr uint32_t kNoServerPause = 1000;
constexpr int32_t kAddressNotAvailable = 10065;

std::string ActivationReason(int32_t code) {
  if (code == kAddressNotAvailable) return "Network address not available";
  if (code == qr::qrErrCannotConnect) return qr::qrErrorCodeToMessage(qr::qrErrCannotConnect);
  return "Other connection error. (4648040)";
}

}  // namespace

// The default probe captures this object, so a copy of the selection would still call through the
// original.
TServerSelection::TServerSelection(TQuarlDM& dm, qr::TqrWinsockTransport& transport)
    : dm_(dm), transport_(transport) {
  Probe = [this](qr::TqrWinsockTransport& t, uint32_t limit) { return dm_.TryTransport(t, limit); };
  Broadcast = [](qr::TqrWinsockTransport& t, uint32_t wait) { return t.GetServerNames(wait); };
}

void TServerSelection::Show() {
  shownKey_ = RegistryKey;
  shownName_ = ServerName;
  connected_ = false;
  retry_ = false;
}

void TServerSelection::SearchServer(ServerSelectionView& view) {
  // However the search ends, a connection closes the form through the timer.
  struct Leave {
    TServerSelection& s;
    ServerSelectionView& v;
    ~Leave() {
      if (s.connected_) v.StartTimer();
    }
  } leave{*this, view};
  view.SetServerEditText(RegReadString(true, shownKey_, kUseServerName));
  view.SetServers({kBroadcastingLine});
  view.FocusOn(ServerSelectionView::kRetryButton);
  do {
    view.SetCaption("Searching for servers...");
    view.SetStatus("Activating client TCP-IP transport");
    view.ProcessMessages();
    transport_.Mode = qr::qrtmSend;
    transport_.RespondToBroadcasts = false;
    // Read from the settings in each round, not from the edit, so a typed address counts only once
    // Retry has stored it.
    transport_.ServerName = RegReadString(true, shownKey_, kUseServerName);
    int32_t code = 0;
    std::string text;
    bool answered = false;
    // The probe starts the transport once the server answered; a start that
    // fails then is the activation's failure.
    try {
      answered = Probe(transport_, kProbeLimit);
      if (answered) {
        view.SetServers({kCurrentServerLine});
        // TryTransport hands back a started transport; this start serves a replaced Probe that
        // only reports an answer.
        if (!transport_.IsStarted()) transport_.Start();
      }
    } catch (const qr::EqrBaseException& e) {
      // Zero means "no failure" below, so an exception without a code is passed on rather than
      // lost.
      if (e.ErrorCode == 0) throw;
      code = e.ErrorCode;
      // The transport's own refusals are the pooled ones; the rest come
      // from the system's sockets.
      text = std::string(code == qr::qrErrCannotConnect ? "EOSPooled " : "EOSError ") + e.GetErrorText();
    }
    if (code != 0) {
      // Retry enters with this flag set, which would end the loop after one round. The continue
      // jumps to the loop condition, so closing the form still stops the rounds.
      retry_ = false;
      if (code == qr::qrErrCannotConnect) continue;
      Prompts().ShowMessage("On activating client's TCP/IP transport:\rError message: " + text + "\r" +
                            "Error no: " + std::to_string(code) + " " + ActivationReason(code));
      return;
    }
    if (answered) {
      connected_ = true;
      break;
    }
    const std::vector<std::string> names = Broadcast(transport_, kBroadcastWait);
    if (!names.empty()) {
      std::vector<std::string> lines{kServersFoundLine};
      lines.insert(lines.end(), names.begin(), names.end());
      view.SetServers(lines);
      view.FocusOn(ServerSelectionView::kServerList);
    } else {
      view.SetServers({kNoServersLine});
      view.SetCaption("No database server found.");
      view.SetStatus("If you're sure a server is running,\rplease enter its address manually?");
      view.FocusOn(ServerSelectionView::kServerEdit);
    }
    view.Pause(kNoServerPause);
    view.ProcessMessages();
    return;
  } while (!connected_ && !retry_ && view.StillOpen());
}

void TServerSelection::Retry(ServerSelectionView& view) {
  retry_ = true;
  const std::string address = view.ServerEditText();
  // Stored before the search, which reloads both the edit and the server name from this setting.
  RegWriteString(true, shownKey_, kUseServerName, address);
  // TryTransport answers true at once for an active transport, so without the stop the old
  // connection would pass for the new address.
  transport_.Stop();
  transport_.ServerName = address;
  view.SetStatus("");
  SearchServer(view);
}

void TServerSelection::ServerChosen(ServerSelectionView& view, int index, const std::string& line) {
  // Index 0 is the bracketed status line, not an address; a negative index is ignored too.
  if (index > 0) view.SetServerEditText(line);
}

void TServerSelection::SetLocal(ServerSelectionView& view) { view.SetServerEditText("127.0.0.1"); }

}  // namespace vx
