// Finding the payroll server in client mode: the remembered address is
// probed first, else the servers that answer a broadcast are listed and the
// user picks one or types an address.  The selection ends with OK once the
// TCP/IP transport is active.  This is the form's logic; the Qt form
// (framework/gui/vxServerSelection.h) only draws it and hands presses back.
//
// States: searching --probe answered, transport started--> connected (the
// form's timer then closes it with OK) | --no answer--> waiting for the user
// (Retry searches again with the typed address, Close gives up).
#pragma once

#include "transport/media/qrtwWinsockTransport.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx {

class TQuarlDM;

// The first lines the server list can hold.
inline constexpr char kBroadcastingLine[] = "[broadcasting to available servers]";
inline constexpr char kServersFoundLine[] = "[Servers found, please select]";
inline constexpr char kNoServersLine[] = "[no servers responded to broadcast]";
inline constexpr char kCurrentServerLine[] = "[using current valid server address]";
// The settings value that remembers the server, under the selection's sub-key.
inline constexpr char kUseServerName[] = "UseServerName";

// What the selection shows and the waits it makes; the form implements it.
class ServerSelectionView {
 public:
  enum Control { kRetryButton, kServerList, kServerEdit };
  virtual ~ServerSelectionView() = default;
  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // The list holds `lines`, the first one selected.
  virtual void SetServers(const std::vector<std::string>& lines) = 0;
  virtual std::string ServerEditText() const = 0;
  virtual void SetServerEditText(const std::string& text) = 0;
  virtual void FocusOn(Control control) = 0;
  // Lets the interface handle what is pending.
  virtual void ProcessMessages() = 0;
  virtual void Pause(uint32_t milliseconds) = 0;
  // Starts the timer that closes the form (OK when connected).
  virtual void StartTimer() = 0;
  // False once the user closed the form: no further search round starts.
  virtual bool StillOpen() const { return true; }
};

class TServerSelection {
 public:
  // `transport`: the TCP/IP transport to make active (not owned).
  TServerSelection(TQuarlDM& dm, qr::TqrWinsockTransport& transport);

  // Handed over by StartServer before the form shows.
  std::string RegistryKey;
  std::string ServerName;
  // The probe and the broadcast; the data module's TryTransport and the
  // transport's discovery unless a test puts others in.
  std::function<bool(qr::TqrWinsockTransport& transport, uint32_t limit)> Probe;
  std::function<std::vector<std::string>(qr::TqrWinsockTransport& transport, uint32_t wait)> Broadcast;

  // FormShow: takes over the sub-key and the server name, clears the flags.
  void Show();
  // Probes the remembered server, else lists the servers that answer; the
  // flags say how it ended.  A failure to start the transport is a message
  // (11278: silently another round).
  void SearchServer(ServerSelectionView& view);
  // Remembers the typed address and searches with it.
  void Retry(ServerSelectionView& view);
  // A list line chosen: any but the first goes into the address edit.
  void ServerChosen(ServerSelectionView& view, int index, const std::string& line);
  // The address edit becomes "127.0.0.1".
  void SetLocal(ServerSelectionView& view);
  bool Connected() const { return connected_; }
  const std::string& ShownRegistryKey() const { return shownKey_; }
  const std::string& ShownServerName() const { return shownName_; }

 private:
  TQuarlDM& dm_;
  qr::TqrWinsockTransport& transport_;
  std::string shownKey_;
  std::string shownName_;
  bool connected_ = false;
  bool retry_ = false;
};

}  // namespace vx
