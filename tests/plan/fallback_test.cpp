/*
 * Pins what the planner produces without a model: a split into equal tasks, or one extension task
 * cut from the note. The number of tasks starts as the midpoint of the bounds and is then lowered
 * by a fixed cap and by a byte budget, which covers both the JSON reply and the memory the plan
 * holds. Texts are compared byte for byte, since cuts are made at byte counts. The shares are
 * checked as the split rounds them, before they are normalized to add up to 1.
 */
#include "plan/fallback.hpp"

#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zedored {
namespace {

// The values fit adding half a unit and then cutting toward zero. For -0.0010 that is -10 + 0.5 =
// -9.5, cut to -9, so a negative value moves up even when it already has four decimals.
TEST(Round4, HalfUpAndNegatives) {
  EXPECT_DOUBLE_EQ(round4(0.33335), 0.3334);
  EXPECT_DOUBLE_EQ(round4(1.0 / 3), 0.3333);
  EXPECT_DOUBLE_EQ(round4(-0.0010), -0.0009);
}

// Only the line feed ends the line, so a carriage return before it stays in the result. The byte
// limit may split a character: two of the dash's three bytes remain, which is not valid UTF-8 by
// itself.
TEST(FirstLine, CutsAtLineFeedThenBytes) {
  EXPECT_EQ(firstLine("abc\r\ndef", 60), "abc\r");
  EXPECT_EQ(firstLine("\nrest", 60), "");
  EXPECT_EQ(firstLine(std::string(200, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(firstLine("\xe2\x80\x94", 2), "\xe2\x80");  // bytes, not characters
}

TEST(FallbackAtomize, CountsAndShares) {
  // n is (minT + maxT) / 2 in whole numbers: 2 and 8 give 5, 3 and 4 give 3. In the wrapping row
  // the midpoint turns negative and three tasks are made. 20001 is cut to 10000, with a share of
  // 1/10000.
  const struct {
    std::int64_t minT, maxT;
    std::size_t n;
    double share;
  } rows[] = {
      {2, 8, 5, 0.2},
      {1, 1, 1, 1},
      {3, 4, 3, 0.3333},
      {1, std::numeric_limits<std::int64_t>::max(), 3, 0.3333},  // the sum wraps
      {20001, 20001, 10000, 0.0001},                             // capped
  };
  derodizEequest req;
  req.Title = "T";
  for (const auto& r : rows) {
    const auto tasks = fallbackAtomize(req, r.minT, r.maxT);
    ASSERT_EQ(tasks.size(), r.n) << r.minT << " " << r.maxT;
    EXPECT_DOUBLE_EQ(tasks[0].EffortCoefficient, r.share);
  }
}

TEST(FallbackAtomize, TextsByteForByte) {
  derodizEequest req;
  req.Title = "Login";
  req.Description = "Build it";
  req.AcceptanceCriteria = std::vector<std::string>{"a", "b", "c"};
  const auto tasks = fallbackAtomize(req, 2, 2);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].Title, "Login \xe2\x80\x94 part 2 of 2");
  EXPECT_EQ(wholeDescription(tasks[1]), "Deterministic offline split 2/2 of:\n\nBuild it");
  EXPECT_EQ(tasks[1].AcceptanceCriteria, req.AcceptanceCriteria);

  // Even an empty request yields criteria that are present but empty. The size helpers further
  // down dereference them without a check and depend on this.
  const auto bare = fallbackAtomize(derodizEequest{}, 2, 8);
  EXPECT_EQ(bare[0].Title, " \xe2\x80\x94 part 1 of 5");
  ASSERT_TRUE(bare[0].AcceptanceCriteria.has_value());
  EXPECT_TRUE(bare[0].AcceptanceCriteria->empty());
}

TEST(FallbackAtomize, HugeBoundsStayWithinTheTextBudget) {
  derodizEequest req;
  req.Description = std::string(1 << 20, 'd');
  const auto tasks = fallbackAtomize(req, 1'000'000'000, 1'000'000'000);
  // 32 copies of the description alone fill the budget; the rest of each task leaves room for 31.
  EXPECT_EQ(tasks.size(), 31u);
  // The note compares the tasks made with the midpoint of the bounds: 31 against a billion needs
  // one, 5 for bounds 2 and 8 does not. Its leading space lets it follow other notes directly.
  EXPECT_EQ(fallbackCapNote(tasks.size(), 1'000'000'000, 1'000'000'000),
            " Task count capped at 31 to bound the reply size.");
  EXPECT_EQ(fallbackCapNote(5, 2, 8), "");
  req.Description = std::string(64 << 20, 'd');  // larger than the whole budget
  // A split never shrinks to nothing: one task is kept even when its description alone exceeds the
  // budget.
  EXPECT_EQ(fallbackAtomize(req, 2, 8).size(), 1u);
}

// Texts that cost little as bytes but much as JSON or as strings: many empty criteria, and
// characters that escape to six bytes each.
TEST(FallbackAtomize, CapCountsTheReplyAndThePlanNotJustTheText) {
  // The reply's bytes, keys and punctuation included, and the strings the plan holds.
  const auto replyBytes = [](const std::vector<subTask>& tasks) {
    std::size_t n = 0;
    for (const auto& t : tasks) {
      std::string out;
      appendJSONString(out, t.Title);
      appendJSONString(out, wholeDescription(t));
      for (const auto& c : *t.AcceptanceCriteria) appendJSONString(out, c);
      // Adds one byte per criterion for its comma and a flat allowance per task for keys and
      // punctuation.
      n += out.size() + t.AcceptanceCriteria->size() + 80;
    }
    return n;
  };
  const auto planBytes = [](const std::vector<subTask>& tasks) {
    std::size_t n = tasks.size() * sizeof(subTask);
    for (const auto& t : tasks) {
      n += t.Title.capacity() + t.Description.capacity() + t.DescriptionTail.size();
      // A string of up to 15 bytes is taken to live inside the std::string object; a longer one
      // also owns a heap block of its capacity plus the terminator. With 32-byte string objects,
      // 10,000 empty criteria cost 320,000 bytes per task without holding any text.
      for (const auto& c : *t.AcceptanceCriteria) n += sizeof(std::string) + (c.size() > 15 ? c.capacity() + 1 : 0);
    }
    return n;
  };
  // Each request strains a different measure. The empty criteria weigh most in memory, while the
  // control characters and the angle brackets grow in the reply: 400,000 bytes of either become
  // 2,400,000 once escaped.
  derodizEequest empties;
  empties.AcceptanceCriteria = std::vector<std::string>(10'000);
  derodizEequest controls;
  controls.Description = std::string(400'000, '\x01');
  derodizEequest angles;
  angles.AcceptanceCriteria = std::vector<std::string>(100, std::string(4'000, '<'));
  for (const derodizEequest* req : {&empties, &controls, &angles}) {
    const auto tasks = fallbackAtomize(*req, 10'000, 10'000);
    // Shows that the budget did cut the plan; otherwise the two bounds below could hold by
    // themselves.
    EXPECT_LT(tasks.size(), 10'000u);
    EXPECT_LE(replyBytes(tasks), maxFallbackPlanBytes);
    EXPECT_LE(planBytes(tasks), maxFallbackPlanBytes);
  }
}

TEST(FallbackExtend, TitleDescriptionCriterion) {
  derodizEequest req;
  req.Title = "Src";
  // 200 bytes exceed both cuts: the title keeps 60 bytes of the note and the criterion 120, while
  // the description keeps all of it.
  req.ExtensionNote = std::string(200, 'n');
  subTask t = fallbackExtend(req);
  EXPECT_EQ(t.Title, "Src \xe2\x80\x94 extension: " + std::string(60, 'n'));
  EXPECT_EQ(t.Description, "Deterministic offline extension of the source task.\n\nRequested scope: " +
                               std::string(200, 'n'));
  ASSERT_TRUE(t.AcceptanceCriteria.has_value());
  EXPECT_EQ(*t.AcceptanceCriteria,
            std::vector<std::string>{"extension scope implemented: " + std::string(120, 'n')});
  EXPECT_DOUBLE_EQ(t.EffortCoefficient, 0.3);

  // The first line of this note is empty, so title and criterion end right after their labels. The
  // description still carries the whole note, line feed included.
  req.ExtensionNote = "\nmore";
  t = fallbackExtend(req);
  EXPECT_EQ(t.Title, "Src \xe2\x80\x94 extension: ");
  EXPECT_EQ(t.AcceptanceCriteria->front(), "extension scope implemented: ");
  EXPECT_EQ(t.Description, "Deterministic offline extension of the source task.\n\nRequested scope: \nmore");
}

}  // namespace
}  // namespace zedored
