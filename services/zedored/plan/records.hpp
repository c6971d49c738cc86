#pragma once
// The ticket and task records and the shapes read from the model, each with its JSON field table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "json/writer.hpp"

namespace zedored {

// An absent list is written as null; an empty one as [].
using textList = std::optional<std::vector<std::string>>;

struct attachment {
  std::string Name;      // "name"
  std::string URL;       // "url"
  std::string MimeType;  // "mimeType"
};

template <>
struct jsonFields<attachment> {
  static constexpr std::tuple list{
      jsonField("name", &attachment::Name),
      jsonField("url", &attachment::URL),
      jsonField("mimeType", &attachment::MimeType),
  };
};

struct taskConstraints {
  std::int64_t MinTasks = 0;  // "minTasks"
  std::int64_t MaxTasks = 0;  // "maxTasks"
};

template <>
struct jsonFields<taskConstraints> {
  static constexpr std::tuple list{
      jsonField("minTasks", &taskConstraints::MinTasks),
      jsonField("maxTasks", &taskConstraints::MaxTasks),
  };
};

// The ticket both planning endpoints receive. A field added here is packed too: see
// plan/held_ticket.cpp, whose test lists every field.
struct derodizEequest {
  std::string TaskID;                                  // "taskId"
  std::string Title;                                   // "title"
  std::string Description;                             // "description"
  textList AcceptanceCriteria;                         // "acceptanceCriteria"
  std::optional<std::vector<attachment>> Attachments;  // "attachments"
  textList Links;                                      // "links"
  std::string SubdivisionNote;                         // "subdivisionNote"
  std::string ExtensionNote;                           // "extensionNote"
  std::optional<taskConstraints> Constraints;          // "constraints"
};

template <>
struct jsonFields<derodizEequest> {
  static constexpr std::tuple list{
      jsonField("taskId", &derodizEequest::TaskID),
      jsonField("title", &derodizEequest::Title),
      jsonField("description", &derodizEequest::Description),
      jsonField("acceptanceCriteria", &derodizEequest::AcceptanceCriteria),
      jsonField("attachments", &derodizEequest::Attachments),
      jsonField("links", &derodizEequest::Links),
      jsonField("subdivisionNote", &derodizEequest::SubdivisionNote),
      jsonField("extensionNote", &derodizEequest::ExtensionNote),
      jsonField("constraints", &derodizEequest::Constraints),
  };
};

struct subTask {
  std::string Title;             // "title"
  std::string Description;       // "description"
  textList AcceptanceCriteria;   // "acceptanceCriteria"
  double EffortCoefficient = 0;  // "effortCoefficient"
  // The rest of the description when the tasks of one plan share it, as the deterministic split
  // shares the ticket's: viewed, not copied, so the plan must not outlive the text it views. The
  // description is Description followed by it, which ends with a whole character. Empty for
  // tasks read from the model.
  std::string_view DescriptionTail;
};

// Description and DescriptionTail together.
std::string wholeDescription(const subTask& t);

template <>
struct jsonFields<subTask> {
  static constexpr std::tuple list{
      jsonField("title", &subTask::Title),
      jsonField("description", &subTask::Description),
      jsonField("acceptanceCriteria", &subTask::AcceptanceCriteria),
      jsonField("effortCoefficient", &subTask::EffortCoefficient),
  };
};

// The model's answer to a split; both validations of a retry read into the same one.
struct atomizeAnswer {
  std::optional<std::vector<subTask>> Tasks;  // "tasks"
  std::string Notes;                          // "notes"
};

template <>
struct jsonFields<atomizeAnswer> {
  static constexpr std::tuple list{
      jsonField("tasks", &atomizeAnswer::Tasks),
      jsonField("notes", &atomizeAnswer::Notes),
  };
};

// The model's answer to an extension.
struct extendAnswer {
  subTask Task;       // "task"
  std::string Notes;  // "notes"
};

template <>
struct jsonFields<extendAnswer> {
  static constexpr std::tuple list{
      jsonField("task", &extendAnswer::Task),
      jsonField("notes", &extendAnswer::Notes),
  };
};

enum class readFault;

// The JSON reads of the records (json/reader.hpp states the rules). readFirst reads the first
// value of a request body and ignores what follows it; readWhole wants nothing but white space
// around the value.
result<void> readFirst(std::string_view text, derodizEequest& out, readFault* fault = nullptr);
result<void> readWhole(std::string_view text, derodizEequest& out, readFault* fault = nullptr);
result<void> readWhole(std::string_view text, atomizeAnswer& out, readFault* fault = nullptr);
result<void> readWhole(std::string_view text, extendAnswer& out, readFault* fault = nullptr);

// Tasks as replies carry them; keys in the order of the record.
void appendJSON(std::string& out, const subTask& t);
void appendJSON(std::string& out, const std::vector<subTask>& tasks);
// pieces: where a long description repeated across the tasks is listed instead of copied.
void appendJSON(std::string& out, const std::vector<subTask>& tasks, bodyPieces* pieces);

}  // namespace zedored
