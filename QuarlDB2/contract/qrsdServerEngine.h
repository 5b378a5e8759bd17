// The engine contract in one include: server objects and options, the
// session lock, sessions to statements and tasks, the cursor and the base
// server engine.  The request time-outs are in qrsrTimeoutHandling.h.
#pragma once

#include "contract/base_server_engine.h"
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "contract/server_object.h"
#include "contract/simple_lock.h"
