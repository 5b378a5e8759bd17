// The remote engine against the real command handler over TCP on
// 127.0.0.1: the server's transport (`Server`, which may tamper with what
// it sends) serves an in-memory engine, the client's remote engine reaches
// it through a transport of its own.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "memory_engine/memory_engine.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <string>
#include <gtest/gtest.h>

namespace qr::test {

template <class Server>
struct RemotePair : ::testing::Test {
  qrOwned<memory_engine::TqrMemoryServerEngine> served{create<memory_engine::TqrMemoryServerEngine>()};
  TqrServerCommandHandler handler;
  Server server;
  TqrWinsockTransport client;
  qrOwned<TqrRemoteServerEngine> remote{create<TqrRemoteServerEngine>()};

  void SetUp() override {
    qrStartTimeoutHandling();
    served->SetActive(true);
    handler.SetServerEngine(served.get());
    server.SetCommandHandler(&handler);
    server.ListenAddresses = {"127.0.0.1"};
    server.Port = 0;
    server.Start();
    const std::string bound = server.BoundAddresses().at(0);
    client.Mode = qrtmSend;
    client.ServerName = "127.0.0.1";
    client.Port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    client.Timeout = 5000;
    client.Start();
    remote->SetTransport(&client);
    remote->SetActive(true);
  }
  void TearDown() override {
    remote.reset();
    client.Stop();
    server.Stop();
    served.reset();
    qrStopTimeoutHandling();
  }
};

// Builds, through `db`, table `name` of an Int32 Id and an 8-character Name
// with the index ById on Id (the dictionary's classes and the key engines
// registered).
inline int32_t BuildIdNameTable(TqrAbstractDatabase* db, const std::string& name) {
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  dict->GetFieldsDescriptor()->AddField("Name", "", TqrFieldType::qrtShortString, 8, 0, false);
  TqrIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  return db->TableBuild(false, name, "", dict.get(), tsPersistent, false);
}

}  // namespace qr::test
