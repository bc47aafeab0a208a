// A simulated SoundTouch speaker: serves the speaker's local HTTP interface ("/info",
// "/now_playing", "/volume", "/key") and its push channel with answers and frames shaped like a
// real speaker's, records every request, and injects faults (errors, delays, hangs, broken XML)
// and hostile behaviour for tests. Used in-process by tests and by the speaker-sim executable.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quonkit/error.h"
#include "tools/speaker-sim/documents.h"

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
  // channel, hostile behaviour, address). Requests to them are never recorded and never
  // delayed, hung or failed.
  // POST /_sim/state sets any of: "standby", "source", "play_status", "volume" (turns like the
  // speaker's buttons: see "volume_ramp_ms"), "actual_volume" (a volume still turning, held
  // there), "volume_ramp_ms" (target ahead of actual this long after each change, then a second
  // update), "mute_element" (false: volume documents without <muteenabled>), "muted",
  // "shuffle", "repeat", "track", "network_ip". GET /_sim/state shows them and the requests.
  // POST /_sim/push takes any of: "drop": true (close every push connection), "refuse": bool,
  // "answer_pings": bool, "pong_delay_ms": int, "empty_volume_updates": bool, "frame_style":
  // "compact" (default) | "double_quotes" | "declared", "split_updates": bool (one update per
  // frame), "chatter": bool (user activity and recents updates as well), "text": a text frame
  // to send, "send": "malformed" (reserved bit set), "oversize" (1 MiB + 1 byte),
  // "invalid_utf8", "broken_xml", "empty_volume", "banner" or a captured kind the adapter
  // ignores (see sim::CapturedFrame). GET /_sim/push tells the port, whether it listens, the
  // connections, the pings received, the handshakes in all and the clients' User-Agents (the
  // last 1000).
  // POST /_sim/hostile takes {"kind": K, ...} (see Hostile below); GET /_sim/hostile shows the
  // hostile modes on and their counters.
  // POST /_sim/address {"address": A, "timeout_ms": T} answers 202 and then moves the
  // simulator to A as MoveTo does (GET /_sim/state shows "address" and "moving").
  bool controlEndpoints = false;
  // Logs every speaker request at debug level through the default spdlog logger.
  bool logRequests = false;
  // Serves the push channel: a WebSocket server on `pushPort` of the same address (0: a free
  // port from the kernel; PushPort() tells which).
  bool push = false;
  int pushPort = 0;
  // Requests hung at once (SetHang, "http_hang") at most; each holds a server thread.
  int maxHung = 200;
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
// - Sources other than the default answer in the shape captured from real speakers:
//   "BLUETOOTH" (no modes), "PRODUCT" (a TV input), "TUNEIN" (a station; set play_status
//   "BUFFERING_STATE" for a buffering one), "STORED_MUSIC", "LOCAL_INTERNET_RADIO".
// Push channel (with `push` set): every client is greeted with the <SoundTouchSdkInfo/> banner;
// afterwards the changes of the volume and now-playing documents that one action made (a key
// or volume post, POST /_sim/state, a setter below) go to every client as one frame, as real
// speakers write it: no XML declaration, <updates deviceID='...'> in single quotes, the
// <volumeUpdated> and then the <nowPlayingUpdated> child. Read-only faults (FailNext,
// StopStateReads, ...) change no state and send nothing.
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
  // The address served on now (MoveTo changes it).
  std::string Address() const;
  const std::string& DeviceId() const;
  // Moves the HTTP server and the push channel to `address` (same ports), keeping the state, as
  // a speaker given another address: stops listening and drops every push connection at once,
  // then binds the new address, retrying while it is taken (by a simulator that has not moved
  // away yet, which makes a swap of two simulators possible) until `timeout`. Blocks meanwhile.
  // "/info" reports the new address unless SetNetworkIp chose another. On an error nothing
  // listens until the next MoveTo. Requests already hung at the old address stay hung.
  [[nodiscard]] quonkit::Error MoveTo(std::string address, std::chrono::milliseconds timeout);

  // The requests received so far, oldest first (control endpoints excluded); the last 1000.
  std::vector<SimRequest> Requests() const;
  void ClearRequests();
  // Blocks until at least `n` requests were recorded since the last clear or `timeout` ran out;
  // true on the first. A request is recorded on arrival, before any delay or hang.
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
  // Sets the actual volume only: a volume still turning (targetvolume ahead of actualvolume)
  // until the next change.
  void SetActualVolume(int volume);
  int ActualVolume() const;
  // Volume changes made by a volume post or POST /_sim/state leave the actual volume behind for
  // `ramp`, then catch up (a second push update); zero (default) turns at once.
  void SetVolumeRamp(std::chrono::milliseconds ramp);
  // While false, volume documents (answers and push updates) carry no <muteenabled>.
  void SetMuteElement(bool present);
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
  // or the simulator stops. Each hung request holds a server thread: past
  // SpeakerSimOptions::maxHung of them at once, further requests are answered 503 at once
  // (logged once), so that the control endpoints always find a thread.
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
  // The User-Agent header of the accepted push handshakes, oldest first (the last 1000).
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
  // How frames are written (default sim::FrameStyle::kCompact).
  void SetFrameStyle(sim::FrameStyle style);
  // While set, each update goes in a frame of its own.
  void SetSplitUpdates(bool split);
  // While set, accepted key presses also send a <userActivityUpdate/> frame and a change of
  // track or source also carries a <recentsUpdated/> update, as a real speaker chatters.
  void SetChatter(bool chatter);

  // Hostile behaviour, with the body of POST /_sim/hostile (a JSON object); an error for a bad
  // body, an unknown kind or a push kind without the push channel. {"clear": true} ends every
  // mode. {"kind": K, "on": false} ends mode K. Kinds:
  // Push channel, one-shot (to every open connection; with "on_connect": true instead to every
  // new connection right after its banner, until turned off):
  //   "oversize" {"bytes": N | "kib": N (65), "fragments": F (1)}: a well-formed message of N
  //     bytes (at most 16 MiB) in F frames;
  //   "malformed" {"frame": see hostile::MalformedFrame ("reserved_bits"), "close": bool}: the
  //     frame, then with "close" the connection ends without a close frame;
  //   "invalid_utf8" {"variant": see hostile::InvalidUtf8Frame ("bytes")};
  //   "bad_xml" {"variant": see hostile::BadXmlFrame ("unclosed"), "depth": N (100000)};
  //   "empty_volume_flood" {"count": N (1000), at most 1000000}: one frame of N empty
  //     <volumeUpdated/> children;
  //   "drop" {"rst": bool}: every connection ends without a close frame, or with a reset.
  // Push channel, modes: "ping_flood" {"payload_bytes": N (16), "interval_ms": T (0: as fast as
  //   the connection takes them)}: after the handshake, pings and nothing read, until turned off
  //   or the link closes; "trickle" {"bytes": N (1), "interval_ms": T (100)}: every
  //   connection's output, handshake answer included, N bytes every T ms.
  // HTTP, modes: "other_device" {"device_id": D ("OTHER0000001"), "paths": [...]
  //   (["/now_playing", "/volume"]), "push": bool}: those answers (and with "push" the push
  //   frames) carry D as deviceID; "http_hang" {"ms": T (0: until turned off)}: requests are
  //   accepted and read but not answered for T ms from now (control endpoints excepted).
  [[nodiscard]] quonkit::Error Hostile(std::string_view body);
  // Pings received from push clients so far.
  int PushPingsReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tools
