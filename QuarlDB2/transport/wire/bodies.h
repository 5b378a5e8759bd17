// The bodies of the wire's messages, each layout written once: the remote
// objects encode the requests and decode the replies, the command handler
// the other way round.  A request that is short, or whose value is outside
// what its field may hold, decodes to false (the handler answers
// `qrErrInvalidParameter` (9986)); a reply is decoded whole (a byte left
// over is a broken peer too).  Replies that are a stream of their own (a
// dictionary, statement sections, batches, BLOB and stream bytes, a path,
// a task status record) and compound replies have no struct here.
//
// Handles are the server's object handles; `Flag` bytes are written as the
// client always wrote them (0xFF or 1 for true) and read as "not 0".  Bodies
// several messages share name those messages; messages whose body is empty
// (the session's lists, inactive-folder closes, failure notices, the
// session's option lists, password removal of all) have none.
#pragma once

#include "contract/server_contract.h"
#include "dictionary/index_positions.h"
#include "transport/wire/body_codec.h"
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qr {
namespace wire {

constexpr uint8_t kFlagFF = 0xFF;
constexpr uint8_t kFlag1 = 1;

// ---- bodies shared by every object kind ----------------------------------------------

// Close of every kind; transaction commit, rollback, corrupted and level;
// table list, changed tables, free space, path; task status and cancel;
// cursor begin, end, index id, range reset, record deletion, record counts,
// stream list and auto-increment read.
struct HandleBody {
  uint32_t Handle = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle);
  }
};

// The session's time-out and transaction-context creation.
struct TimeoutBody {
  int32_t Timeout = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.I32(b.Timeout);
  }
};

// An object's time-out, a statement allocation's time-out, a cursor's
// filter time-out.
struct HandleTimeoutBody {
  uint32_t Handle = 0;
  int32_t Timeout = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.I32(b.Timeout);
  }
};

// The option messages: the object's handle (none for the session's), the
// name (none for the lists) and the value (set only).
template <bool HasHandle, bool HasName, bool HasValue>
struct OptionBodyOf {
  uint32_t Handle = 0;
  std::string Name{}, Value{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if constexpr (HasHandle) {
      if (!io.IntHandle(b.Handle)) return false;
      }
    if constexpr (HasName)
      if (!io.String(b.Name)) return false;
    if constexpr (HasValue)
      if (!io.String(b.Value)) return false;
    return true;
  }
};
using OptionNameBody = OptionBodyOf<true, true, false>;   // clear, get, get effective
using OptionSetBody = OptionBodyOf<true, true, true>;
using OptionListBody = OptionBodyOf<true, false, false>;  // list, list effective
using SessionOptionNameBody = OptionBodyOf<false, true, false>;
using SessionOptionSetBody = OptionBodyOf<false, true, true>;

// ---- session -------------------------------------------------------------------------

// Alias delete and alias path.
struct AliasBody {
  std::string Alias{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.SStr(b.Alias);
  }
};

struct AliasAddBody {
  std::string Alias{}, Path{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.SStr(b.Alias) && io.SStr(b.Path);
  }
};

struct AliasModifyBody {
  std::string Alias{}, NewName{}, NewPath{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.SStr(b.Alias) && io.SStr(b.NewName) && io.SStr(b.NewPath);
  }
};

struct DatabaseOpenBody {
  std::string AliasType{}, Alias{};
  uint8_t OpenMode = 0, ShareMode = 0;
  int32_t Timeout = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.SStr(b.AliasType) && io.SStr(b.Alias) && io.U8(b.OpenMode) && io.U8(b.ShareMode) &&
           io.I32(b.Timeout) && io.Check(b.OpenMode <= omReadWrite && b.ShareMode <= smShareRead);
  }
};

// A context handle of 0 opens the database in a context of its own.
struct DatabaseOpen2Body {
  std::string AliasType{}, Alias{};
  int32_t Context = 0, OpenMode = 0, ShareMode = 0, Timeout = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.String(b.AliasType) && io.String(b.Alias) && io.Integer(b.Context) && io.Integer(b.OpenMode) &&
           io.Integer(b.ShareMode) && io.Integer(b.Timeout) &&
           io.Check(b.OpenMode >= 0 && b.OpenMode <= omReadWrite && b.ShareMode >= 0 && b.ShareMode <= smShareRead);
  }
};

struct RegisteredEnginesBody {
  uint8_t Kind = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U8(b.Kind) && io.Check(b.Kind <= setRIActionDescriptors);
  }
};

// Password add and remove.
struct PasswordBody {
  std::string Password{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.String(b.Password);
  }
};

// ---- transactions (a database or a transaction context) ------------------------------

struct TransactionStartBody {
  uint32_t Handle = 0;
  bool FailSafe = false, Snapshot = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Flag(b.FailSafe, kFlagFF) && io.Flag(b.Snapshot, kFlagFF);
  }
};

struct TransactionStartWithBody {
  uint32_t Handle = 0;
  bool FailSafe = false, Snapshot = false;
  std::vector<uint32_t> Cursors{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t n = static_cast<int32_t>(b.Cursors.size());
    // An Integer takes a tag and at least one byte.
    if (!io.IntHandle(b.Handle) || !io.Boolean(b.FailSafe) || !io.Boolean(b.Snapshot) || !io.Count(n, 2)) return false;
    if constexpr (IO::Reading) b.Cursors.assign(static_cast<size_t>(n), 0);
    for (auto& c : b.Cursors)
      if (!io.IntHandle(c)) return false;
    return true;
  }
};

// ---- database tables -----------------------------------------------------------------

// The first generation's table messages (delete, empty, recover, exists,
// dictionary, pack) and a cursor's stream read and delete: a handle and a
// name.
struct HandleNameBody {
  uint32_t Handle = 0;
  std::string Name{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Name);
  }
};

// The second generation's: delete, empty, recover, exists, dictionary, pack.
struct TableBody {
  uint32_t Handle = 0;
  std::string Table{}, Password{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Table) || !io.String(b.Password)) return false;
    return true;
  }
};

struct TableRenameBody {
  uint32_t Handle = 0;
  std::string Table{}, NewName{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Table) && io.SStr(b.NewName);
  }
};

struct TableRename2Body {
  uint32_t Handle = 0;
  std::string Table{}, NewName{}, Password{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Table) || !io.String(b.NewName) || !io.String(b.Password)) return false;
    return true;
  }
};

// Index rebuild and index drop, first generation.
struct TableIndexBody {
  uint32_t Handle = 0;
  std::string Table{}, Index{};
  int32_t IndexId = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Table) && io.SStr(b.Index) && io.I32(b.IndexId);
  }
};

// Index rebuild and index drop, second generation.
struct TableIndex2Body {
  uint32_t Handle = 0;
  std::string Table{}, Password{}, Index{};
  int32_t IndexId = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Table) || !io.String(b.Password) || !io.String(b.Index) ||
        !io.Integer(b.IndexId))
      return false;
    return true;
  }
};

// The scope and password are left out by older clients (persistent, no
// password); the dictionary's own stream takes the rest of the body.
struct TableBuildBody {
  uint32_t Handle = 0;
  bool Overwrite = false;
  int32_t Scope = tsPersistent;
  std::string Password{}, Table{};
  TqrBodyBytes Dictionary{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.Boolean(b.Overwrite)) return false;
    bool scoped = true;
    if constexpr (IO::Reading) scoped = io.NextIsInteger();
    if (scoped && (!io.Integer(b.Scope) || !io.String(b.Password))) return false;
    return io.Check(b.Scope >= tsPersistent && b.Scope <= tsTempUnnamed) && io.String(b.Table) &&
           io.Tail(b.Dictionary);
  }
};

struct TableChangePasswordBody {
  uint32_t Handle = 0;
  std::string Table{}, Current{}, Next{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Table) || !io.String(b.Current) || !io.String(b.Next)) return false;
    return true;
  }
};

// The password leads, and older clients leave it out.
struct TableAutoIncGetBody {
  std::string Password{};
  uint32_t Handle = 0;
  std::string Table{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    bool withPassword = true;
    if constexpr (IO::Reading) withPassword = io.NextIsString();
    if (withPassword && !io.String(b.Password)) return false;
    if (!io.IntHandle(b.Handle) || !io.String(b.Table)) return false;
    return true;
  }
};

struct TableBackupBody {
  uint32_t Handle = 0;
  std::string Table{}, Password{};
  uint32_t Target = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.IntHandle(b.Handle) && io.String(b.Table) && io.String(b.Password) && io.IntHandle(b.Target);
  }
};

struct CursorOpenBody {
  uint32_t Handle = 0;
  std::string Table{};
  uint8_t OpenMode = 0, ShareMode = 0;
  int32_t Timeout = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Table) && io.U8(b.OpenMode) && io.U8(b.ShareMode) && io.I32(b.Timeout) &&
           io.Check(b.OpenMode <= omReadWrite && b.ShareMode <= smShareRead);
  }
};

struct CursorOpen2Body {
  uint32_t Handle = 0;
  std::string Table{}, Password{};
  int32_t OpenMode = 0, ShareMode = 0, Timeout = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Table) || !io.String(b.Password) || !io.Integer(b.OpenMode) ||
        !io.Integer(b.ShareMode) || !io.Integer(b.Timeout))
      return false;
    return io.Check(b.OpenMode >= 0 && b.OpenMode <= omReadWrite && b.ShareMode >= 0 && b.ShareMode <= smShareRead);
  }
};

// ---- statements ----------------------------------------------------------------------

// A parameter list: the count, the list's version when there is a parameter
// (1 when left out), then per parameter its name, its kind (version 2 on),
// its field type and its value's length, the value in list brackets when
// not empty.  Output and result parameters carry no value.
struct StatementParams {
  int32_t Version = 2;
  TqrSqlParamList Params{};

  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t n = static_cast<int32_t>(b.Params.size());
    // Each parameter takes at least a name, a field type and a length.
    if (!io.Count(n, 6)) return false;
    if constexpr (IO::Reading) {
      b.Version = 1;
      b.Params.assign(static_cast<size_t>(n), {});
      if (n >= 1 && io.NextIsInteger()) {
        int64_t v = 0;
        if (!io.Int64(v) || !io.Check(v >= INT32_MIN && v <= INT32_MAX)) return false;
        b.Version = static_cast<int32_t>(v);
      }
    } else if (n >= 1 && !io.Integer(b.Version)) {
      return false;
    }
    for (auto& p : b.Params) {
      int32_t kind = p.ParamType, type = p.DataType, length = 0;
      const bool carried = p.ParamType != 2 && p.ParamType != 4;
      if constexpr (!IO::Reading) length = carried ? static_cast<int32_t>(p.Value.size()) : 0;
      if (!io.String(p.Name)) return false;
      if (b.Version >= 2 && !io.Integer(kind)) return false;
      if constexpr (IO::Reading)
        if (b.Version < 2) kind = 1;
      if (!io.Integer(type) || !io.Integer(length)) return false;
      if (!io.Check(kind >= 0 && kind <= 4 && type >= 0 && type <= 255 && length >= 0)) return false;
      if constexpr (IO::Reading) {
        p.ParamType = static_cast<uint8_t>(kind);
        p.DataType = static_cast<uint8_t>(type);
      }
      if (length == 0) continue;
      TqrBodyBytes value;
      if constexpr (!IO::Reading) value = TqrBodyBytes(p.Value);
      if (!io.ListBegin() || !io.Raw(value, static_cast<size_t>(length)) || !io.ListEnd()) return false;
      if constexpr (IO::Reading) p.Value.assign(value.begin(), value.end());
    }
    return true;
  }
};

// The statement kind is left out by older clients (0).
struct StatementPrepareBody {
  uint32_t Handle = 0;
  int32_t Kind = 0;
  TqrWideString Text{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle)) return false;
    if (!KindOf(b.Kind, io)) return false;
    return io.WideString(b.Text);
  }
  // An Integer of any width that fits the kind's byte.
  template <class IO>
  static bool KindOf(auto& kind, IO& io) {
    if constexpr (IO::Reading) {
      if (!io.NextIsInteger()) return true;
      int64_t v = 0;
      if (!io.Int64(v) || !io.Check(v >= 0 && v <= 255)) return false;
      kind = static_cast<int32_t>(v);
      return true;
    } else {
      return io.Integer(kind);
    }
  }
};

struct StatementExecDirectBody {
  uint32_t Handle = 0;
  int32_t Timeout = 0, Kind = 0;
  TqrWideString Text{};
  StatementParams Params{};
  int32_t OpenMode = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.Integer(b.Timeout)) return false;
    return StatementPrepareBody::KindOf(b.Kind, io) && io.WideString(b.Text) &&
           StatementParams::Fields(b.Params, io) && io.Integer(b.OpenMode) &&
           io.Check(b.OpenMode >= omReadOnly && b.OpenMode <= omReadWrite);
  }
};

struct StatementExecBody {
  uint32_t Handle = 0;
  uint8_t OpenMode = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U8(b.OpenMode) && io.Check(b.OpenMode <= omReadWrite);
  }
};

struct StatementSetParamsBody {
  uint32_t Handle = 0;
  StatementParams Params{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle)) return false;
    return StatementParams::Fields(b.Params, io);
  }
};

// The parameters asked for: name, kind and field type each.
struct StatementGetParamsBody {
  uint32_t Handle = 0;
  TqrSqlParamList Params{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t n = static_cast<int32_t>(b.Params.size());
    // A name, a kind and a field type: at least 6 bytes each.
    if (!io.IntHandle(b.Handle) || !io.Count(n, 6)) return false;
    if constexpr (IO::Reading) b.Params.assign(static_cast<size_t>(n), {});
    for (auto& p : b.Params) {
      int32_t kind = p.ParamType, type = p.DataType;
      if (!io.String(p.Name) || !io.Integer(kind) || !io.Integer(type) ||
          !io.Check(kind >= 0 && kind <= 4 && type >= 0 && type <= 255))
        return false;
      if constexpr (IO::Reading) {
        p.ParamType = static_cast<uint8_t>(kind);
        p.DataType = static_cast<uint8_t>(type);
      }
    }
    return true;
  }
};

// ---- cursors: records, bookmarks, keys -----------------------------------------------

// Record read, next and prior: sizes of 0 ask for no record, no bookmark.
struct CursorReadBody {
  uint32_t Handle = 0;
  uint8_t Lock = 0;
  uint16_t RecordSize = 0, BookmarkSize = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U8(b.Lock) && io.U16(b.RecordSize) && io.U16(b.BookmarkSize) &&
           io.Check(b.Lock <= qrltWriteLock);
  }
};

struct GetBookmarkBody {
  uint32_t Handle = 0, Size = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U32(b.Size);
  }
};

// A bookmark's size as an Integer of any width, then the bookmark in list
// brackets.
template <class B, class IO>
bool qrBookmarkField(B& bookmark, int64_t size, IO& io) {
  return io.ListBegin() && io.Raw(bookmark, static_cast<size_t>(size)) && io.ListEnd();
}

struct SetToBookmarkBody {
  uint32_t Handle = 0;
  TqrBodyBytes Bookmark{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle)) return false;
    int64_t size = static_cast<int64_t>(b.Bookmark.size());
    if constexpr (IO::Reading) {
      if (!io.Int64(size)) return false;
    } else if (!io.Integer(static_cast<int32_t>(size))) {
      return false;
    }
    return io.Check(size > 0 && size <= 0xFFFF) && qrBookmarkField(b.Bookmark, size, io);
  }
};

struct CompareBookmarksBody {
  uint32_t Handle = 0;
  TqrBodyBytes First{}, Second{};  // of one size
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle)) return false;
    int64_t size = static_cast<int64_t>(b.First.size());
    if constexpr (IO::Reading) {
      if (!io.Int64(size)) return false;
    } else if (b.Second.size() != b.First.size() || !io.Integer(static_cast<int32_t>(size))) {
      return false;
    }
    return io.Check(size > 0 && size <= 0xFFFF) && qrBookmarkField(b.First, size, io) &&
           qrBookmarkField(b.Second, size, io);
  }
};

// Insert (a lock type) and modify (release the lock): the record in list
// brackets, then the size of the bookmark the reply is to carry.
template <bool Insert>
struct RecordChangeBodyOf {
  uint32_t Handle = 0;
  int32_t Lock = 0;
  bool Release = false;
  TqrBodyBytes Record{};
  int32_t BookmarkSize = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t size = static_cast<int32_t>(b.Record.size());
    if (!io.IntHandle(b.Handle)) return false;
    if constexpr (Insert) {
      if (!io.Integer(b.Lock)) return false;
    } else if (!io.Boolean(b.Release)) {
      return false;
    }
    return io.Integer(size) && io.ListBegin() &&
           io.Check(b.Lock >= 0 && b.Lock <= qrltWriteLock && size >= 0) &&
           io.Raw(b.Record, static_cast<size_t>(size)) && io.ListEnd() && io.Integer(b.BookmarkSize) &&
           io.Check(b.BookmarkSize >= 0 && b.BookmarkSize <= 0xFFFF);
  }
};
using RecordInsertBody = RecordChangeBodyOf<true>;
using RecordModifyBody = RecordChangeBodyOf<false>;

struct RecordDeleteBody {
  uint32_t Handle = 0;
  uint16_t RecordSize = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U16(b.RecordSize);
  }
};

// The key (or record) takes the rest of the body.
struct SetToKeyBody {
  uint32_t Handle = 0;
  int32_t FieldCount = 0, PartialLength = 0;
  uint8_t Action = 0;
  bool Direct = false;
  TqrBodyBytes Key{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.I32(b.FieldCount) && io.I32(b.PartialLength) && io.U8(b.Action) &&
           io.Flag(b.Direct, kFlagFF) && io.Check(b.Action <= uint8_t(TqrSearchKeyAction::skaAnySmaller)) &&
           io.Tail(b.Key);
  }
};

struct RecordGetForKeyBody {
  uint32_t Handle = 0;
  int32_t FieldCount = 0, PartialLength = 0;
  bool MatchFirst = false, FirstCall = false;
  uint16_t RecordSize = 0, BookmarkSize = 0;
  bool Direct = false;
  TqrBodyBytes Key{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.I32(b.FieldCount) && io.I32(b.PartialLength) && io.Flag(b.MatchFirst, kFlag1) &&
           io.Flag(b.FirstCall, kFlag1) && io.U16(b.RecordSize) && io.U16(b.BookmarkSize) &&
           io.Flag(b.Direct, kFlagFF) && io.Tail(b.Key);
  }
};

// Both ends' heads, then both keys (an empty key is no bound).
struct RangeSetBody {
  struct End {
    int32_t FieldCount = 0, PartialLength = 0;
    bool Inclusive = false, Direct = false;
    TqrBodyBytes Key{};
  };
  uint32_t Handle = 0;
  std::array<End, 2> Ends{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.U32(b.Handle)) return false;
    int32_t lengths[2] = {static_cast<int32_t>(b.Ends[0].Key.size()), static_cast<int32_t>(b.Ends[1].Key.size())};
    for (int i = 0; i < 2; ++i) {
      auto& e = b.Ends[size_t(i)];
      if (!io.I32(e.FieldCount) || !io.I32(e.PartialLength) || !io.I32(lengths[i]) ||
          !io.Flag(e.Inclusive, kFlag1) || !io.Flag(e.Direct, kFlagFF) || !io.Check(lengths[i] >= 0))
        return false;
    }
    return io.Raw(b.Ends[0].Key, size_t(lengths[0])) && io.Raw(b.Ends[1].Key, size_t(lengths[1]));
  }
};

struct CompareKeysBody {
  uint32_t Handle = 0;
  int32_t FieldCount = 0, PartialLength = 0;
  bool Direct1 = false, Direct2 = false;
  TqrBodyBytes Key1{}, Key2{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t length1 = static_cast<int32_t>(b.Key1.size()), length2 = static_cast<int32_t>(b.Key2.size());
    return io.U32(b.Handle) && io.I32(b.FieldCount) && io.I32(b.PartialLength) && io.I32(length1) &&
           io.Flag(b.Direct1, kFlagFF) && io.I32(length2) && io.Flag(b.Direct2, kFlagFF) &&
           io.Check(length1 >= 0 && length2 >= 0) && io.Raw(b.Key1, size_t(length1)) &&
           io.Raw(b.Key2, size_t(length2));
  }
};

// A filter descriptor's stream after the handle (filter and key filter
// additions); the position by filter follows it with its forward flag,
// which the descriptor's own reader finds the end of.
struct HandleStreamBody {
  uint32_t Handle = 0;
  TqrBodyBytes Stream{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Tail(b.Stream);
  }
};

// Filter activate, deactivate and remove, of both kinds (id 0: all).
struct FilterByIdBody {
  uint32_t Handle = 0, Id = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U32(b.Id);
  }
};

// ---- cursors: packed one-value messages ----------------------------------------------

// Position on another cursor, copy records' target (see CopyRecordsBody),
// auto-increment set: a handle and a 32-bit value.
struct HandleValueBody {
  uint32_t Handle = 0, Value = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U32(b.Value);
  }
};

struct RecNoGetBody {
  uint32_t Handle = 0;
  bool FromEnd = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Flag(b.FromEnd, kFlagFF);
  }
};

struct RecNoSetBody {
  uint32_t Handle = 0;
  int32_t RecNo = 0;
  bool FromEnd = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.I32(b.RecNo) && io.Flag(b.FromEnd, kFlagFF);
  }
};

// Record lock test; table lock test and acquire.
struct LockTypeBody {
  uint32_t Handle = 0;
  uint8_t Lock = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U8(b.Lock) && io.Check(b.Lock <= qrltWriteLock);
  }
};

struct TableLockReleaseBody {
  uint32_t Handle = 0;
  uint8_t Lock = 0;
  bool All = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U8(b.Lock) && io.Flag(b.All, kFlag1) && io.Check(b.Lock <= qrltWriteLock);
  }
};

struct RecordLockReleaseBody {
  uint32_t Handle = 0;
  bool All = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Flag(b.All, kFlag1);
  }
};

struct SwitchToIndexBody {
  uint32_t Handle = 0;
  std::string Index{};
  int32_t IndexId = 0;
  bool KeepPosition = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Index) && io.I32(b.IndexId) && io.Flag(b.KeepPosition, kFlag1);
  }
};

// Cursor duplicate: the copy's open mode.
struct DuplicateBody {
  uint32_t Handle = 0;
  uint8_t OpenMode = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U8(b.OpenMode) && io.Check(b.OpenMode <= omReadWrite);
  }
};

// Record counts by kind (exact and as a task).
struct CountKindBody {
  uint32_t Handle = 0;
  uint8_t Kind = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U8(b.Kind);
  }
};

// Copy records; the extended copy adds the validation flag.
template <bool Ex>
struct CopyRecordsBodyOf {
  uint32_t Handle = 0, Target = 0;
  uint8_t BlobCopyMode = 0;
  int32_t MaxTransactionSize = 0;
  bool CheckValidations = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.U32(b.Handle) || !io.U32(b.Target) || !io.U8(b.BlobCopyMode) || !io.I32(b.MaxTransactionSize))
      return false;
    if constexpr (Ex) return io.Flag(b.CheckValidations, kFlag1);
    return true;
  }
};
using CopyRecordsBody = CopyRecordsBodyOf<false>;
using CopyRecordsExBody = CopyRecordsBodyOf<true>;

// Batch reads: a record count (the second form), then the options byte.
template <bool WithCount>
struct RecordGetBatchBodyOf {
  uint32_t Handle = 0, ByteLimit = 0;
  int32_t RecordLimit = -1;
  uint8_t Options = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.U32(b.Handle) || !io.U32(b.ByteLimit)) return false;
    if constexpr (WithCount)
      if (!io.I32(b.RecordLimit)) return false;
    return io.U8(b.Options);
  }
};
using RecordGetBatchBody = RecordGetBatchBodyOf<false>;
using RecordGetBatch2Body = RecordGetBatchBodyOf<true>;

// ---- cursors: BLOBs ------------------------------------------------------------------

// The first generation (packed, naming no field): create, by file, then
// the ones naming a BLOB by its number.
struct BlobCreateFileBody {
  uint32_t Handle = 0;
  std::string FileName{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.FileName);
  }
};

// Delete, free, length.
struct BlobBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U64(b.Blob);
  }
};

struct BlobReadBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  int32_t Offset = 0, Length = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U64(b.Blob) && io.I32(b.Offset) && io.I32(b.Length) &&
           io.Check(b.Offset >= 0 && b.Length >= 0);
  }
};

// The data follows the head; all of it must be in the body.
struct BlobWriteBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  int32_t Offset = 0;
  TqrBodyBytes Data{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t length = static_cast<int32_t>(b.Data.size());
    return io.U32(b.Handle) && io.U64(b.Blob) && io.I32(b.Offset) && io.I32(length) &&
           io.Check(b.Offset >= 0 && length >= 0) && io.Raw(b.Data, size_t(length));
  }
};

struct BlobTruncateBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  int32_t Length = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U64(b.Blob) && io.I32(b.Length) && io.Check(b.Length >= 0);
  }
};

struct BlobGetLengthExBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  bool ReadOriginal = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.U64(b.Blob) && io.Flag(b.ReadOriginal, kFlag1);
  }
};

// The second generation: filer values after the handle and the field
// number.  Which values follow is the message's: a file name (create by
// file), else the BLOB number (not for create); offset and length (read,
// write), a length (truncate); the read-original flag (read, length); the
// written data, untagged, last.
enum TqrBlob2Shape : uint8_t {
  qrBlob2Create,
  qrBlob2CreateFile,
  qrBlob2Number,  // delete, free
  qrBlob2Read,
  qrBlob2Write,
  qrBlob2Truncate,
  qrBlob2GetLength,
};

template <TqrBlob2Shape Shape>
struct Blob2BodyOf {
  uint32_t Handle = 0;
  int32_t Field = 0;
  std::string FileName{};
  int64_t Blob = 0;
  int32_t Offset = 0, Length = 0;
  bool ReadOriginal = false;
  TqrBodyBytes Data{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.Integer(b.Field)) return false;
    if constexpr (Shape == qrBlob2CreateFile)
      if (!io.String(b.FileName)) return false;
    if constexpr (Shape != qrBlob2Create && Shape != qrBlob2CreateFile)
      if (!io.Int64(b.Blob)) return false;
    int32_t length = b.Length;
    if constexpr (Shape == qrBlob2Write && !IO::Reading) length = static_cast<int32_t>(b.Data.size());
    if constexpr (Shape == qrBlob2Read || Shape == qrBlob2Write)
      if (!io.Integer(b.Offset) || !io.Integer(length)) return false;
    if constexpr (Shape == qrBlob2Truncate)
      if (!io.Integer(length)) return false;
    if constexpr (Shape == qrBlob2Read || Shape == qrBlob2GetLength)
      if (!io.Boolean(b.ReadOriginal)) return false;
    if (!io.Check(b.Offset >= 0 && length >= 0)) return false;
    if constexpr (IO::Reading) b.Length = length;
    if constexpr (Shape == qrBlob2Write) return io.Raw(b.Data, size_t(length));
    return true;
  }
};
using BlobCreate2Body = Blob2BodyOf<qrBlob2Create>;
using BlobCreateFile2Body = Blob2BodyOf<qrBlob2CreateFile>;
using BlobNumber2Body = Blob2BodyOf<qrBlob2Number>;  // delete, free
using BlobRead2Body = Blob2BodyOf<qrBlob2Read>;
using BlobWrite2Body = Blob2BodyOf<qrBlob2Write>;
using BlobTruncate2Body = Blob2BodyOf<qrBlob2Truncate>;
using BlobGetLength2Body = Blob2BodyOf<qrBlob2GetLength>;

// ---- cursors: streams and passwords ---------------------------------------------------

// The stream's size, then that many raw bytes, all of them in the body.
struct TableStreamWriteBody {
  uint32_t Handle = 0;
  std::string Name{};
  TqrBodyBytes Data{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int32_t size = static_cast<int32_t>(b.Data.size());
    if (!io.IntHandle(b.Handle) || !io.String(b.Name) || !io.Integer(size) || !io.Check(size >= 0)) return false;
    return io.Raw(b.Data, size_t(size));
  }
};

struct CursorPasswordBody {
  uint32_t Handle = 0;
  std::string Password{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Password)) return false;
    return true;
  }
};

// A batch of records to insert travels whole; its first four bytes, free in
// the batch layout, carry the cursor handle.
struct RecordInsertBatchBody {
  uint32_t Handle = 0;
  TqrBodyBytes Rest{};  // the batch after its first four bytes
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Tail(b.Rest);
  }
};

// ---- replies ---------------------------------------------------------------------------

// A 32-bit value: the handle of what the operation made (a transaction
// context, a statement, a task, a filter) or a number (a level, an index id,
// a record number or count, an auto-increment value, a BLOB's length).
// Replies of a failed operation that carry one carry 0.
struct Value32Reply {
  uint32_t Value = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Value);
  }
};

// Free space, a new BLOB's number.
struct Value64Reply {
  uint64_t Value = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U64(b.Value);
  }
};

// Table exists, a lock's presence, a comparison (as a signed byte).
struct ByteReply {
  uint8_t Value = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U8(b.Value);
  }
};

// A cursor's copy and its index id.
struct DuplicateReply {
  uint32_t Handle = 0;
  int32_t IndexId = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.I32(b.IndexId);
  }
};

// An option's value.
struct StringReply {
  std::string Value{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.String(b.Value);
  }
};

// Option names, engine names, table names: a list of strings.
struct StringListReply {
  std::vector<std::string> Items{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.ListBegin()) return false;
    if constexpr (IO::Reading) {
      while (!io.AtListEnd()) {
        std::string item;
        if (!io.String(item)) return false;
        b.Items.push_back(std::move(item));
      }
    } else {
      for (const std::string& item : b.Items)
        if (!io.String(item)) return false;
    }
    return io.ListEnd();
  }
};

// The alias list: name, path pairs in one list.
struct AliasListReply {
  std::vector<std::pair<std::string, std::string>> Aliases{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.ListBegin()) return false;
    if constexpr (IO::Reading) {
      while (!io.AtListEnd()) {
        std::string name, path;
        if (!io.String(name) || !io.String(path)) return false;
        b.Aliases.emplace_back(std::move(name), std::move(path));
      }
    } else {
      for (const auto& [name, path] : b.Aliases)
        if (!io.String(name) || !io.String(path)) return false;
    }
    return io.ListEnd();
  }
};

// A database opened in a context of its own names that context first.
struct DatabaseOpen2Reply {
  bool OwnContext = false;
  uint32_t Context = 0, Database = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.Boolean(b.OwnContext)) return false;
    if (b.OwnContext && !io.IntHandle(b.Context)) return false;
    return io.IntHandle(b.Database);
  }
};

// The cursor, its index id, then its dictionary's own stream.
struct CursorOpenReply {
  uint32_t Handle = 0;
  int32_t IndexId = 0;
  TqrBodyBytes Dictionary{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.IntHandle(b.Handle) && io.Integer(b.IndexId) && io.Tail(b.Dictionary);
  }
};

// Restructure: after the table (and, second generation, its password) the
// new dictionary's own stream, then the mapping: a list of "target=source"
// strings (first generation) or the mapper descriptor's own stream (second;
// none at all asks for the default mapping).  One reader walks the streams.
template <bool WithPassword>
struct TableRestructureBodyOf {
  uint32_t Handle = 0;
  std::string Table{}, Password{};
  TqrBodyBytes Streams{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    if (!io.IntHandle(b.Handle) || !io.String(b.Table)) return false;
    if (WithPassword && !io.String(b.Password)) return false;
    return io.Tail(b.Streams);
  }
};
using TableRestructureBody = TableRestructureBodyOf<false>;
using TableRestructure2Body = TableRestructureBodyOf<true>;

// The password and the make-default flag lead, and older clients leave both
// out; the index descriptor's own stream takes the rest of the body.
struct TableAddIndexBody {
  std::string Password{};
  bool MakeDefault = false;
  uint32_t Handle = 0;
  std::string Table{};
  TqrBodyBytes Index{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    bool withPassword = true;
    if constexpr (IO::Reading) withPassword = io.NextIsString();
    if (withPassword && (!io.String(b.Password) || !io.Boolean(b.MakeDefault))) return false;
    return io.IntHandle(b.Handle) && io.String(b.Table) && io.Tail(b.Index);
  }
};

}  // namespace wire
}  // namespace qr
