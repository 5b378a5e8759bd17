/*
 * XORs table blocks with one key byte and enters the engine class in the registry, or removes it,
 * by its class reference.
 */
#include "framework/vxEncryptionEngine.h"

namespace vx {

TvxQREncryptionEngine::TvxQREncryptionEngine(const std::string& name, uint8_t kind, bool creating,
                                             uint8_t* section, const qr::TqrPassPhrases* keys)
    : qr::TqrBaseEncryptionEngine(name, kind, creating, section, keys), Key(kTableKeyByte) {}

void TvxQREncryptionEngine::Encrypt(const uint8_t* source, uint8_t* destination, uint64_t /*offset*/,
                                    uint32_t size) {
  // The bytes do not depend on each other or on their offset: with the key 0xA7, 0x41 becomes
  // 0xE6, and Decrypt's second XOR turns 0xE6 back into 0x41.
  for (uint32_t i = 0; i < size; ++i) destination[i] = static_cast<uint8_t>(source[i] ^ Key);
}

void TvxQREncryptionEngine::Decrypt(uint8_t* buffer, uint32_t size, uint64_t /*offset*/) {
  for (uint32_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(buffer[i] ^ Key);
}

void vxRegisterEncryptionEngine() {
  qr::RegisterEncryptionEngine(qr::qrEncryptionEngineClassOf<TvxQRUserEncryptionEngine>(), kTableEncryptionName, 0);
}

void vxUnregisterEncryptionEngine() {
  qr::UnregisterEncryptionEngine(qr::qrEncryptionEngineClassOf<TvxQRUserEncryptionEngine>());
}

}  // namespace vx
