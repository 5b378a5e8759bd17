// Memory of parse-tree nodes.  A parse makes a tree of thousands of small
// nodes and the tree's owner frees them all at once; one heap block per node
// made and freed that way spends more time in the heap than in the parser.
//
// While a TqrSqlNodeArenaScope lives on a thread, the nodes that thread makes
// are carved one after the other from chunks of an arena; outside a scope
// (and for a node too large for a chunk) each node is its own heap block.  A
// node's block starts with a header naming its arena (or none), so a node is
// freed the same way wherever and on whichever thread it dies.
//
// Owns: the arena is held by its scope and by every node carved from it; it
// gives its chunks back when the last of them lets go.  A node freed before
// the rest of its tree leaves its bytes unused until then: an arena's memory
// is bounded by what its parse made.
// Invariants:
//  1. Blocks are aligned to 16 bytes, as heap blocks are.
//  2. Only the thread of the scope carves from an arena; the count of its
//     holders is atomic, since a tree may be freed on another thread.
//  3. Under the address sanitizer a freed node's bytes are poisoned until the
//     arena goes, so a use after free is still reported.
#pragma once

#include <cstddef>

namespace qr {

class TqrSqlNodeArena;

// Opens an arena for the nodes this thread makes until the scope ends;
// scopes nest (the inner one's nodes go to its own arena).  The arena lives
// on after the scope for as long as any node carved from it.
class TqrSqlNodeArenaScope {
 public:
  TqrSqlNodeArenaScope();
  ~TqrSqlNodeArenaScope();
  TqrSqlNodeArenaScope(const TqrSqlNodeArenaScope&) = delete;
  TqrSqlNodeArenaScope& operator=(const TqrSqlNodeArenaScope&) = delete;

 private:
  TqrSqlNodeArena* arena_;
  TqrSqlNodeArena* previous_;
};

// A node's memory: from the thread's open arena, else from the memory
// operations table.  Raises EOutOfMemory when none is left.
void* qrSqlNodeAlloc(size_t size);
// Gives back a block of qrSqlNodeAlloc, with the size it was asked for.
void qrSqlNodeFree(void* p, size_t size) noexcept;
// The arenas alive in the process (scopes open or nodes not yet freed).
size_t qrSqlNodeArenaCount();

}  // namespace qr
