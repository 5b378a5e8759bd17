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
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qr {
namespace wire {

constexpr uint8_t kFlagFF = 0xFF;
constexpr uint8_t kFlag1 = 1;

// ---- the layouts several bodies share ----------------------------------------------------
// A body whose layout another message's has too is one of these under the
// message's own name; its fields then take the layout's names.

// A packed field at T's width.
template <class IO, class T>
bool qrPackedField(IO& io, T& v) {
  using V = std::remove_const_t<T>;
  if constexpr (std::is_same_v<V, uint8_t>)
    return io.U8(v);
  else if constexpr (std::is_same_v<V, uint16_t>)
    return io.U16(v);
  else if constexpr (std::is_same_v<V, uint32_t>)
    return io.U32(v);
  else if constexpr (std::is_same_v<V, int32_t>)
    return io.I32(v);
  else {
    static_assert(std::is_same_v<V, uint64_t>, "no packed field of this width");
    return io.U64(v);
  }
}

// A packed field of width P held in a member of another integer type: an
// older layout read into a newer struct whose member is wider.
template <class P, class IO, class T>
bool qrPackedAs(IO& io, T& v) {
  P p = static_cast<P>(v);
  if (!qrPackedField(io, p)) return false;
  if constexpr (IO::Reading) v = static_cast<T>(p);
  return true;
}

// True unless the value is above Max (no test where Max is T's largest).
template <class T, T Max, class IO>
bool qrPackedAtMost(IO& io, const T& v) {
  if constexpr (Max == std::numeric_limits<T>::max())
    return true;
  else
    return io.Check(v <= Max);
}

// One packed value.
template <class T>
struct PackedBodyOf {
  T Value{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return qrPackedField(io, b.Value);
  }
};

// A handle and one packed value, refused above Max.
template <class T, T Max = std::numeric_limits<T>::max()>
struct HandleValueBodyOf {
  uint32_t Handle = 0;
  T Value{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && qrPackedField(io, b.Value) && qrPackedAtMost<T, Max>(io, b.Value);
  }
};

// A handle and a flag written as TrueByte.
template <uint8_t TrueByte>
struct HandleFlagBodyOf {
  uint32_t Handle = 0;
  bool Flag = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Flag(b.Flag, TrueByte);
  }
};

// A handle, one packed value and a flag written as TrueByte; a value above
// Max is refused.
template <class T, uint8_t TrueByte, T Max = std::numeric_limits<T>::max()>
struct HandleValueFlagBodyOf {
  uint32_t Handle = 0;
  T Value{};
  bool Flag = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && qrPackedField(io, b.Value) && io.Flag(b.Flag, TrueByte) &&
           qrPackedAtMost<T, Max>(io, b.Value);
  }
};

// A handle and a short string.
struct HandleNameBody {
  uint32_t Handle = 0;
  std::string Name{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Name);
  }
};

// A handle, then the rest of the body.
struct HandleRestBody {
  uint32_t Handle = 0;
  TqrBodyBytes Rest{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.Tail(b.Rest);
  }
};

// One filer string.
struct StringBody {
  std::string Value{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.String(b.Value);
  }
};

// A list of items in list brackets, each written and read by `item`.
template <class IO, class Items, class F>
bool qrListField(IO& io, Items& items, F&& item) {
  if (!io.ListBegin()) return false;
  if constexpr (IO::Reading) {
    while (!io.AtListEnd()) {
      typename std::remove_const_t<Items>::value_type v{};
      if (!item(v)) return false;
      items.push_back(std::move(v));
    }
  } else {
    for (auto& v : items)
      if (!item(v)) return false;
  }
  return io.ListEnd();
}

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
using TimeoutBody = PackedBodyOf<int32_t>;

// An object's time-out, a statement allocation's time-out, a cursor's
// filter time-out.
using HandleTimeoutBody = HandleValueBodyOf<int32_t>;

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
    return io.SStr(b.AliasType) && io.SStr(b.Alias) && qrPackedAs<uint8_t>(io, b.OpenMode) &&
           qrPackedAs<uint8_t>(io, b.ShareMode) && io.I32(b.Timeout) &&
           io.Check(b.OpenMode <= omReadWrite && b.ShareMode <= smShareRead);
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
using PasswordBody = StringBody;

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

// The first generation's table messages: delete, empty, recover, exists,
// dictionary, pack (a HandleNameBody's layout, named as the second
// generation's members so that it reads into a TableBody).
struct TableNameBody {
  uint32_t Handle = 0;
  std::string Table{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.Table);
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
    return io.U32(b.Handle) && io.SStr(b.Table) && qrPackedAs<uint8_t>(io, b.OpenMode) &&
           qrPackedAs<uint8_t>(io, b.ShareMode) && io.I32(b.Timeout) &&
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

// The result cursor's open mode.
using StatementExecBody = HandleValueBodyOf<uint8_t, omReadWrite>;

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

// The size of the bookmark asked for.
using GetBookmarkBody = HandleValueBodyOf<uint32_t>;

// A bookmark's size as an Integer of any width (1 to 65535); the writer
// takes it from the bookmark.
template <class IO>
bool qrBookmarkSize(IO& io, int64_t& size) {
  if constexpr (IO::Reading) {
    if (!io.Int64(size)) return false;
  } else if (!io.Integer(static_cast<int32_t>(size))) {
    return false;
  }
  return io.Check(size > 0 && size <= 0xFFFF);
}

// A bookmark of the size read before, in list brackets.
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
    int64_t size = static_cast<int64_t>(b.Bookmark.size());
    return io.IntHandle(b.Handle) && qrBookmarkSize(io, size) && qrBookmarkField(b.Bookmark, size, io);
  }
};

struct CompareBookmarksBody {
  uint32_t Handle = 0;
  TqrBodyBytes First{}, Second{};  // of one size
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    int64_t size = static_cast<int64_t>(b.First.size());
    if constexpr (!IO::Reading)
      if (b.Second.size() != b.First.size()) return false;
    return io.IntHandle(b.Handle) && qrBookmarkSize(io, size) && qrBookmarkField(b.First, size, io) &&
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

// The size of the deleted record the reply is to carry.
using RecordDeleteBody = HandleValueBodyOf<uint16_t>;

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
using HandleStreamBody = HandleRestBody;

// Filter activate, deactivate and remove, of both kinds (id 0: all).
using FilterByIdBody = HandleValueBodyOf<uint32_t>;

// ---- cursors: packed one-value messages ----------------------------------------------

// Position on another cursor, copy records' target (see CopyRecordsBody),
// auto-increment set: a handle and a 32-bit value.
using HandleValueBody = HandleValueBodyOf<uint32_t>;

// Record number from the end (the flag) or from the start.
using RecNoGetBody = HandleFlagBodyOf<kFlagFF>;
using RecNoSetBody = HandleValueFlagBodyOf<int32_t, kFlagFF>;

// Record lock test; table lock test and acquire.
using LockTypeBody = HandleValueBodyOf<uint8_t, qrltWriteLock>;
// The lock type and all (the flag).
using TableLockReleaseBody = HandleValueFlagBodyOf<uint8_t, kFlag1, qrltWriteLock>;
// All (the flag).
using RecordLockReleaseBody = HandleFlagBodyOf<kFlag1>;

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
using DuplicateBody = HandleValueBodyOf<uint8_t, omReadWrite>;

// Record counts by kind (exact and as a task).
using CountKindBody = HandleValueBodyOf<uint8_t>;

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

// Every BLOB message's members, as the command handler reads either
// generation: the first names no field (-1).
struct BlobRequest {
  uint32_t Handle = 0;
  int32_t Field = -1;
  std::string FileName{};
  int64_t Blob = 0;
  int32_t Offset = 0, Length = 0;
  bool ReadOriginal = false;
  TqrBodyBytes Data{};
};

// The first generation (packed, naming no field): create (a HandleBody), by
// file (the file's name), then the ones naming a BLOB by its number.
struct BlobCreateFileBody {
  uint32_t Handle = 0;
  std::string FileName{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && io.SStr(b.FileName);
  }
};

// Delete, free, length: the BLOB's number.
struct BlobBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && qrPackedAs<uint64_t>(io, b.Blob);
  }
};

struct BlobReadBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  int32_t Offset = 0, Length = 0;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && qrPackedAs<uint64_t>(io, b.Blob) && io.I32(b.Offset) && io.I32(b.Length) &&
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
    return io.U32(b.Handle) && qrPackedAs<uint64_t>(io, b.Blob) && io.I32(b.Offset) && io.I32(length) &&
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
    return io.U32(b.Handle) && qrPackedAs<uint64_t>(io, b.Blob) && io.I32(b.Length) && io.Check(b.Length >= 0);
  }
};

// The BLOB's number and read original (the flag).
struct BlobGetLengthExBody {
  uint32_t Handle = 0;
  uint64_t Blob = 0;
  bool ReadOriginal = false;
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return io.U32(b.Handle) && qrPackedAs<uint64_t>(io, b.Blob) && io.Flag(b.ReadOriginal, kFlag1);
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
// the batch layout, carry the cursor handle, and the rest is the batch after
// them.
using RecordInsertBatchBody = HandleRestBody;

// ---- replies ---------------------------------------------------------------------------

// A 32-bit value: the handle of what the operation made (a transaction
// context, a statement, a task, a filter) or a number (a level, an index id,
// a record number or count, an auto-increment value, a BLOB's length).
// Replies of a failed operation that carry one carry 0.
using Value32Reply = PackedBodyOf<uint32_t>;

// Free space, a new BLOB's number.
using Value64Reply = PackedBodyOf<uint64_t>;

// Table exists, a lock's presence, a comparison (as a signed byte).
using ByteReply = PackedBodyOf<uint8_t>;

// A cursor's copy and its index id.
using DuplicateReply = HandleValueBodyOf<int32_t>;

// An option's value.
using StringReply = StringBody;

// Option names, engine names, table names: a list of strings.
struct StringListReply {
  std::vector<std::string> Items{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return qrListField(io, b.Items, [&io](auto& item) { return io.String(item); });
  }
};

// The alias list: name, path pairs in one list.
struct AliasListReply {
  std::vector<std::pair<std::string, std::string>> Aliases{};
  QR_WIRE_BODY
  template <class B, class IO>
  static bool Fields(B& b, IO& io) {
    return qrListField(io, b.Aliases, [&io](auto& alias) { return io.String(alias.first) && io.String(alias.second); });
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
