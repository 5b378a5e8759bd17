// Compiled filter expressions ("CAN" expression blobs): the evaluator the
// simple-expression filter runs on every record, and a builder that makes
// such blobs (the client datasets compile their filter text into it).
//
// Blob layout, little-endian, all numbers unsigned 16-bit unless stated:
//   header  [0] format version  [2] total size  [4] node count
//           [6] node start      [8] literal start
//   node    class (32-bit), operator (32-bit), then its 16-bit operands:
//           unary    operand node
//           binary   left node, right node
//           compare  case-insensitive flag, partial length, left, right
//           field    field number (from 1), literal offset of the name
//           constant data type, size, literal offset of the value
//           continue a value
// Nodes are addressed from the node start, literals from the literal start;
// the root is node 0.
//
// Blobs come from clients and are input.  Invariants of the evaluator:
//   1. Nothing is read outside [blob, blob + size): every node, operand,
//      literal (offset + size) and string terminator is checked against the
//      real size of the blob, whatever its header claims.
//   2. A node that fails a check, or an unknown class or operator, evaluates
//      to False; evaluation never raises for a malformed blob.
//   3. Nesting is capped (qrCanExprMaxDepth) and so is the number of nodes
//      one evaluation visits (qrCanExprMaxSteps), so cycles and shared
//      sub-trees cannot run away.
// Record buffers reach the evaluator through IqrFieldsSource and are
// trusted as the engine built them (string lengths bounded by the field).
#pragma once

#include "dictionary/field_descriptors.h"
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qr {

// Node classes.
enum TqrCanNodeClass : uint32_t {
  canNodeUnary = 1,
  canNodeBinary = 2,
  canNodeCompare = 3,
  canNodeField = 4,
  canNodeConst = 5,
  canNodeContinue = 7,
};

// Operators the evaluator knows (others evaluate to False).
enum TqrCanOperator : uint32_t {
  canIsBlank = 1,
  canNotBlank = 2,
  canEQ = 3,
  canNE = 4,
  canGT = 5,
  canLT = 6,
  canGE = 7,
  canLE = 8,
  canNOT = 9,
  canAND = 10,
  canOR = 11,
  canLIKE = 30,
};

// Data types of constants (the client's logical types).
enum TqrCanConstType : uint16_t {
  canConstString = 1,     // zero-terminated bytes
  canConstDate = 2,       // day number (32-bit), day 1 = 0001-01-01
  canConstBoolean = 4,    // 16-bit, non-zero = True
  canConstInt16 = 5,
  canConstInt32 = 6,
  canConstDouble = 7,
  canConstTime = 10,      // milliseconds of the day (32-bit)
  canConstTimeStamp = 11, // milliseconds since day 1 (double)
  canConstWord16 = 12,
  canConstWord32 = 13,
  canConstExtended = 14,  // 10-byte extended float
  canConstInt64 = 18,
};

constexpr size_t qrCanExprHeaderSize = 10;
constexpr int qrCanExprMaxDepth = 256;
// Far more than the nodes a 64 KB blob can hold (each at least 10 bytes).
constexpr int qrCanExprMaxSteps = 65536;

// Evaluates the root node of the blob for the record.  An empty blob (size
// 0) accepts every record.
bool qrCanExprEvaluate(const uint8_t* blob, size_t size, IqrFieldsSource& source, const uint8_t* record);

// Builds blobs node by node.  Node handles are the builder's own; Build lays
// the nodes out with the chosen root first (nodes it cannot reach are left
// out) and the literals in the order they were added.
class TqrCanExprBuilder {
 public:
  using Node = uint32_t;

  Node Unary(uint32_t op, Node operand);
  Node Binary(uint32_t op, Node left, Node right);
  Node Compare(uint32_t op, bool caseInsensitive, uint16_t partialLength, Node left, Node right);
  // fieldNumber counts from 1.
  Node Field(uint16_t fieldNumber, std::string_view name);
  // A constant of any type; the bytes are copied into the literal area.
  Node Constant(uint16_t type, const void* data, uint16_t size);
  Node String(std::string_view text);  // adds the terminating zero
  Node Boolean(bool value);
  Node Int16(int16_t value);
  Node Int32(int32_t value);
  Node Int64(int64_t value);
  Node Word16(uint16_t value);
  Node Word32(uint32_t value);
  Node Double(double value);
  Node Extended(double value);
  Node Date(int32_t dayNumber);
  Node Time(int32_t milliseconds);
  Node TimeStamp(double milliseconds);
  Node Continue(uint16_t value);
  // A node of any class with raw operands (for tests of odd blobs).
  Node Raw(uint32_t nodeClass, uint32_t op, std::vector<uint16_t> operands);

  // The blob; ERangeError when it would exceed 65535 bytes, EInvalidOperation
  // for a handle this builder did not make.
  std::vector<uint8_t> Build(Node root) const;

 private:
  struct Item {
    uint32_t nodeClass;
    uint32_t op;
    // Operands; for node references the handle, resolved by Build.
    std::vector<uint16_t> operands;
    std::vector<Node> children;   // handles referenced, in operand order
    std::vector<int> childSlots;  // operand index of each child
  };
  Node Add(Item item);
  uint32_t AddLiteral(const void* data, size_t size);
  const Item& Get(Node n) const;

  std::vector<Item> items_;
  std::vector<uint8_t> literals_;
};

}  // namespace qr
