// The fixture most network tests start from: a store folder of their own,
// served by the devserver from the start of the test (see devserver.h), and
// the setup server of the stages over it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/setup_server.h"
#include "support-net/devserver.h"
#include "support/temp_dir.h"

namespace quastel::test {

class ServedStoreTest : public testing::Test {
 protected:
  // A fixture that needs other server options sets `options` in its
  // constructor.
  void SetUp() override {
    Status started = server.start(store.path(), options);
    ASSERT_TRUE(started) << started.error().message();
    setup = server.setupServer();
    ASSERT_TRUE(setup.http);
  }
  // Before the members of a derived fixture go (a temporary folder the
  // server writes into, say).
  void TearDown() override { server.stop(); }
  // Writes a file of the store (folders made as needed), served at "/name".
  void put(const std::string& name, const std::string& data) { writeFile(store / name, data); }

  TempDir store;
  DevServerOptions options;
  DevServer server;
  SetupServer setup;  // host() with a client that trusts the server's CA
};

}  // namespace quastel::test
