// The remote engine against the real command handler over TCP on
// 127.0.0.1: the server's transport (`Server`, which may tamper with what
// it sends) serves an in-memory engine, the client's remote engine reaches
// it through a transport of its own.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "memory_engine/memory_engine.h"
#include "transport/qrchCommandHandler.h"
#include "transport/qrreRemoteServerEngine.h"
#include "transport/qrtwWinsockTransport.h"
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

}  // namespace qr::test
