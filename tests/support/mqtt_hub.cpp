/*
 * Bridges libmosquitto's callbacks, which run on its network thread, to blocking calls made from a
 * test thread. The constructor prepares the client and registers the callbacks; Connect() opens
 * the socket, starts the thread and waits for the broker's verdict. Publish() and Subscribe() hand
 * over a packet, get its message id and sleep on a condition variable until the matching callback
 * records that id. Arriving messages bypass that path and go to the handler, or into a channel
 * that Receive() empties. A mutex guards the state shared by both threads, so OnMessage(), which
 * does not take it, has to come before Connect().
 */
#include "tests/support/mqtt_hub.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include <mosquitto.h>

#include "quonkit/channel.h"

namespace testsupport {
namespace {
constexpr std::chrono::seconds kTimeout{10};
}  // namespace

struct MqttHub::Impl {
  // Waits until the broker answered message id `mid` (PUBACK or SUBACK).
  bool WaitAnswered(int mid) {
    // The acknowledgement may arrive before the caller gets here. The callback stores ids in a set
    // instead of only signalling, so an early answer is still found and the wait ends at once.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kTimeout, [&] { return answered.contains(mid); })) {
      lastError = "timed out";
      return false;
    }
    // Message ids are 16-bit and come round again, so an id that was waited for is removed once it
    // is used.
    answered.erase(mid);
    return true;
  }
  // Takes `mu` itself, so it must not be called with the lock held. It returns false to let
  // callers write `return Fail(...)`.
  bool Fail(const std::string& what, int rc) {
    std::lock_guard lock(mu);
    lastError = what + ": " + mosquitto_strerror(rc);
    return false;
  }

  mosquitto* mosq = nullptr;
  std::string host;
  int port = 1883;
  // Set once the network thread runs; the destructor uses it to decide whether there is a thread
  // to stop.
  bool looping = false;
  std::function<void(HubMessage)> handler;
  quonkit::Channel<HubMessage> received{100000};
  // Guards connack, answered and lastError. The handler is read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<int> connack;
  std::set<int> answered;
  std::string lastError;
};

MqttHub::MqttHub(std::string uri, std::string user, std::string password, std::string clientId)
    : impl_(std::make_unique<Impl>()) {
  static std::once_flag libInit;
  // mosquitto_lib_init is not thread safe and must precede other library calls, so the first hub
  // in the process runs it exactly once.
  std::call_once(libInit, [] { mosquitto_lib_init(); });
  if (uri.starts_with("tcp://")) {
    uri.erase(0, 6);
  }
  auto colon = uri.rfind(':');
  impl_->host = uri.substr(0, colon);
  if (colon != std::string::npos) {
    impl_->port = std::stoi(uri.substr(colon + 1));
  }
  // The Impl pointer comes back as `obj` in the callbacks. It lives on the heap and outlasts the
  // client, which the destructor destroys first.
  impl_->mosq = mosquitto_new(clientId.c_str(), true, impl_.get());
  mosquitto_int_option(impl_->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(impl_->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_username_pw_set(impl_->mosq, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(impl_->mosq, [](mosquitto*, void* obj, int rc) {
    auto* impl = static_cast<Impl*>(obj);
    std::lock_guard lock(impl->mu);
    impl->connack = rc;
    impl->cv.notify_all();
  });
  auto answered = [](mosquitto*, void* obj, int mid) {
    auto* impl = static_cast<Impl*>(obj);
    std::lock_guard lock(impl->mu);
    impl->answered.insert(mid);
    impl->cv.notify_all();
  };
  mosquitto_publish_callback_set(impl_->mosq, answered);
  mosquitto_subscribe_callback_set(impl_->mosq,
                                   [](mosquitto*, void* obj, int mid, int, const int*) {
                                     auto* impl = static_cast<Impl*>(obj);
                                     std::lock_guard lock(impl->mu);
                                     impl->answered.insert(mid);
                                     impl->cv.notify_all();
                                   });
  mosquitto_message_callback_set(
      impl_->mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
        auto* impl = static_cast<Impl*>(obj);
        // libmosquitto frees the message when the callback returns, so topic and payload are
        // copied. The explicit length keeps payloads with zero bytes whole.
        HubMessage msg{m->topic, std::string(static_cast<const char*>(m->payload),
                                             static_cast<std::size_t>(m->payloadlen))};
        if (impl->handler) {
          impl->handler(std::move(msg));
        } else {
          impl->received.TrySend(std::move(msg));
        }
      });
}

MqttHub::~MqttHub() {
  if (impl_->looping) {
    // The disconnect lets the network loop end by itself; loop_stop without force then joins the
    // thread. Only after that may the client be destroyed.
    mosquitto_disconnect(impl_->mosq);
    mosquitto_loop_stop(impl_->mosq, false);
  }
  mosquitto_destroy(impl_->mosq);
}

void MqttHub::OnMessage(std::function<void(HubMessage)> handler) {
  impl_->handler = std::move(handler);
}

bool MqttHub::Connect() {
  int rc = mosquitto_connect(impl_->mosq, impl_->host.c_str(), impl_->port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    return impl_->Fail("connect", rc);
  }
  rc = mosquitto_loop_start(impl_->mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    return impl_->Fail("loop_start", rc);
  }
  // Set before waiting for the CONNACK, so the destructor also stops the thread when the wait
  // below fails.
  impl_->looping = true;
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, kTimeout, [&] { return impl_->connack.has_value(); })) {
    impl_->lastError = "no CONNACK";
    return false;
  }
  // Zero means accepted; other codes, such as 5 for "not authorised", become text. lastError is
  // written directly because `mu` is already held here and Fail() would lock it again.
  if (*impl_->connack != 0) {
    impl_->lastError = mosquitto_connack_string(*impl_->connack);
    return false;
  }
  return true;
}

bool MqttHub::Subscribe(const std::string& topic) {
  int mid = 0;
  int rc = mosquitto_subscribe(impl_->mosq, &mid, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    return impl_->Fail("subscribe", rc);
  }
  return impl_->WaitAnswered(mid);
}

bool MqttHub::Publish(const std::string& topic, const std::string& payload) {
  int mid = 0;
  int rc = mosquitto_publish(impl_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    return impl_->Fail("publish", rc);
  }
  return impl_->WaitAnswered(mid);
}

bool MqttHub::PublishNoWait(const std::string& topic, const std::string& payload) {
  int rc = mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false);
  return rc == MOSQ_ERR_SUCCESS || impl_->Fail("publish", rc);
}

std::optional<HubMessage> MqttHub::Receive(std::chrono::milliseconds timeout) {
  return impl_->received.ReceiveFor(timeout);
}

std::string MqttHub::LastError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastError;
}

}  // namespace testsupport
