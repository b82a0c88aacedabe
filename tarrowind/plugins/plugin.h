#pragma once
// What every plugin of the agent implements, and what it sends envelopes
// through. Plugins never call each other; everything goes over the bus.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/bus/bus.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins {

// Envelopes travel by shared reference.
using EnvelopeRef = std::shared_ptr<messages::Envelope>;
// The bus as plugins see it.
using Writer = common::bus::Writer<EnvelopeRef>;
using MessageSubscriber = messages::MessageSubscriber;

// A plugin keeps every object its callbacks reach alive through shared
// ownership: a callback may outlive shutdown when the manager abandons it.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Fixed name, used in logs and in the subscriber table.
  virtual std::string Name() const = 0;
  // Starts the plugin's own tasks and returns quickly.
  virtual base::Status Start(std::shared_ptr<Writer> bus) = 0;
  // Asks the plugin to stop; may take time.
  virtual void Stop() = 0;
  // Read once, when the manager is created. Callbacks may run concurrently
  // for different envelopes.
  virtual std::vector<MessageSubscriber> Subscribers() = 0;
  // Returns when the plugin's tasks have ended.
  virtual void Wait() = 0;
};

// Optional: plugins that must stop before or after the others.
class WithPriority {
 public:
  virtual ~WithPriority() = default;
  virtual int GetShutdownPriority() const = 0;
};

inline constexpr int kDefaultShutdownPriority = 100;

// Optional: plugins that read outside input (sockets, followed logs). At
// shutdown they stop reading before the bus stops, and what they have read
// is handled: a peer that saw its lines taken never loses them. A plugin
// that reads none may take the call as the first word of the stop.
class WithIntake {
 public:
  virtual ~WithIntake() = default;
  // Stops taking outside input and returns once what was taken is on the
  // bus (or the plugin's Stop came first). What is left unread stays with
  // its source.
  virtual void StopIntake() = 0;
};

// Optional: plugins whose Wait does work that must not be cut short (the
// rules manager removes its rules from the kernel there). A stop with a
// deadline keeps this much of its time for the plugins' Wait, whatever the
// phases before would take; a drain of a backlog gives it up first.
class WithStopReserve {
 public:
  virtual ~WithStopReserve() = default;
  virtual base::Duration StopReserve() const = 0;
  // Told before the stop by the agent: the time by which that work must end,
  // whatever it waits for. It may go on past the manager's own stop, into
  // the time the agent's exit leaves unused; the agent waits for it.
  virtual void EndWorkBy(base::Clock::time_point) {}
  // After Wait: whether the work was left undone (Wait logs what was left).
  virtual bool LeftWorkUndone() const { return false; }
};

// Optional: plugins that keep state per attacker which outlasts its use
// (answers, counting windows). Called on the manager's thread once a flood
// has passed, while plugins' callbacks may run: it takes the plugin's own
// locks and changes no decision the plugin makes.
class WithMemoryGiveBack {
 public:
  virtual ~WithMemoryGiveBack() = default;
  virtual void GiveBackMemory() = 0;
};

inline int ShutdownPriority(const Plugin& p) {
  if (auto* w = dynamic_cast<const WithPriority*>(&p)) return w->GetShutdownPriority();
  return kDefaultShutdownPriority;
}

}  // namespace tarrowind::plugins
