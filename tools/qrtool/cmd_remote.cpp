// queue-pop: the reply queue of a remote session, fed from the command line.
#include "foundation/hex.h"
#include "qrtool.h"
#include "transport/qrllDataMessageQueue.h"
#include <cstdio>
#include <string>

namespace qrtool {
namespace {

bool ParseHexId(std::string text, uint32_t& out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char ch : text) {
    int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

bool ParseErrorCode(const std::string& text, int32_t& out) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

int QueuePop(const Args& args) {
  const char* name = "queue-pop";
  if (args.empty()) return BadArgument(name, "at least one ITEM is needed");
  qr::TqrDataMessageQueue queue;
  for (const std::string& item : args) {
    std::string bytes;
    if (item.rfind("c:", 0) == 0) {
      if (!qr::qrHexToBytes(item.substr(2), bytes)) return BadArgument(name, "bad hex in \"" + item + "\"");
      queue.Push(nullptr, qr::qrCompoundMessageId, 0, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
      continue;
    }
    const size_t c1 = item.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    uint32_t id = 0;
    int32_t err = 0;
    if (c2 == std::string::npos || !ParseHexId(item.substr(0, c1), id) ||
        !ParseErrorCode(item.substr(c1 + 1, c2 - c1 - 1), err) || !qr::qrHexToBytes(item.substr(c2 + 1), bytes))
      return BadArgument(name, "\"" + item + "\" is neither ID:ERR:HEX nor c:HEX");
    queue.Push(nullptr, id, 0, err, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  while (auto m = queue.Pop())
    std::printf("pop msgid=0x%04X error=%d body=%s\n", m->MessageId, m->ErrorCode, qr::qrBytesToHex(m->Data).c_str());
  std::printf("nil\n");
  return 0;
}

}  // namespace

const std::vector<Command>& RemoteCommands() {
  static const std::vector<Command> commands = {
      {"queue-pop", "push messages onto a remote session's reply queue, then pop them all",
       "qrtool queue-pop 0101:0:41 c:210300000F00000000000000726563110300000D0000000000000062 0102:0:",
       "ITEM...",
       "ITEM  ID:ERR:HEX  a plain message: ID in hex, ERR in decimal, HEX its body (may be empty)\n"
       "      c:HEX       a compound message (id 0x00FF) with that raw body: parts of\n"
       "                  id (4 bytes), size (4, header included) and error (4), then the data\n"
       "Pushes the items in order, then prints \"pop msgid=0x0321 error=0 body=HEX\" per\n"
       "message popped and \"nil\" when the queue is empty.  A compound body is split when it\n"
       "reaches the front; the split stops at a part smaller than its header or running past\n"
       "the body, and a first part with an error drops the parts after it.\n",
       QueuePop},
  };
  return commands;
}

}  // namespace qrtool
