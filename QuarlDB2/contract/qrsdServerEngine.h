// The engine contract in one include: server objects and options, the
// session lock, sessions to statements and tasks, the cursor and the base
// server engine.  The request time-outs are in qrsrTimeoutHandling.h.
#pragma once

#include "base_server_engine.h"
#include "cursor_contract.h"
#include "server_contract.h"
#include "server_object.h"
#include "simple_lock.h"
