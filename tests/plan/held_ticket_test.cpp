/*
 * Checks that a ticket survives being packed and unpacked, both through the two free functions and
 * through a holder that rests and is read again. Each sample ticket takes both routes and is
 * compared field by field with the original. The samples cover unset fields, filled ones and lists
 * that are present but empty.
 */
#include "plan/held_ticket.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace zedored {
namespace {

// The tuple holds references into the attachment, so it must not outlive it. It serves only for
// comparison.
auto fieldsOf(const attachment& a) { return std::tie(a.Name, a.URL, a.MimeType); }

// Presence is compared before anything is dereferenced. A failed ASSERT leaves only this helper,
// so the caller goes on with its next step; name tells the rows apart.
void expectSame(const derodizEequest& got, const derodizEequest& want, const char* name) {
  EXPECT_EQ(std::tie(got.TaskID, got.Title, got.Description, got.AcceptanceCriteria, got.Links,
                     got.SubdivisionNote, got.ExtensionNote),
            std::tie(want.TaskID, want.Title, want.Description, want.AcceptanceCriteria,
                     want.Links, want.SubdivisionNote, want.ExtensionNote))
      << name;
  ASSERT_EQ(got.Attachments.has_value(), want.Attachments.has_value()) << name;
  if (want.Attachments) {
    ASSERT_EQ(got.Attachments->size(), want.Attachments->size()) << name;
    for (std::size_t i = 0; i < want.Attachments->size(); ++i) {
      EXPECT_EQ(fieldsOf((*got.Attachments)[i]), fieldsOf((*want.Attachments)[i])) << name;
    }
  }
  ASSERT_EQ(got.Constraints.has_value(), want.Constraints.has_value()) << name;
  if (want.Constraints) {
    EXPECT_EQ(got.Constraints->MinTasks, want.Constraints->MinTasks) << name;
    EXPECT_EQ(got.Constraints->MaxTasks, want.Constraints->MaxTasks) << name;
  }
}

// Absent lists stay absent and empty ones empty (the reply writes null and [] apart), texts keep
// every byte, and constraints keep their sign.
TEST(HeldTicket, PackedAndUnpackedTicketIsTheSame) {
  derodizEequest full;
  full.TaskID = "PAY-2187";
  full.Title = "Add idempotency keys";
  // The explicit length of 27 bytes keeps the zero byte and what follows it; without it the text
  // would end after "line ".
  full.Description = std::string("line one\nline \0two \xe2\x80\x94 \xf0\x9f\x98\x80", 27);
  full.AcceptanceCriteria = std::vector<std::string>{"first", "", std::string(300, 'x')};
  full.Attachments = std::vector<attachment>{{"a.png", "https://x/a.png", "image/png"}, {}};
  full.Links = std::vector<std::string>{"https://wiki/1"};
  full.SubdivisionNote = "apart";
  full.ExtensionNote = "more";
  full.Constraints = taskConstraints{-1, 7};
  derodizEequest emptyLists;
  emptyLists.AcceptanceCriteria.emplace();
  emptyLists.Attachments.emplace();
  emptyLists.Links.emplace();
  emptyLists.Constraints = taskConstraints{};
  const std::pair<const char*, derodizEequest> rows[] = {
      {"nothing set", derodizEequest{}}, {"every field", full}, {"empty lists", emptyLists}};
  for (const auto& [name, ticket] : rows) {
    expectSame(unpackTicket(packTicket(ticket)), ticket, name);
    heldTicket held(ticket);
    held.rest();
    expectSame(held.get(), ticket, name);
    // Resting twice in a row and reading twice in a row must change nothing, so callers need not
    // track which state the ticket is in.
    held.rest();
    held.rest();
    expectSame(held.get(), ticket, name);
    expectSame(held.get(), ticket, name);
  }
}

}  // namespace
}  // namespace zedored
