// The speaker client: reads a speaker's device description, now-playing state and volume
// state over its local HTTP interface and decodes them into the speaker records.
#pragma once

#include <string>
#include <vector>

#include "quonkit/error.h"
#include "speaker/http.h"
#include "speaker/records.h"

namespace vexo::api {

// Not thread-safe: one client must not run two reads at once; different clients are
// independent. Every read blocks until the answer is read or the exchange fails (bounded by
// the HTTP options' time-outs). Failures are logged here and returned unchanged: at error
// level, or at debug once the options' stop is requested (the read was ended by our own stop).
class Client {
 public:
  // kKeep: the client keeps its records from read to read, and a read overwrites only the
  // fields present in the answer. kFresh: every read decodes into a new, empty record (the
  // player list then holds only the latest description).
  enum class Records { kKeep, kFresh };

  explicit Client(Records records = Records::kKeep, HttpOptions http = {});

  // GET http://ip:port/info. On success appends the description to the client's list and
  // returns the whole list, oldest first. On any failure (including a root other than `info`)
  // returns an empty list with the error, and the list stays as it was.
  [[nodiscard]] quonkit::Result<std::vector<Player>> GetInfo(const std::string& ip, int port);
  // GET http://ip:port/now_playing. Returns a copy of the now-playing record as it stands after
  // the read, also when the read failed (with the error beside it). `answeredBy`, when given,
  // receives the deviceID attribute of the answer's root element (empty when the answer has
  // none or did not arrive).
  [[nodiscard]] quonkit::Result<NowPlaying> GetNowPlaying(const std::string& ip,
                                                          const std::string& port,
                                                          std::string* answeredBy = nullptr);
  // GET http://ip:port/volume; like GetNowPlaying.
  [[nodiscard]] quonkit::Result<Volume> GetVolume(const std::string& ip, const std::string& port,
                                                  std::string* answeredBy = nullptr);

 private:
  Records records_;
  HttpOptions http_;
  api::NowPlaying nowPlaying_;
  std::vector<Player> info_;
  api::Volume volume_;
};

}  // namespace vexo::api
