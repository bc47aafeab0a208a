// The app's four states as the hub asks for them (app, connection, configuration,
// authentication), with in-process announcements of app-state changes to named listeners and a
// blocking wait for a wanted app state. AppStates and ConfigReport carry the states on the bus.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quonkit/channel.h"
#include "quonkit/json_writer.h"

namespace quonkit::edgeapp {

using State = std::string;

// An app-state change as announced to listeners; never leaves the process.
struct SystemEvent {
  std::string Type;  // "STATE"
  std::string Name;
  std::string State;  // the new app state
  std::string Info;   // "sys"
  std::optional<std::map<std::string, std::string>> Params;
};

using SystemEventChannel = std::shared_ptr<Channel<SystemEvent>>;

// The states as sent on the bus. The error texts are always empty in this program.
struct AppStates : JsonRecord {
  std::string App;
  std::string Connection;
  std::string Config;
  std::string Auth;
  std::string LastErrorText;
  std::string LastErrorCode;

  void WriteJson(JsonWriter& w) const override;
};

// The answer to a new configuration.
struct ConfigReport : JsonRecord {
  std::string OpStatus;
  AppStates AppState;

  void WriteJson(JsonWriter& w) const override;
};

// Thread-safe; one per process, shared by reference. Nothing here fails.
class Lifecycle {
 public:
  // App "STARTING", connection "NA", config "NOT_CONFIGURED", auth "NA", no listeners.
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Stores the state (also when unchanged) and offers the event to every listener without
  // waiting: a listener whose channel has no room loses it, logged at warn.
  void SetAppState(const State& state, std::optional<std::map<std::string, std::string>> params);
  // These three announce nothing.
  void SetConnectionState(const State& state);
  void SetConfigState(const State& state);
  void SetAuthState(const State& state);

  State AppState() const;
  AppStates GetAllStates() const;

  // A new channel of the given capacity stored under `name`, replacing any listener of that name.
  SystemEventChannel Subscribe(const std::string& name, std::size_t capacity);
  // Forgets the listener; its channel is not closed.
  void Unsubscribe(const std::string& name);
  // True while a listener is stored under `name`.
  bool HasListener(const std::string& name) const;

  // Blocks until the app state is `state`, with no time limit; returns at once when it already
  // is. Listens under `name` while waiting.
  void WaitForState(const std::string& name, const State& state);

 private:
  mutable std::mutex busMux;
  std::map<std::string, SystemEventChannel> systemEventBus;
  State appState;
  State previousAppState;
  State connectionState;
  State authState;
  State configState;
  std::string lastError;
};

// A new lifecycle with the initial states above.
Lifecycle NewAppLifecycle();

}  // namespace quonkit::edgeapp
