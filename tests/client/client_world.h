// What the dataset and query tests set up over either engine: the alias DB
// of a server engine, and the client session and database opened on it.
#pragma once

#include "client/client_database.h"
#include "client/client_session.h"
#include "server/server_engine.h"
#include <cstdint>
#include <string>

namespace qr::test {

// Adds the alias DB for the folder through a session of the started engine;
// the alias handler's result.
inline int32_t AddAliasDB(TqrServerEngine& server, const std::string& folder) {
  TqrAbstractSession* s = nullptr;
  if (const int32_t r = server.SessionOpen(s, "", "", "", 0)) return r;
  const int32_t added = s->AliasAdd("DB", folder);
  TqrAbstractServerObject::SafeFree(s);
  return added;
}

// The session "S" on the engine and the database "DB" on its alias DB, both
// active.
inline void OpenAliasDB(TqrSession& session, TqrDatabase& db, TqrBaseServerEngine* engine) {
  session.SetName("S");
  session.SetServerEngine(engine);
  session.Activate();
  db.SetName("DB");
  db.SetSession(&session);
  db.SetAliasName("DB");
  db.Activate();
}

}  // namespace qr::test
