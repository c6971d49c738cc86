// Admission of one origin's calls without sockets: each row is a run of events and the
// admissions they lead to.
#include "llm/admission.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zedored {
namespace {

// One event per word:
//   qN     call N queues (ranked by N)      xN      call N leaves
//   uN:P   call N runs on a new connection with local port P
//   rN:P   call N runs on the known connection P
//   sP     connection P was read after its set-up (its SETTINGS)
//   cP     connection P closed               h       the origin answered over HTTP/1.x
//   fN     probe N failed: the calls it fails are logged as "failed N M ..."
//   nN,M   curl placed calls N, M, ... on no connection
//   p      pump: logged as "admit N M ... probe N" (probe only when one was named)
std::string run(std::size_t perConnection, const std::string& events) {
  originAdmission a(perConnection);
  std::ostringstream log;
  std::istringstream in(events);
  for (std::string w; in >> w;) {
    const char op = w[0];
    const std::string arg = w.substr(1);
    const auto colon = arg.find(':');
    const auto n = static_cast<originAdmission::callId>(std::stoul(arg.empty() ? "0" : arg));
    const int port = colon == std::string::npos ? 0 : std::stoi(arg.substr(colon + 1));
    switch (op) {
      case 'q': a.enqueue(n, static_cast<std::int64_t>(n)); break;
      case 'x': a.leave(n); break;
      case 'u': a.connected(n, port, true); break;
      case 'r': a.connected(n, port, false); break;
      case 's': a.settled(static_cast<int>(n)); break;
      case 'c': a.closed(static_cast<int>(n)); break;
      case 'h': a.answeredSerially(); break;
      case 'n': {
        std::vector<originAdmission::callId> calls;
        std::istringstream list(arg);
        for (std::string id; std::getline(list, id, ',');) calls.push_back(std::stoul(id));
        a.unplaced(calls);
        break;
      }
      case 'f': {
        log << "failed";
        for (auto c : a.probeFailed(n)) log << " " << c;
        log << "; ";
        break;
      }
      case 'p': {
        const auto s = a.pump();
        log << "admit";
        for (auto c : s.admit) log << " " << c;
        if (!s.probes.empty()) log << " probe";
        for (auto c : s.probes) log << " " << c;
        log << "; ";
        break;
      }
      default: ADD_FAILURE() << "unknown event " << w;
    }
  }
  return log.str();
}

struct row {
  const char* name;
  std::size_t perConnection;
  const char* events;
  const char* log;
};

TEST(OriginAdmission, QueuesProbesAndShares) {
  const row rows[] = {
      {"a cold burst sends one probe", 100, "q1 q2 q3 p", "admit 1 probe 1; "},
      {"the rest wait for its connection", 100, "q1 q2 p q3 p", "admit 1 probe 1; admit; "},
      {"and for its SETTINGS", 100, "q1 q2 q3 p u1:7 p", "admit 1 probe 1; admit; "},
      {"then they share it", 100, "q1 q2 q3 p u1:7 s7 p", "admit 1 probe 1; admit 2 3; "},
      {"a full connection gets a probe for the next one", 2, "q1 q2 q3 q4 p u1:7 s7 p",
       "admit 1 probe 1; admit 2 3 probe 3; "},
      {"the next connection adds its streams once settled", 2,
       "q1 q2 q3 q4 q5 p u1:7 s7 p u3:8 p s8 p",
       "admit 1 probe 1; admit 2 3 probe 3; admit; admit 4 5 probe 5; "},
      {"a call that leaves frees its stream", 1, "q1 q2 q3 p u1:7 s7 p u2:8 s8 x1 p",
       "admit 1 probe 1; admit 2 probe 2; admit 3; "},
      {"a reused connection adds nothing", 1, "q1 q2 p u1:7 s7 r2:7 p",
       "admit 1 probe 1; admit 2 probe 2; "},
      {"a queued call that leaves is never admitted", 100, "q1 q2 q3 p x2 u1:7 s7 p",
       "admit 1 probe 1; admit 3; "},
      {"a probe that leaves hands its seat on", 100, "q1 q2 q3 p x1 p",
       "admit 1 probe 1; admit 2 probe 2; "},
      {"a closed connection takes its streams", 100, "q1 q2 p u1:7 s7 c7 x1 p",
       "admit 1 probe 1; admit 2 probe 2; "},
      {"a failed probe fails the queue", 100, "q1 q2 q3 p x1 f1 p",
       "admit 1 probe 1; failed 2 3; admit; "},
      {"a failed probe beside a live connection fails nobody", 1, "q1 q2 q3 p u1:7 s7 p x2 f2 p",
       "admit 1 probe 1; admit 2 probe 2; failed; admit 3 probe 3; "},
      {"HTTP/1.x lets every call in", 100, "q1 q2 q3 p h p", "admit 1 probe 1; admit 2 3; "},
      // Over HTTP/1.x each call opens a connection of its own: a few are opened at a time.
      {"HTTP/1.x opens a few connections at a time", 100, "q1 q2 q3 q4 q5 q6 q7 p h p",
       "admit 1 probe 1; admit 2 3 4; "},
      {"and lets calls in as connections come up or callers leave", 100,
       "q1 q2 q3 q4 q5 q6 q7 q8 p h p u1:7 r2:8 p x3 p u4:9 u5:10 u6:11 p",
       "admit 1 probe 1; admit 2 3 4; admit 5 6; admit 7; admit 8; "},
      {"earlier deadlines go first", 100, "q3 q1 q2 p u3:7 s7 p", "admit 1 probe 1; admit 2 3; "},
      // The server's limit, learned from the calls curl would not place.
      {"calls curl did not place queue again", 100, "q1 q2 q3 q4 p u1:7 s7 p r2:7 n3,4 p",
       "admit 1 probe 1; admit 2 3 4; admit 3 probe 3; "},
      {"the limit sizes the connection", 100,
       "q1 q2 q3 q4 p u1:7 s7 p r2:7 n3,4 p u3:8 s8 p x1 p",
       "admit 1 probe 1; admit 2 3 4; admit 3 probe 3; admit 4; admit; "},
      {"a limit of 1 opens a connection per call", 100, "q1 q2 q3 p u1:7 s7 p n2,3 p u2:8 s8 p",
       "admit 1 probe 1; admit 2 3; admit 2 probe 2; admit 3 probe 3; "},
      {"a new connection starts from the limit the others showed", 100,
       "q1 q2 q3 q4 q5 p u1:7 s7 p n2,3,4,5 p u2:8 s8 p",
       "admit 1 probe 1; admit 2 3 4 5; admit 2 probe 2; admit 3 probe 3; "},
      {"but not while one showed none", 3,
       "q1 q2 q3 q4 q5 q6 q7 p u1:7 s7 p r2:7 r3:7 p u4:8 s8 p n5,6 p u7:9 s9 p",
       "admit 1 probe 1; admit 2 3 4 probe 4; admit; admit 5 6 7 probe 7; admit; admit 5 6; "},
      {"what a connection carried, the next takes before its SETTINGS", 2,
       "q1 q2 q3 q4 q5 q6 p u1:7 s7 p r2:7 u3:8 p",
       "admit 1 probe 1; admit 2 3 probe 3; admit 4; "},
      {"a new connection curl finds full needs no SETTINGS for the next probe", 2,
       "q1 q2 q3 q4 q5 q6 p u1:7 s7 p r2:7 u3:8 p r4:8 p",
       "admit 1 probe 1; admit 2 3 probe 3; admit 4; admit 5 probe 5; "},
      {"a placed call is not taken back", 100, "q1 q2 p u1:7 s7 p r2:7 n2 p",
       "admit 1 probe 1; admit 2; admit; "},
      // Once the server showed it multiplexes, a queue longer than the connections being opened
      // carry gets probes of its own, each opening a connection at once.
      {"a long queue opens connections side by side", 4,
       "q1 q2 q3 q4 q5 q6 q7 q8 q9 q10 q11 q12 p u1:7 s7 p",
       "admit 1 probe 1; admit 2 3 4 5 6 probe 5 6; "},
      {"and each takes its share once settled", 4,
       "q1 q2 q3 q4 q5 q6 q7 q8 q9 q10 q11 q12 p u1:7 s7 p u5:8 u6:9 s8 s9 p",
       "admit 1 probe 1; admit 2 3 4 5 6 probe 5 6; admit 7 8 9 10 11 12; "},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(run(r.perConnection, r.events), r.log) << r.name << ": " << r.events;
  }
}

}  // namespace
}  // namespace zedored
