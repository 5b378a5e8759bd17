// The task messages of the command handler: the status record of a task
// (a pack, an index rebuild, a restructure, a backup) and its cancel.
#include "contract/server_contract.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/wire/qrchMessageTable.h"

namespace qr {
using namespace command_handler;

void TqrServerCommandHandler::TaskGetStatus(Call& c) {
  OnObject<TqrAbstractTaskInfo>(c, "TaskID", c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractTaskInfo& t, ReplyLines&) {
    bool finished = false;
    TqrTaskStatus status;
    const int32_t r = t.GetStatus(finished, status);
    // The record crosses unchanged: its last byte is the finished flag.
    if (r == 0) c.Reply.assign(status.Bytes, status.Bytes + sizeof status.Bytes);
    return r;
  });
}

void TqrServerCommandHandler::TaskCancel(Call& c) {
  OnObject<TqrAbstractTaskInfo>(c, "TaskID", c.Read<wire::HandleBody>().Handle, {},
                                [](TqrAbstractTaskInfo& t, ReplyLines&) { return t.Cancel(); });
}

}  // namespace qr
