// The database messages of the command handler: the table operations by
// name (in both body generations), builds, restructures, indices, backups,
// the database's lists and its cursor opens.
//
// Invariants: a table operation that starts a task answers the task's
// handle (0 when it failed); a dictionary, index or mapping in a body is
// read through a reader over that field alone, never past it.
#include "contract/cursor_contract.h"
#include "contract/mapper_streams.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/component.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/reader_writer.h"
#include "foundation/variant.h"
#include "foundation/vector_stream.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/wire/frame.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qr {
using namespace command_handler;

namespace {

// A build request's numeric scope indexes this array directly and is also cast to TqrTableScope,
// so the order here has to follow that enumeration. Scope 1, for example, is listed as
// tsTempGlobal.
constexpr std::string_view kScopeNames[] = {"tsPersistent", "tsTempGlobal", "tsTempDatabase", "tsTempUnnamed"};

// A reader over one byte field of a request (a dictionary, an index, the
// streams of a restructure); the stream under it lives as long as it does.
class BodyFieldReader {
 public:
  explicit BodyFieldReader(TqrBodyBytes bytes)
      : in_(create<RequestBodyStream>(bytes.data(), static_cast<int64_t>(bytes.size()))),
        reader_(create<TqrReader>(in_.get())) {}
  TqrReader& operator*() const { return *reader_; }
  TqrReader* operator->() const { return reader_.get(); }

 private:
  // Declaration order matters: reader_ is built from in_.get(), so in_ has to be constructed
  // first. Destruction runs in reverse, so the reader goes before its stream.
  qrOwned<RequestBodyStream> in_;
  qrOwned<TqrReader> reader_;
};

}  // namespace
// Serves several operations through one lambda, chosen by the low byte of the message id, while
// the high byte tells the body generation. The references taken from b stay valid for the lambda
// because b lives until the method ends.
void TqrServerCommandHandler::DatabaseTableByName(Call& c) {
  const auto b = c.ReadGeneration<wire::TableBody, wire::TableNameBody>((c.Id & 0xFF00) == msg::KindDatabase);
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const uint8_t op = c.Id & 0xFF;
  // This default answer is placed before the handle is resolved, so a request that fails there or
  // in TableExists does not depend on the Put inside the lambda, which runs on success alone.
  if (op == msg::OpTableExists) c.Put(wire::ByteReply{});
  OnDatabase(c, handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) -> int32_t {
    switch (op) {
      case msg::OpTableDelete: return d.TableDelete(table, password);
      case msg::OpTableEmpty: return d.TableEmpty(table, password);
      // Recovery by this route is refused outright. The variant that starts a task goes through
      // DatabaseTableTask, which calls TableRecover.
      case msg::OpTableRecover: return qrErrNotSupported;
      case msg::OpTableExists: {
        bool exists = false;
        const int32_t r = d.TableExists(table, password, exists, false);
        if (r == 0) c.Put(wire::ByteReply{uint8_t(exists ? 1 : 0)});
        // Added whether or not the call succeeded, so after a failure it shows whatever the flag
        // holds, which starts as false.
        after.emplace_back("Exists", Bool(exists));
        return r;
      }
      // Every operation byte without a case of its own ends up here and is answered with the
      // table's dictionary, so a new operation routed to this method needs its own case above.
      default: {
        qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
        try {
          const int32_t r = d.TableGetDictionary(table, password, dict.get());
          if (r == 0) {
            qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
            // The dictionary is saved for the client version of the database's session, so the
            // bytes depend on who is asking.
            dict->SaveToStream(*out, d.GetSession()->GetClientVersion());
            const auto* p = static_cast<const uint8_t*>(out->Memory());
            // The bytes are copied into the reply here, because the stream and its memory are
            // released when this block ends.
            c.Reply.assign(p, p + out->GetSize());
          }
          return r;
        } catch (...) {
          // An exception may come after part of the work is done. Clearing the reply keeps
          // dictionary bytes from travelling with an error code.
          c.Reply.clear();
          return qrConvertException();
        }
      }
    }
  });
}

void TqrServerCommandHandler::DatabaseTableRename(Call& c) {
  const auto b = c.ReadGeneration<wire::TableRename2Body, wire::TableRenameBody>(c.Id == msg::DatabaseTableRename);
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& newName = b.NewName;
  const auto& password = b.Password;
  OnDatabase(c, handle, {{"OldName", table}, {"NewName", newName}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableRename(table, newName, password); });
}

// Reads the new table's dictionary out of the body first and turns to the database afterwards.
// There is no catch here, so a dictionary that cannot be read throws out of this method before any
// database call, unlike in DatabaseTableRestructure and DatabaseTableAddIndex, where it becomes a
// result code.
void TqrServerCommandHandler::DatabaseTableBuild(Call& c) {
  const auto req = c.Read<wire::TableBuildBody>();
  const auto& handle = req.Handle;
  const auto& overwrite = req.Overwrite;
  const auto& scope = req.Scope;
  const auto& password = req.Password;
  const auto& table = req.Table;
  const auto& dictionary = req.Dictionary;
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  {
    // The block confines the reader to the parsing. What the lambda uses later is dict, which
    // outlives it.
    BodyFieldReader r(dictionary);
    dict->ReadFromReader(*r);
  }
  OnDatabase(c, handle,
             {{"TableScope", std::string(kScopeNames[scope])}, {"Overwrite", Bool(overwrite)}, {"TableName", table}},
             [&](TqrAbstractDatabase& d, ReplyLines&) {
               return d.TableBuild(overwrite, table, password, dict.get(), TqrTableScope(scope), false);
             });
}

// The mapping travels as the mapping library writes it, and this side reads
// it through the functions that library registers: without them the request
// is refused, whatever it carries.
void TqrServerCommandHandler::DatabaseTableRestructure(Call& c) {
  const bool firstGeneration = c.Id == msg::DatabaseTableRestructure;
  const auto b = c.ReadGeneration<wire::TableRestructure2Body, wire::TableRestructureBody>(firstGeneration);
  const auto& table = b.Table;
  const auto& password = b.Password;
  // Puts the zero handle in place first. It remains the answer on each path below that does not
  // reach the second Put.
  c.Put(wire::Value32Reply{});
  OnDatabase(c, b.Handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    TqrAbstractTaskInfo* task = nullptr;
    int32_t r = 0;
    const TqrMapperStreams* streams = qrMapperStreams();
    if (streams == nullptr) {
      // The refusal sets r instead of returning, so the TaskID line at the end is still added.
      r = qrErrNotSupported;
    } else {
      try {
        qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
        // One reader serves both parts of the field: the dictionary comes first and the mapping
        // follows it. The mapping can be read only from where ReadFromReader stopped, so the two
        // steps cannot be swapped.
        BodyFieldReader reader(b.Streams);
        dict->ReadFromReader(*reader);
        // The mapper comes from the registered functions, so it has to go back through their Free
        // rather than a plain delete. The null check allows for a restructure without a mapper.
        auto freeMapper = [streams](TqrBaseTableMapperDescriptor* m) {
          if (m != nullptr) streams->Free(m);
        };
        // Holding the mapper here frees it after TableRestructure returns and equally when
        // something throws. Being declared after dict and reader, it is released before them.
        std::unique_ptr<TqrBaseTableMapperDescriptor, decltype(freeMapper)> mapper(nullptr, freeMapper);
        if (firstGeneration) {
          // "target=source"; no "=" leaves the target without a source.
          std::vector<std::pair<std::string, std::string>> pairs;
          // The first generation sends the mapping as a list of strings right after the
          // dictionary. An empty list still goes to FromFieldPairs, with no pairs.
          reader->ReadListBegin();
          while (!reader->EndOfList()) {
            const std::string entry = reader->ReadString();
            // The split is at the first "=". "Total=Sum" gives target "Total" and source "Sum",
            // "A=B=C" gives "A" and "B=C", and "Total" alone gives "Total" with an empty source.
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) pairs.emplace_back(entry, std::string());
            else pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
          }
          reader->ReadListEnd();
          mapper.reset(streams->FromFieldPairs(pairs));
        } else if (reader->BytesLeft() > 0) {
          // No mapping at all asks for the default one.
          mapper.reset(streams->Read(*reader));
        }
        // In the second generation the mapper is null here when nothing followed the dictionary.
        // The dictionary and mapper stay owned by this block, so both pointers are good just for
        // the duration of the call.
        r = d.TableRestructure(table, password, dict.get(), mapper.get(), task);
      } catch (...) {
        r = qrConvertException();
      }
    }
    // Success without a task is possible as far as this code is concerned. The zero handle put
    // earlier then stands.
    if (r == 0 && task != nullptr) c.Put(wire::Value32Reply{task->GetHandle()});
    after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
    return r;
  });
}

void TqrServerCommandHandler::DatabaseTableAddIndex(Call& c) {
  const auto b = c.Read<wire::TableAddIndexBody>();
  const auto& table = b.Table;
  // The index is parsed inside the lambda, so the database handle is resolved first and an
  // unreadable index turns into a result code through the catch.
  OnDatabase(c, b.Handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines&) {
    try {
      BodyFieldReader reader(b.Index);
      // The descriptor is owned here and destroyed when the lambda returns. TableAddIndex receives
      // a plain pointer to it.
      qrOwned<TqrIndexDescriptor> index(TqrIndexDescriptor::CreateFromReader(*reader));
      return d.TableAddIndex(table, b.Password, index.get(), b.MakeDefault);
    } catch (...) {
      return qrConvertException();
    }
  });
}

void TqrServerCommandHandler::DatabaseTableDropIndex(Call& c) {
  const auto b = c.ReadGeneration<wire::TableIndex2Body, wire::TableIndexBody>(c.Id == msg::DatabaseTableDropIndex);
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const auto& index = b.Index;
  const auto& indexId = b.IndexId;
  // Name and id are both handed on as received. Which of them identifies the index is left to
  // TableDropIndex.
  OnDatabase(c, handle, {{"TableName", table}, {"IndexName", index}, {"IndexID", std::to_string(indexId)}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableDropIndex(table, password, index, indexId); });
}

void TqrServerCommandHandler::DatabaseTableChangePassword(Call& c) {
  const auto req = c.Read<wire::TableChangePasswordBody>();
  const auto& handle = req.Handle;
  const auto& table = req.Table;
  const auto& current = req.Current;
  const auto& next = req.Next;
  // Just the table name goes into the listed values. Neither the current nor the next password is
  // included, and the same holds for the passwords of the other table operations here.
  OnDatabase(c, handle, {{"TableName", table}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableChangePassword(table, current, next); });
}

void TqrServerCommandHandler::DatabaseTableAutoIncGet(Call& c) {
  const auto req = c.Read<wire::TableAutoIncGetBody>();
  const auto& password = req.Password;
  const auto& handle = req.Handle;
  const auto& table = req.Table;
  c.Put(wire::Value32Reply{});
  OnDatabase(c, handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    int64_t value = 0;
    int32_t r = d.TableAutoIncGet(table, password, value);
    // The reply holds 32 bits: a larger counter is refused, never cut.
    if (r == 0 && (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()))
      r = qrErrInvalidParameter;
    // The value fits a signed 32-bit integer at this point, so the cast keeps its bit pattern: -1
    // travels as 0xFFFFFFFF. 2147483647 is the largest counter that gets through, and 2147483648
    // has already been turned into an error.
    if (r == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(value)});
    // Lists the full 64-bit value, so a counter refused for its size can still be seen here.
    after.emplace_back("AutoInc", std::to_string(value));
    return r;
  });
}

// Pack, rebuild an index, recover: the operation answers a task, whose
// handle is the reply.
void TqrServerCommandHandler::DatabaseTableTask(Call& c) {
  const uint8_t op = c.Id & 0xFF;
  const bool firstGeneration = (c.Id & 0xFF00) == msg::KindDatabase;
  // Whatever form arrives, the result is read through the fields of TableIndex2Body, which lets
  // one lambda serve all operations. Index and IndexId matter for the rebuild alone, since pack
  // and recover do not pass them on.
  const auto b = op == msg::OpTableRebuildIndex
                     ? c.ReadGeneration<wire::TableIndex2Body, wire::TableIndexBody>(firstGeneration)
                 : firstGeneration ? c.ReadAs<wire::TableIndex2Body, wire::TableNameBody>()
                                   : c.ReadAs<wire::TableIndex2Body, wire::TableBody>();
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const auto& index = b.Index;
  const auto& indexId = b.IndexId;
  c.Put(wire::Value32Reply{});
  // Shared by both OnDatabase calls below, which differ in the values they list: the index name
  // and id are shown for a rebuild only.
  auto run = [&](TqrAbstractDatabase& d, ReplyLines& after) {
    TqrAbstractTaskInfo* task = nullptr;
    // Recover is the fallback of this chain, so any operation byte other than pack or rebuild
    // index would start a recovery.
    int32_t r = op == msg::OpTablePack           ? d.TablePack(table, password, task)
                : op == msg::OpTableRebuildIndex ? d.TableRebuildIndex(table, password, index, indexId, task)
                                                 : d.TableRecover(table, password, task);
    if (r == 0 && task != nullptr) c.Put(wire::Value32Reply{task->GetHandle()});
    after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
    return r;
  };
  if (op == msg::OpTableRebuildIndex) OnDatabase(c, handle, {{"TableName", table}, {"IndexName", index}, {"IndexID", std::to_string(indexId)}}, run);
  else OnDatabase(c, handle, {{"TableName", table}}, run);
}

void TqrServerCommandHandler::DatabaseTableBackup(Call& c) {
  const auto req = c.Read<wire::TableBackupBody>();
  const auto& handle = req.Handle;
  const auto& table = req.Table;
  const auto& password = req.Password;
  const auto& targetHandle = req.Target;
  c.Put(wire::Value32Reply{});
  OnDatabase(c, handle, {{"TableName", table}, {"TrgDBaseID", Hex(targetHandle)}},
             [&](TqrAbstractDatabase& d, ReplyLines& after) {
               // The target is checked like the database, after it.
               TqrAbstractDatabase* target = nullptr;
               TqrAbstractTaskInfo* task = nullptr;
               // When the target handle does not resolve, its error becomes the result and
               // TableBackup is not called. The task then stays null and the reply keeps its zero
               // handle.
               int32_t res = ObjectOfSession(c, targetHandle, target);
               if (res == 0) res = d.TableBackup(table, password, target, task);
               if (res == 0 && task != nullptr) c.Put(wire::Value32Reply{task->GetHandle()});
               after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
               return res;
             });
}

void TqrServerCommandHandler::DatabaseList(Call& c) {
  OnDatabase(c, c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractDatabase& d, ReplyLines&) {
    TqrStrings list;
    // Two message ids share this method. Any id other than DatabaseTableGetList is answered with
    // the changed tables.
    const int32_t r = c.Id == msg::DatabaseTableGetList ? d.TableGetList(list) : d.GetChangedTables(list);
    if (r == 0) c.Put(wire::StringListReply{list});
    return r;
  });
}

void TqrServerCommandHandler::DatabaseGetFreeSpace(Call& c) {
  const uint32_t handle = c.Read<wire::HandleBody>().Handle;
  c.Put(wire::Value64Reply{});
  OnDatabase(c, handle, {}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    int64_t space = 0;
    const int32_t r = d.GetFreeSpace(space);
    // The reply field is unsigned, so the cast carries the signed value's bits unchanged.
    if (r == 0) c.Put(wire::Value64Reply{static_cast<uint64_t>(space)});
    after.emplace_back("FreeSpace", std::to_string(space));
    return r;
  });
}

void TqrServerCommandHandler::DatabaseGetPath(Call& c) {
  OnDatabase(c, c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    std::string path;
    const int32_t r = d.GetPath(path);
    // The reply is the path's characters alone, with neither a length nor a terminator, so its
    // size is the length of the path. An empty path gives an empty reply.
    if (r == 0) c.Reply.assign(path.begin(), path.end());
    after.emplace_back("Path", path);
    return r;
  });
}

// Opens a cursor and answers its handle, current index id and dictionary together. Once CursorOpen
// has succeeded, each later failure has to give the cursor back, which is why the rest runs under
// a try with one shared cleanup.
void TqrServerCommandHandler::DatabaseCursorOpen(Call& c) {
  const auto b = c.ReadGeneration<wire::CursorOpen2Body, wire::CursorOpenBody>(c.Id == msg::DatabaseCursorOpen);
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const auto& om = b.OpenMode;
  const auto& sm = b.ShareMode;
  const auto& timeout = b.Timeout;
  OnDatabase(c, handle,
             {{"TableName", table}, {"OpenMode", std::string(kOpenModeNames[om])},
              {"ShareMode", std::string(kShareModeNames[sm])}, {"Timeout", std::to_string(timeout)}},
             [&](TqrAbstractDatabase& d, ReplyLines& after) {
               TqrAbstractCursor* cur = nullptr;
               // Checked before opening, so a request over the limit creates no cursor. Any
               // non-zero result is returned as the error.
               if (int32_t limit = CheckCursorLimit(d)) return limit;
               int32_t r = d.CursorOpen(cur, table, password, TqrOpenMode(om), TqrShareMode(sm),
                                        static_cast<uint32_t>(timeout), false);
               // Nothing has been opened for this request yet, so it leaves before the cleanup
               // that frees the cursor.
               if (r != 0) return r;
               try {
                 int32_t index = 0;
                 r = cur->GetIndexID(index);
                 if (r == 0) {
                   qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
                   cur->GetDictionary()->SaveToStream(*out, d.GetSession()->GetClientVersion());
                   // The dictionary bytes are passed as a pointer and size into out's memory, so
                   // the reply has to be put while out is still alive.
                   c.Put(wire::CursorOpenReply{cur->GetHandle(), index,
                                               TqrBodyBytes(static_cast<const uint8_t*>(out->Memory()),
                                                            static_cast<size_t>(out->GetSize()))});
                   after.emplace_back("CursorID", Hex(cur->GetHandle()));
                 }
               } catch (...) {
                 r = qrConvertException();
               }
               // Error codes and converted exceptions meet here. The client receives no handle in
               // this case and could never close the cursor, so it is freed here, and the reply is
               // cleared because the exception may have come after the Put.
               if (r != 0) {
                 c.Reply.clear();
                 TqrAbstractServerObject::SafeFree(cur);
               }
               return r;
             });
}

}  // namespace qr
