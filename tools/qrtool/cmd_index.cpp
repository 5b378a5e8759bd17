// geometry --index: the page sizes and capacities a B*-tree index gets for a
// key length, or the block size code it needs.
#include "foundation/qrllErrors.h"
#include "qrtool.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <cstdio>
#include <string>

namespace qrtool {

// Prints one of two things: the capacities for the requested size code, or the code the key needs
// instead. The key length starts at -1 to show a missing --keylen.
int IndexGeometry(const Args& a) {
  long long keyLength = -1, sizeCode = 0;
  bool unique = false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The switch that selects this command is still among the arguments.
    if (a[i] == "--index") continue;
    if (a[i] == "--unique") {
      unique = true;
    } else if (a[i] == "--keylen" || a[i] == "--size-code") {
      if (i + 1 >= a.size()) return Usage("geometry");
      const std::string& value = a[++i];
      // i already stands on the value here, so a[i - 1] is the option's name.
      if (a[i - 1] == "--keylen" && !ParseIntIn(value, 1, 65535, keyLength))
        return BadArgument("geometry", "--keylen " + Quoted(value) + " is not 1..65535");
      if (a[i - 1] == "--size-code" && !ParseIntIn(value, 0, qr::qrMaxBlockSizeCode, sizeCode))
        return BadArgument("geometry", "--size-code " + Quoted(value) + " is not 0..4");
    } else {
      return BadArgument("geometry", "unknown option " + Quoted(a[i]) + " with --index");
    }
  }
  if (keyLength < 0) return Usage("geometry");
  const uint32_t k = static_cast<uint32_t>(keyLength);
  const uint32_t overhead = qr::GetHeaderBlockOverhead(qr::qrHeaderSignature2);
  // A negative answer means that no block size holds a key of this length.
  const int code = qr::qrBstarTreeSizeCode(k, !unique, false, static_cast<int>(sizeCode), overhead);
  if (code < 0)
    return Failure("geometry",
                   std::to_string(qr::qrErrKeyTooLarge) + " " + qr::qrErrorCodeToMessage(qr::qrErrKeyTooLarge));
  // The key does not fit the requested code, so only the needed one is printed; asking again with
  // it gives the capacities.
  if (code != sizeCode) {
    std::printf("size-code=%d\n", code);
    return 0;
  }
  // The header overhead is taken off the block size first.
  const qr::TqrBstarTreeGeometry g =
      qr::qrBstarTreeGeometry(k, !unique, false, qr::qrBlockSize(static_cast<uint8_t>(code)) - overhead);
  std::printf("keysize=%u leaf=%u node=%u\n", g.KeySize, g.LeafCapacity, g.NodeCapacity);
  return 0;
}

}  // namespace qrtool
