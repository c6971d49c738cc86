// The task and reply writers over the JSON writer: the bytes a client reads.
#include "main/replies.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "http/reply.hpp"
#include "json/writer.hpp"
#include "plan/records.hpp"

namespace zedored {
namespace {

TEST(JSONWriter, TaskAndReplies) {
  subTask t{"T&", "d", std::nullopt, 0.5, {}};
  std::string out;
  appendJSON(out, t);
  EXPECT_EQ(out,
            "{\"title\":\"T\\u0026\",\"description\":\"d\",\"acceptanceCriteria\":null,"
            "\"effortCoefficient\":0.5}");
  reply w;
  const std::vector<subTask> tasks{{"a", "b", std::vector<std::string>{}, 1, {}}};
  writeJSON(w, 200, atomizeReply{"m", "n", tasks});
  EXPECT_EQ(w.body,
            "{\"model\":\"m\",\"notes\":\"n\",\"tasks\":[{\"title\":\"a\",\"description\":\"b\","
            "\"acceptanceCriteria\":[],\"effortCoefficient\":1}]}\n");
  EXPECT_EQ(w.contentType, "application/json");
  writeErr(w, 401, "unauthorized", "missing or invalid bearer token");
  EXPECT_EQ(w.status, 401u);
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"missing or invalid bearer "
            "token\"}}\n");
}

// Multi-byte characters, a cut sequence and markup right around the 256-byte head, and past the
// 64 KiB chunks the shared block is written in.
std::string awkwardText() {
  std::string d(240, 'x');
  for (int i = 0; i < 12; ++i) d += "\xe2\x80\x94<\xc3";
  for (int i = 0; i < 5000; ++i) d += "ab\xe2\x80\xa8\xf0\x9f\x98\x80&\"\n\x01\xe2\x80";
  return d + std::string(70000, 'y') + "\xe2\x80\xa8&\"";
}

std::string plainList(const std::vector<subTask>& tasks) {
  std::string want = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) want += ",";
    subTask whole = tasks[i];
    whole.Description = wholeDescription(tasks[i]);
    whole.DescriptionTail = {};
    appendJSON(want, whole);
  }
  return want + "]";
}

TEST(JSONWriter, RepeatedLongDescriptionsWriteLikeSingleTasks) {
  const std::string d = awkwardText();
  const std::string other = "z" + d;
  // Whole descriptions (as the model writes them) and heads viewing a shared tail (as the
  // deterministic split does), repeated, alternating and short.
  std::vector<subTask> whole;
  for (const char* prefix : {"a", "b", "cc", "d"}) {
    whole.push_back(subTask{"t", prefix + d, std::vector<std::string>{"c"}, 0.25, {}});
  }
  whole.push_back(subTask{"t", other, std::nullopt, 1, {}});
  whole.push_back(subTask{"t", "e" + d, std::nullopt, 1, {}});
  std::vector<subTask> shared;
  for (const char* head : {"1/4 of:\n\n", "2/4 of:\n\n", "", "4/4 <of>:\n\n"}) {
    shared.push_back(subTask{"t", head, std::vector<std::string>{}, 0.25, d});
  }
  shared.push_back(subTask{"t", "h", std::nullopt, 0.5, "short tail"});
  shared.push_back(subTask{"t", "h", std::nullopt, 0.5, other});
  for (const auto* tasks : {&whole, &shared}) {
    const std::string want = plainList(*tasks);
    std::string got;
    appendJSON(got, *tasks);
    EXPECT_EQ(got, want);

    // Listed as ranges, a repeat held only once, the bytes in order are the same: from the
    // shared block when the text reaches the block's minimum, else from the body itself, and
    // from the body too when no block could be made.
    const auto sentOf = [](const std::string& held, const bodyPieces& pieces) {
      std::string sent;
      for (const auto& r : pieces.ranges) {
        if (r.inBlock) {
          std::string part(r.length, '\0');
          EXPECT_EQ(::pread(pieces.block->fd(), part.data(), r.length, static_cast<off_t>(r.offset)),
                    static_cast<ssize_t>(r.length));
          sent += part;
        } else {
          sent.append(held, r.offset, r.length);
        }
      }
      return sent;
    };
    struct way {
      const char* name;
      std::size_t blockMinimum;
      bool noBlock;
      bool inBlock;
    };
    for (const way& c : {way{"block", longTextMinimum, false, true},
                         way{"below the block's minimum", d.size() + 2, false, false},
                         way{"no block", longTextMinimum, true, false}}) {
      SCOPED_TRACE(c.name);
      std::string held;
      bodyPieces pieces;
      pieces.blockMinimum = c.blockMinimum;
      pieces.noBlock = c.noBlock;
      appendJSON(held, *tasks, &pieces);
      finishPieces(pieces, held);
      ASSERT_FALSE(pieces.ranges.empty());
      EXPECT_EQ(sentOf(held, pieces), want);
      ASSERT_EQ(pieces.block != nullptr, c.inBlock);
      const std::size_t kept = held.size() + (c.inBlock ? pieces.block->size() : 0);
      EXPECT_LT(kept + d.size(), want.size());  // a repeat is not held again
      if (c.inBlock) {
        EXPECT_TRUE(pieces.block->sealed());
        EXPECT_LT(held.size(), 4096u);
      }
      for (const auto& r : pieces.ranges) EXPECT_TRUE(!r.inBlock || c.inBlock);
    }
    // The reply as the service writes it.
    reply w;
    writeJSON(w, 200, atomizeReply{"m", "n", *tasks});
    EXPECT_EQ(wholeBody(w), "{\"model\":\"m\",\"notes\":\"n\",\"tasks\":" + want + "}\n");
    EXPECT_EQ(w.wireSize(), wholeBody(w).size());
    EXPECT_FALSE(w.pieces.empty());
  }
}

}  // namespace
}  // namespace zedored
