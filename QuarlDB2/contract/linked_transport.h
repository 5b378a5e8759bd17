// What a base server asks of a transport linked to its engine: whether it is
// active, and the server name to announce.  It sits in the contract because
// the server (which asks) and the transports (which answer) may not include
// each other.  The transport base implements it.
#pragma once

#include <string_view>

namespace qr {

class IqrLinkedTransport {
 public:
  virtual bool IsTransportActive() const = 0;
  // Passed on after the settings are loaded; a change needs an inactive
  // transport.
  virtual void SetServerName(std::string_view name) = 0;

 protected:
  ~IqrLinkedTransport() = default;
};

}  // namespace qr
