// The 32-byte frame header, the frame kinds, the error-text block and the
// login block that both ends of a pooled connection agree on byte for byte.
//
// All integers are little-endian.  Handles 0 and 0xFFFFFFFF never name an
// object.  Nothing here trusts a size it reads: every length is checked
// against the bytes actually held before it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

constexpr uint32_t qrFrameHeaderSize = 32;
constexpr uint32_t qrNoHandle = 0;
constexpr uint32_t qrAllHandles = 0xFFFFFFFFu;

enum TqrFrameKind : uint8_t {
  qrfkRequest = 1,
  qrfkReply = 2,
  qrfkPost = 3,
  qrfkConnect = 10,
  qrfkConnectReply = 11,
  qrfkAttach = 12,
  qrfkLogin = 20,
  qrfkLoginReply = 21,
  qrfkCloseSession = 22,
  qrfkCallbackConnect = 30,
  qrfkCallbackConnectReply = 31,
  qrfkHeartbeat = 254,
  qrfkErrorReply = 255,
};

constexpr uint8_t qrFrameFlagErrorText = 1;

struct TqrFrameHeader {
  uint32_t Target = 0;
  uint32_t Session = 0;
  uint8_t Version = 0;
  int8_t Priority = 0;
  uint8_t Flags = 0;
  uint8_t Reserved = 0;
  uint32_t MessageId = 0;
  uint32_t TotalSize = qrFrameHeaderSize;
  uint32_t BlockCount = 0;
  uint16_t ErrorCode = 0;
  uint8_t Kind = 0;
  uint8_t CompressType = 0;
  uint32_t UncompressedSize = 0;

  void Encode(uint8_t out[qrFrameHeaderSize]) const;
  static TqrFrameHeader Decode(const uint8_t in[qrFrameHeaderSize]);
};

// A frame's size limits on a server connection: below the header size or
// above the limit the connection is closed before anything is allocated.
// Until a session has logged in over the connection's client transport the
// limit is the pre-login one (a login block fits easily).
constexpr uint32_t qrPreLoginFrameLimit = 4096;
constexpr uint32_t qrDefaultMaxFrameSize = 268435456;

// The error-text block at the front of a body (when flags bit 0 is set and
// the version is not 0).  Answers false for a malformed block (fewer than 4
// bytes, or a length beyond the bytes that remain); otherwise the text and
// the number of bytes the block takes.
bool qrParseErrorTextBlock(const uint8_t* body, size_t length, std::string& text, size_t& consumed);

// The login block: 536 bytes, bytes 0..519 enciphered with the fixed key.
constexpr size_t qrLoginBlockSize = 536;
using TqrLoginBlock = std::array<uint8_t, qrLoginBlockSize>;

struct TqrLoginData {
  std::string UserName;  // at most 255 bytes
  std::string Password;  // at most 255 bytes
  uint32_t Timeout = 0;
  uint32_t ClientVersion = 0;
};

// The fixed 64-character key both ends key their login cipher with.
std::string_view qrLoginKey();

// Builds a block; a null `iv` takes a fresh random IV.  Bytes after each name
// are zero.  Names longer than 255 bytes raise `qrErrInvalidParameter` (9986).
TqrLoginBlock qrMakeLoginBlock(const TqrLoginData& data, const uint8_t* iv = nullptr);
// Deciphers a block and checks its check value; false on a mismatch (then
// `data` holds whatever the deciphered bytes say).
bool qrReadLoginBlock(const uint8_t* block, TqrLoginData& data);

}  // namespace qr
