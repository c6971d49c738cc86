#pragma once
// The ticket and task records, plus the shapes read from the model and the provider.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zedored {

// An absent list is written as null; an empty one as [].
using textList = std::optional<std::vector<std::string>>;

struct attachment {
  std::string Name;      // "name"
  std::string URL;       // "url"
  std::string MimeType;  // "mimeType"
};

struct taskConstraints {
  std::int64_t MinTasks = 0;  // "minTasks"
  std::int64_t MaxTasks = 0;  // "maxTasks"
};

// The ticket both planning endpoints receive.
struct derodizEequest {
  std::string TaskID;                                   // "taskId"
  std::string Title;                                    // "title"
  std::string Description;                              // "description"
  textList AcceptanceCriteria;                          // "acceptanceCriteria"
  std::optional<std::vector<attachment>> Attachments;  // "attachments"
  textList Links;                                       // "links"
  std::string SubdivisionNote;                          // "subdivisionNote"
  std::string ExtensionNote;                            // "extensionNote"
  std::optional<taskConstraints> Constraints;           // "constraints"
};

struct subTask {
  std::string Title;            // "title"
  std::string Description;      // "description"
  textList AcceptanceCriteria;  // "acceptanceCriteria"
  double EffortCoefficient = 0;  // "effortCoefficient"
};

// The model's answer to a split; both validations of a retry read into the same one.
struct atomizeAnswer {
  std::optional<std::vector<subTask>> Tasks;  // "tasks"
  std::string Notes;                          // "notes"
};

// The model's answer to an extension.
struct extendAnswer {
  subTask Task;       // "task"
  std::string Notes;  // "notes"
};

// OpenAI-compatible chat-completions reply: choices[].message.content.
struct chatMessage {
  std::string Content;  // "content"
};
struct chatChoice {
  chatMessage Message;  // "message"
};
struct chatCompletionReply {
  std::optional<std::vector<chatChoice>> Choices;  // "choices"
};

// Native messages reply: content[] blocks with "type" and "text".
struct contentBlock {
  std::string Type;  // "type"
  std::string Text;  // "text"
};
struct messagesReply {
  std::optional<std::vector<contentBlock>> Content;  // "content"
};

}  // namespace zedored
