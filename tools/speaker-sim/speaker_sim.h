// A simulated SoundTouch speaker: serves the speaker's local HTTP interface ("/info",
// "/now_playing", "/volume", "/key") on loopback with answers shaped like a real speaker's,
// records every request, and injects faults (errors, delays, hangs, broken XML) for tests.
// Used in-process by tests and by the speaker-sim executable.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quonkit/error.h"

namespace vexo::tools {

// One request as the simulated speaker received it. Header names are lower-cased, so
// `headers.contains("content-type")` tells whether a Content-Type was sent.
struct SimRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;
};

struct SpeakerSimOptions {
  std::string address = "127.0.0.1";
  // 0 takes a free port from the kernel; Port() tells which.
  int port = 0;
  std::string deviceId = "A81B6A536A98";
  std::string name = "Kitchen";
  // MAC address reported in "/info"; empty reports the device id, as real speakers do.
  std::string mac{};
  std::string type = "SoundTouch 10";
  // Serves the JSON control endpoints under "/_sim/" (state, faults, recorded requests, push
  // channel). Requests to them are never recorded and never delayed, hung or failed.
  // POST /_sim/push takes any of: "drop": true (close every push connection), "refuse": bool,
  // "answer_pings": bool, "pong_delay_ms": int, "empty_volume_updates": bool, "text": a text
  // frame to send, "send": "malformed" (reserved bit set), "oversize" (1 MiB + 1 byte),
  // "invalid_utf8", "broken_xml", "empty_volume" or "banner". GET /_sim/push tells the port,
  // whether it listens, the connections, the pings received and the clients' User-Agents.
  bool controlEndpoints = false;
  // Logs every speaker request at debug level through the default spdlog logger.
  bool logRequests = false;
  // Serves the push channel: a WebSocket server on `pushPort` of the same address (0: a free
  // port from the kernel; PushPort() tells which).
  bool push = false;
  int pushPort = 0;
};

// Speaker behaviour:
// - POWER acts on press only (a release is accepted and ignored): from standby it wakes the
//   speaker into PLAY_STATE (a speaker stuck on INVALID_SOURCE comes back on its default
//   source, "SPOTIFY"); otherwise it goes to standby.
// - In standby every other known key is accepted (status 200) and has no effect.
// - PLAY_PAUSE toggles PLAY_STATE and PAUSE_STATE (from STOP_STATE it plays); PLAY, PAUSE and
//   STOP set the state; NEXT_TRACK and PREV_TRACK move over a list of four tracks, wrapping at
//   both ends, and keep the play state; MUTE toggles mute; SHUFFLE_ON/OFF and
//   REPEAT_ONE/OFF/ALL set the modes.
// - Refusals answer status 500 with an `errors` document: a key whose sender is not "Gabbo",
//   an unknown key, a key or volume document that does not parse.
// - A posted volume is clamped to 0..100; it leaves the mute state alone.
// - Unknown paths answer 404.
// Push channel (with `push` set): every client is greeted with a <SoundTouchSdkInfo/> banner;
// afterwards each change of the now-playing or volume document, whatever made it (a key or
// volume post, POST /_sim/state, a setter below), goes to every client as one
// <updates deviceID="..."> frame. Read-only faults (FailNext, StopStateReads, ...) change no
// state and send nothing.
// All methods are thread-safe.
class SpeakerSim {
 public:
  explicit SpeakerSim(SpeakerSimOptions options);
  // Stops the server, releases hung and delayed answers, and joins the server thread.
  ~SpeakerSim();
  SpeakerSim(const SpeakerSim&) = delete;
  SpeakerSim& operator=(const SpeakerSim&) = delete;

  // Binds and serves on its own thread; returns once the socket listens. Fails when the
  // address cannot be bound or Start was already called.
  [[nodiscard]] quonkit::Error Start();
  int Port() const;
  const std::string& Address() const;
  const std::string& DeviceId() const;

  // Every request received so far, oldest first (control endpoints excluded).
  std::vector<SimRequest> Requests() const;
  void ClearRequests();
  // Blocks until at least `n` requests were recorded or `timeout` ran out; true on the first.
  // A request is recorded on arrival, before any delay or hang.
  [[nodiscard]] bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Speaker state.
  void SetStandby(bool standby);
  bool Standby() const;
  // "PLAY_STATE", "PAUSE_STATE", "STOP_STATE" or any text to report as such.
  void SetPlayStatus(std::string status);
  std::string PlayStatus() const;
  // Sets target and actual volume, unclamped (tests may want odd values on the wire).
  void SetVolume(int volume);
  int Volume() const;
  void SetMuted(bool muted);
  bool Muted() const;
  void SetShuffle(bool shuffle);
  bool Shuffle() const;
  // "REPEAT_OFF", "REPEAT_ONE" or "REPEAT_ALL".
  void SetRepeat(std::string repeat);
  std::string Repeat() const;
  // Source reported when not in standby: "SPOTIFY" (default), "LOCAL_INTERNET_RADIO",
  // "INVALID_SOURCE" (answered like standby, with that source), "LOCAL", ...
  void SetSource(std::string source);
  std::string Source() const;
  // Index into the track list (0..3).
  void SetTrackIndex(int index);
  int TrackIndex() const;
  // Track name at the current index.
  std::string TrackName() const;
  // IP address reported in "/info"; defaults to the bind address.
  void SetNetworkIp(std::string ip);

  // Faults. A path matches exactly ("/key"), for any method.
  // The next `count` requests to `path` answer `status` with an `errors` document and have no
  // effect.
  void FailNext(std::string path, int status, int count = 1);
  // Delays every answer by `delay` (zero: none).
  void SetDelay(std::chrono::milliseconds delay);
  // While set, requests are accepted and recorded but not answered until the hang is cleared
  // or the simulator stops.
  void SetHang(bool hang);
  // While set, GETs of `path` answer status 200 with a truncated XML document.
  void SetMalformed(std::string path, bool malformed);
  // The next request to `path` gets exactly this answer (Content-Type text/xml) and has no
  // effect. Several raw answers for one path are used in order.
  void SetRawAnswer(std::string path, int status, std::string body);
  // The next `k` reads of "/now_playing" outside standby report STOP_STATE whatever the play
  // state is.
  void StopStateReads(int k);

  // Push channel; all of these do nothing (or return 0/false) without `push`.
  int PushPort() const;
  int PushConnections() const;
  // Blocks until exactly `n` clients are connected or `timeout` ran out; true on the first.
  [[nodiscard]] bool WaitForPushConnections(int n, std::chrono::milliseconds timeout) const;
  // Every accepted push handshake's User-Agent header, oldest first.
  std::vector<std::string> PushUserAgents() const;
  // Closes every push connection without a close frame (deep standby, reboot).
  void DropPushConnections();
  // While set, the push port refuses connections (nothing listens) and open ones are dropped.
  [[nodiscard]] quonkit::Error SetPushRefusing(bool refusing);
  // Sends `text` as a text frame, or `bytes` as they are, to every push client.
  void SendPushText(const std::string& text);
  void SendPushRaw(const std::string& bytes);
  // Pings are answered after `delay` while `answer` holds (default: at once).
  void SetPushPongs(bool answer, std::chrono::milliseconds delay = {});
  // While set, volume changes go out as an empty <volumeUpdated/>, as some firmware sends them.
  void SetEmptyVolumeUpdates(bool empty);
  // Pings received from push clients so far.
  int PushPingsReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tools
