#pragma once
// What the correlation client needs of the channel to the correlation
// server: open it, take the server's messages one by one, close it.
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/plugins/clienttel/schema/schema.h"

namespace tarrowind::plugins::clienttel::correlationclient {

using ServerMessageRef = std::shared_ptr<const schema::ServerMessage>;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Status Open() = 0;
  // The next server message, waiting for it; empty once the connector is
  // closed or `ctx` ended. The connector acknowledges a message only after
  // it has been taken here.
  virtual std::optional<ServerMessageRef> Listen(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  // Returns when the connector's receive loop has ended.
  virtual void WaitClosed() = 0;
};

}  // namespace tarrowind::plugins::clienttel::correlationclient
