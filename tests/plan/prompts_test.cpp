/*
 * Pins the exact text of the planning prompts, so a changed space, newline or heading fails here.
 * The tests fill one request struct field by field and compare whole rendered strings, moving from
 * the bare ticket to the ticket with a note appended and then to the fixed system prompts.
 */
#include "plan/prompts.hpp"

#include <gtest/gtest.h>

namespace zedored {
namespace {

TEST(Prompts, TicketRendering) {
  derodizEequest req;
  req.TaskID = "T-1";
  req.Title = "Title";
  req.Description = "Desc";
  req.AcceptanceCriteria = std::vector<std::string>{"one", "two"};
  req.Links = std::vector<std::string>{"http://a", "http://b"};
  req.Attachments = std::vector<attachment>{{"shot.png", "http://u", "image/png"}};
  EXPECT_EQ(ticketPrompt(req),
            "TICKET: Title\n\nDESCRIPTION:\nDesc\n\nACCEPTANCE CRITERIA:\n- one\n- two\n"
            "\nLINKS: http://a, http://b\nATTACHMENT: shot.png (image/png) http://u\n");
  // An empty request keeps the TICKET and DESCRIPTION headings with nothing after them, while the
  // criteria, links and attachment sections vanish along with their headings.
  EXPECT_EQ(ticketPrompt(derodizEequest{}), "TICKET: \n\nDESCRIPTION:\n\n");
}

TEST(Prompts, AtomizeUserPromptNote) {
  derodizEequest req;
  EXPECT_EQ(atomizeUserPrompt(req), "TICKET: \n\nDESCRIPTION:\n\n");
  // A single space still counts as a note: it is neither trimmed nor taken for empty, so the
  // expected text ends in two spaces.
  req.SubdivisionNote = " ";
  EXPECT_EQ(atomizeUserPrompt(req), "TICKET: \n\nDESCRIPTION:\n\n\nCONSULTANT NOTE:  ");
  // SubdivisionNote is still set here, and the extend prompt must leave it out.
  req.ExtensionNote = "more";
  EXPECT_EQ(extendUserPrompt(req),
            "TICKET: \n\nDESCRIPTION:\n\n\nEXTENSION NOTE (required scope): more");
}

TEST(Prompts, SystemPrompts) {
  const std::string p = atomizeSystemPrompt(3, 6);
  EXPECT_EQ(p,
            "You are an expert software project planner. You split one ticket into small, "
            "well-scoped, independently deliverable developer tasks.\n"
            "Respond with ONLY a JSON object, no prose and no markdown fences, exactly matching:\n"
            "{\"tasks\":[{\"title\":\"...\",\"description\":\"...\",\"acceptanceCriteria\":[\"..."
            "\"],\"effortCoefficient\":0.25}],\"notes\":\"short advice for the consultant\"}\n"
            "Rules: between 3 and 6 tasks; every effortCoefficient is a number in (0,1]; all "
            "effortCoefficients MUST sum to exactly 1.0; titles are concise; descriptions are "
            "self-contained instructions; each task has 1-4 testable acceptance criteria.");
  EXPECT_EQ(extendSystemPrompt.substr(extendSystemPrompt.rfind('\n') + 1),
            "Rules: effortCoefficient is the effort RELATIVE to the source task, a number in (0,2].");
  // Three newlines mean four lines, the last being the rules line checked above.
  EXPECT_EQ(std::count(extendSystemPrompt.begin(), extendSystemPrompt.end(), '\n'), 3);
}

}  // namespace
}  // namespace zedored
