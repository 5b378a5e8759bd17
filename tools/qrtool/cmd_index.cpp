// geometry --index: the page sizes and capacities a B*-tree index gets for a
// key length, and the block size code it needs.
#include "foundation/qrllErrors.h"
#include "qrtool.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <cstdio>
#include <string>

namespace qrtool {
namespace {

// Bytes of a "QR!2" block that are not usable: the owner id.
constexpr uint32_t kBlockOverhead = 4;

int Geometry(const Args& a) {
  long long keyLength = -1;
  bool index = false, unique = false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--index") {
      index = true;
    } else if (a[i] == "--unique") {
      unique = true;
    } else if (a[i] == "--keylen") {
      if (i + 1 >= a.size()) return Usage("geometry");
      if (!ParseIntIn(a[++i], 1, 65535, keyLength))
        return BadArgument("geometry", "key length " + Quoted(a[i]) + " is not a count 1..65535");
    } else {
      return BadArgument("geometry", "unknown option " + Quoted(a[i]));
    }
  }
  if (!index || keyLength < 0) return Usage("geometry");
  const uint32_t k = static_cast<uint32_t>(keyLength);
  const int code = qr::qrBstarTreeSizeCode(k, !unique, false, 0, kBlockOverhead);
  if (code < 0) return Failure("geometry", qr::qrErrorCodeToMessage(qr::qrErrKeyTooLarge));
  const qr::TqrBstarTreeGeometry g =
      qr::qrBstarTreeGeometry(k, !unique, false, qr::qrBlockSize(static_cast<uint8_t>(code)) - kBlockOverhead);
  if (code > 0) std::printf("sizecode=%d ", code);
  std::printf("keysize=%u leaf=%u node=%u\n", g.KeySize, g.LeafCapacity, g.NodeCapacity);
  return 0;
}

}  // namespace

const std::vector<Command>& IndexCommands() {
  static const std::vector<Command> commands = {
      {"geometry", "the page capacities of a B*-tree index for a key length",
       "qrtool geometry --index --keylen 20 --unique", "--index --keylen K [--unique]",
       "--index      the geometry of an index's pages\n"
       "--keylen K   the key length in bytes\n"
       "--unique     a unique index (else duplicates, whose node entries carry\n"
       "             the record reference)\n"
       "Prints keysize=N leaf=N node=N: the stored key size and the entries of a\n"
       "leaf and of a node in the smallest block that holds the key, preceded by\n"
       "sizecode=C when that block is larger than 4096 bytes.  A key no block\n"
       "holds fails with the key-size error text.\n",
       Geometry},
  };
  return commands;
}

}  // namespace qrtool
