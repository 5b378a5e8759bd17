/*
 * Answers transport requests in tests by branching on the message id, with no engine behind it.
 * Logins draw ids from an atomic counter and record them as open; failures go into a second set,
 * and one mutex guards both. The delayed echo polls the failed set between short sleeps, so
 * marking a session failed ends a request already waiting on it.
 */
#include "tests/support/echo_handler.h"
#include "foundation/blowfish_rc4.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_deadline.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace qr::test {

// Builds the id from two random 8-byte halves, then forces the bits that mark a random (version 4)
// UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
TqrEchoCommandHandler::TqrEchoCommandHandler() {
  TqrCipherBlock a = TqrBlowFishRC4::MakeRandomBlock();
  TqrCipherBlock b = TqrBlowFishRC4::MakeRandomBlock();
  std::memcpy(guid_.data(), a.data(), 8);
  std::memcpy(guid_.data() + 8, b.data(), 8);
  guid_[6] = static_cast<uint8_t>((guid_[6] & 0x0F) | 0x40);
  guid_[8] = static_cast<uint8_t>((guid_[8] & 0x3F) | 0x80);
}

int32_t TqrEchoCommandHandler::AddSession(TqrBaseTransport&, const std::string& userName, const std::string&,
                                          const std::string&, uint32_t, uint32_t, uint32_t& sessionId,
                                          uint32_t& serverVersion) {
  // Refused before the counter moves, so a refused login uses up no id and leaves both output
  // arguments untouched.
  if (userName == "refuse") return qrErrUnknownUser;
  sessionId = nextSession_.fetch_add(1);
  serverVersion = qrEchoServerVersion;
  std::lock_guard<std::mutex> l(lock_);
  open_.insert(sessionId);
  return 0;
}

int32_t TqrEchoCommandHandler::RemoveSession(TqrBaseTransport&, uint32_t sessionId) {
  std::lock_guard<std::mutex> l(lock_);
  // A failed id stays failed: a request still waiting on it must see that
  // after the session is gone (ids are never issued twice).
  open_.erase(sessionId);
  // Erasing an id that is not open does nothing, so a repeated removal also answers 0.
  return 0;
}

// The id stays in the open set, so OpenSessions counts a failed session until it is removed.
void TqrEchoCommandHandler::SessionFailed(TqrBaseTransport&, uint32_t sessionId) {
  std::lock_guard<std::mutex> l(lock_);
  failed_.insert(sessionId);
}

// Takes the non-recursive mutex itself, so never call it with lock_ held.
bool TqrEchoCommandHandler::Failed(uint32_t sessionId) const {
  std::lock_guard<std::mutex> l(lock_);
  return failed_.count(sessionId) != 0;
}

size_t TqrEchoCommandHandler::OpenSessions() const {
  std::lock_guard<std::mutex> l(lock_);
  return open_.size();
}

void TqrEchoCommandHandler::Process(TqrDataMessage& m) {
  const uint32_t length = static_cast<uint32_t>(m.DataLength);
  switch (m.MessageId) {
    case 0xE001: {
      // Little-endian: body bytes 34 27 (hex) give 0x2734, code 10036. A body shorter than two
      // bytes gives 0.
      int32_t code = length >= 2 ? qrGetLE16(m.Data) : 0;
      if (length > 2)
        EqrBaseException::SetPendingError(code, std::string(reinterpret_cast<const char*>(m.Data) + 2, length - 2));
      TqrBaseTransport::Reply(m.MessageId, code);
      return;
    }
    case 0xE002:
      return;
    case 0xE003:
      throw EqrBaseException(qrErrInvalidParameter, "echo handler raised on purpose");
    case 0xE004:
      TqrBaseTransport::Reply(m.MessageId, 0, "1", 1);
      TqrBaseTransport::Reply(m.MessageId, 0, "2", 1);
      return;
    case 0xE005: {
      uint32_t ms = length >= 4 ? std::min<uint32_t>(qrGetLE32(m.Data), 60000) : 0;
      // A started slice is slept in full: 25 ms takes three passes, at least 30 ms. A wait of 0
      // skips both checks and echoes at once.
      for (uint32_t waited = 0; waited < ms; waited += 10) {
        qrCheckTimeout();
        if (Failed(m.SessionHandle)) throw EqrBaseException(qrErrLostConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      TqrBaseTransport::Reply(m.MessageId, 0, m.Data, length);
      return;
    }
    case 0xE006: {
      // Asks the calling client for message 0x1234 with this body and
      // answers with what the client answered.
      struct Answer {
        // Stays the answer if the reply lambda never runs.
        int32_t Code = qrErrNotApplicable;
        std::vector<uint8_t> Body;
      } answer;
      TqrBaseTransport* t = TqrBaseTransport::CurrentTransport();
      std::shared_ptr<IqrSessionCallback> callback = t != nullptr ? t->GetSessionCallback() : nullptr;
      if (!callback) {
        TqrBaseTransport::Reply(m.MessageId, qrErrLostConnection);
        return;
      }
      // The cookie points at a local that is read right after Request returns, so the lambda has
      // to run before that return and not later.
      callback->Request(
          0, 0x1234, 5000, m.Data, length,
          [](uint32_t, int32_t code, const void* data, uint32_t n, void* cookie) {
            auto* a = static_cast<Answer*>(cookie);
            a->Code = code;
            const auto* p = static_cast<const uint8_t*>(data);
            if (p != nullptr) a->Body.assign(p, p + n);
          },
          &answer);
      TqrBaseTransport::Reply(m.MessageId, answer.Code, answer.Body.data(),
                              static_cast<uint32_t>(answer.Body.size()));
      return;
    }
    default:
      TqrBaseTransport::Reply(m.MessageId, 0, m.Data, length);
  }
}

}  // namespace qr::test
