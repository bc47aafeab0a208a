/*
 * Keeps the app's states under one mutex and passes app-state changes to named listeners through
 * channels. SetAppState stores the new state and offers an event to each registered channel;
 * WaitForState builds on this by registering a channel of its own and reading it until the wanted
 * state arrives. The other setters only store, so their changes show up only in GetAllStates.
 */
#include "quonkit/edgeapp/lifecycle.h"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace quonkit::edgeapp {
namespace {

// Unread changes that a WaitForState channel can hold. Offers do not wait, so a sixth one is
// dropped if the waiter has read none of the five before it.
constexpr std::size_t kWaiterCapacity = 5;

}  // namespace

void AppStates::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("app");
  w.String(App);
  w.Key("connection");
  w.String(Connection);
  w.Key("config");
  w.String(Config);
  w.Key("auth");
  w.String(Auth);
  w.Key("last_error_text");
  w.String(LastErrorText);
  w.Key("last_error_code");
  w.String(LastErrorCode);
  w.EndObject();
}

void ConfigReport::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("op_status");
  w.String(OpStatus);
  w.Key("app_state");
  AppState.WriteJson(w);
  w.EndObject();
}

Lifecycle::Lifecycle()
    : appState("STARTING"), connectionState("NA"), authState("NA"), configState("NOT_CONFIGURED") {}

Lifecycle NewAppLifecycle() {
  // The class can be neither copied nor moved; this compiles because the returned temporary is
  // built directly in the caller's object. Returning a named local would not.
  return Lifecycle();
}

void Lifecycle::SetAppState(const State& state,
                            std::optional<std::map<std::string, std::string>> params) {
  // Names are collected here and logged after the lock is released, so slow log output does not
  // hold up other users of the states.
  std::vector<std::string> dropped;
  {
    // The offers happen under the lock so that a waiter that subscribed after checking the
    // state cannot miss this change; they never wait, so a slow listener blocks nobody.
    std::lock_guard lock(busMux);
    previousAppState = appState;
    appState = state;
    for (const auto& [name, ch] : systemEventBus) {
      // Built anew for each listener because TrySend takes the event over, params included.
      SystemEvent evt{"STATE", "", state, "sys", params};
      if (!ch->TrySend(std::move(evt))) {
        dropped.push_back(name);
      }
    }
  }
  spdlog::debug("<sysEvt> New APP state = {}", state);
  for (const auto& name : dropped) {
    spdlog::warn("<sysEvt> State listener {} is busy , event dropped", name);
  }
}

void Lifecycle::SetConnectionState(const State& state) {
  spdlog::debug("<sysEvt> New CONNECTION state = {}", state);
  std::lock_guard lock(busMux);
  connectionState = state;
}

void Lifecycle::SetConfigState(const State& state) {
  spdlog::debug("<sysEvt> New CONFIG state = {}", state);
  std::lock_guard lock(busMux);
  configState = state;
}

void Lifecycle::SetAuthState(const State& state) {
  spdlog::debug("<sysEvt> New AUTH state = {}", state);
  std::lock_guard lock(busMux);
  authState = state;
}

State Lifecycle::AppState() const {
  std::lock_guard lock(busMux);
  return appState;
}

AppStates Lifecycle::GetAllStates() const {
  AppStates states;
  // One hold for all four reads gives a consistent snapshot, with no change slipping in between
  // them.
  std::lock_guard lock(busMux);
  states.App = appState;
  states.Connection = connectionState;
  states.Config = configState;
  states.Auth = authState;
  return states;
}

SystemEventChannel Lifecycle::Subscribe(const std::string& name, std::size_t capacity) {
  auto ch = std::make_shared<Channel<SystemEvent>>(capacity);
  std::lock_guard lock(busMux);
  // A replaced channel is not closed: its reader still holds it but gets no further events.
  systemEventBus[name] = ch;
  return ch;
}

void Lifecycle::Unsubscribe(const std::string& name) {
  std::lock_guard lock(busMux);
  systemEventBus.erase(name);
}

bool Lifecycle::HasListener(const std::string& name) const {
  std::lock_guard lock(busMux);
  return systemEventBus.contains(name);
}

void Lifecycle::WaitForState(const std::string& name, const State& state) {
  // AppState takes busMux itself, so it has to be called before the lock below; the mutex is not
  // recursive.
  spdlog::debug("<sysEvt> Waiting for state = {} , current state = {}", state, AppState());
  SystemEventChannel ch;
  {
    // Test and subscribe under one hold so that no change in between is missed.
    std::lock_guard lock(busMux);
    if (appState == state) {
      return;
    }
    ch = std::make_shared<Channel<SystemEvent>>(kWaiterCapacity);
    systemEventBus[name] = ch;
  }
  // Events for other states are read and discarded. Nothing in this class closes the channel, so
  // the loop normally ends by a match, and the state may have changed again by then.
  while (auto evt = ch->Receive()) {
    if (evt->Type == "STATE" && evt->State == state) {
      break;
    }
  }
  // Removes whatever is stored under the name, so each concurrent waiter or listener needs a name
  // of its own.
  Unsubscribe(name);
}

}  // namespace quonkit::edgeapp
