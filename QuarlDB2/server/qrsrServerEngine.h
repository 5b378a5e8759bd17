// The in-process server engine as one header: the engine component, sessions
// and aliases, folders and their counter files, databases and transaction
// contexts.  Callers that only hold the contract include
// contract/qrsdServerEngine.h instead.
#pragma once

#include "server/maintenance/server_task.h"
#include "server/register_server.h"
#include "server/server_database.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "server/server_session.h"
#include "server/server_transaction.h"
