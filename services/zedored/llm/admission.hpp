#pragma once
// Admission of one HTTPS origin's calls to curl on one loop, as a pure state machine: the loop
// tells it what happened (a call arrived or left, a connection came up, was read from, closed)
// and asks it which queued calls go into curl now and which of them opens a connection. No
// sockets, no curl and no clock of its own, so its rules are tested as tables of events.
//
// Why it exists: curl opens a connection per call until it knows the server multiplexes, and
// loads the CA store and runs a full handshake for each, so a burst of calls on a cold loop
// would open hundreds. Instead one call (the probe) opens the connection while the rest queue
// here; once it is up they go in and share it as HTTP/2 streams, and if it fails they all get
// its error without paying for a handshake each. Another connection is opened (again by one
// probe) only when the open ones are full; once the server has shown it multiplexes, a queue
// longer than the connections being opened will carry gets several probes at once (see pump).
// An origin that answers over HTTP/1.x needs a connection per call; admission then only bounds
// how many are being opened at once (kSerialOpening), and calls go in as those come up.
//
// A connection takes no call beyond the one that opened it until the server's SETTINGS were
// read (curl assumes 100 streams until then, and a server that allows fewer refuses the rest),
// unless the server carried more at once on another connection.
// After that curl itself keeps to the server's limit; admission learns that limit from the
// calls curl could not place on a connection with room by its own count, takes them back,
// and sizes the connection (and new ones, while every connection showed a limit) by it from
// then on. LLM_STREAMS_PER_CONNECTION stays the upper bound.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zedored {

class originAdmission {
 public:
  using callId = std::uint64_t;

  explicit originAdmission(std::size_t streamsPerConnection);

  // A call waits for admission. Calls are admitted in the order of their rank (earlier first,
  // then in arrival order): the loop ranks them by deadline.
  void enqueue(callId c, std::int64_t rank);
  // The call is gone from wherever it was: the queue, curl, or the probe's seat.
  void leave(callId c);
  // curl put the call on the connection with this local port; isNew when that connection just
  // finished its set-up (it then counts as one of the origin's connections).
  void connected(callId c, int localPort, bool isNew);
  // curl read what the server sent after the set-up of that connection, its SETTINGS among it.
  void settled(int localPort);
  void closed(int localPort);
  // The origin answered over HTTP/1.x: a connection per call, nothing to ration.
  void answeredSerially();
  // curl had these admitted calls in hand and put them on no connection: every connection it
  // may use is full by the server's count. They queue again, ahead of later ones.
  void unplaced(const std::vector<callId>& calls);
  // The probe ended without a connection. When no connection of the origin is up the calls
  // queued behind it would meet the same failure: they are returned (and leave the queue) to
  // end with the probe's error.
  std::vector<callId> probeFailed(callId probe);

  struct step {
    std::vector<callId> admit;    // hand these to curl now, in this order
    std::vector<callId> probes;  // those of them curl will open a connection for, each its own
  };
  // The admissions the state allows now. The admitted calls count as in curl from here on.
  step pump();

  bool hasQueue() const { return !queue_.empty(); }
  bool isProbe(callId c) const;
  std::size_t probing() const { return probes_.size(); }
  bool serial() const { return serial_; }
  std::size_t connections() const { return ready_.size(); }
  bool knows(int localPort) const;

 private:
  struct connection {
    int localPort;
    bool settled = false;
    std::size_t streams = 0;  // admitted calls curl put on it
    std::size_t limit = 0;    // what the server takes, once learned; 0 unknown
  };
  struct admitted {
    int localPort = 0;  // 0 until curl puts it on a connection
    std::int64_t rank = 0;
  };
  std::size_t shownLimit() const;
  std::size_t room(const connection& k, std::size_t shown) const;
  std::size_t capacity() const;
  bool unsettled() const;
  bool mayProbe() const;
  void dropProbe(callId c);
  connection* find(int localPort);

  std::size_t perConnection_;
  std::map<std::pair<std::int64_t, std::uint64_t>, callId> queue_;  // (rank, arrival) -> call
  std::unordered_map<callId, std::pair<std::int64_t, std::uint64_t>> queuedAt_;
  std::uint64_t arrivals_ = 0;
  std::unordered_map<callId, admitted> inCurl_;
  std::vector<callId> probes_;  // opening a connection each, in the order they were admitted
  std::vector<connection> ready_;
  bool serial_ = false;
  // The most streams a settled connection of this origin carried at once: what the server
  // has shown it takes.
  std::size_t proven_ = 0;
  static constexpr std::size_t kStreamsBeforeSettings = 100;  // what curl assumes until then
  // Connections opened at once for a long queue, at most, and the streams a new connection must
  // carry for it: with few streams per connection a probe at a time holds few calls back.
  static constexpr std::size_t kParallelProbes = 8;
  static constexpr std::size_t kParallelProbesFrom = 4;
  // Over HTTP/1.x, connections being opened at once, at most. Each costs a TLS handshake of the
  // loop's CPU, and hundreds in progress together keep the loop from its timers and its clients
  // well past the calls' deadlines: a cold burst opens them a few at a time instead, so the first
  // ones are up early, and the calls queued behind reach their deadlines on time.
  static constexpr std::size_t kSerialOpening = 4;
  // Admitted calls curl has not yet put on a connection: over HTTP/1.x, those opening one.
  std::size_t unplaced_ = 0;
};

}  // namespace zedored
