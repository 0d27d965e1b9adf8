// The A2A (Agent2Agent, protocol 0.3) records a task's life is told in: parts, messages,
// statuses, artifacts and tasks, with their JSON form on the wire. Writing keeps each
// record's field order; decoding takes values read by base::json::Parse and names the
// offending field in its errors.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/json.h"

namespace a2a {

enum class TaskState { Submitted, Working, InputRequired, Completed, Canceled, Failed, Rejected, AuthRequired, Unknown };

// The wire name: "submitted", "working", "input-required", ...
std::string_view StateName(TaskState s);
std::optional<TaskState> ParseState(std::string_view name);
// Completed, canceled, failed and rejected tasks take no more messages or events.
bool IsTerminal(TaskState s);

enum class Role { User, Agent };

enum class PartKind { Text, File, Data };

struct Part {
  PartKind kind = PartKind::Text;
  std::string text;          // text parts
  nlohmann::json content;    // file parts: the "file" object; data parts: the "data" object
  nlohmann::json metadata;   // an object, or null when absent
};

// A text part.
Part TextPart(std::string text);

struct Message {
  Role role = Role::User;
  std::vector<Part> parts;
  std::string message_id;
  std::string task_id;     // empty: none
  std::string context_id;  // empty: none
  nlohmann::json metadata;  // an object, or null when absent
};

// A message from the agent with one text part and a fresh message id.
Message AgentTextMessage(std::string text);

struct TaskStatus {
  TaskState state = TaskState::Submitted;
  std::optional<Message> message;
  std::optional<base::Instant> timestamp;
};

struct Artifact {
  std::string artifact_id;
  std::string name;  // empty: none
  std::vector<Part> parts;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Artifact> artifacts;
  std::vector<Message> history;
};

// A fresh random identifier: a UUID (version 4) in its lower-case text form.
std::string NewID();

// JSON output. Optional fields are left out when empty; "kind" is written last.
void WritePart(base::json::Writer& w, const Part& p);
void WriteMessage(base::json::Writer& w, const Message& m);
void WriteTaskStatus(base::json::Writer& w, const TaskStatus& s);
void WriteArtifact(base::json::Writer& w, const Artifact& a);
void WriteTask(base::json::Writer& w, const Task& t);
std::string MarshalMessage(const Message& m);
std::string MarshalTask(const Task& t);

// JSON input, from values read by base::json::Parse. `where` names the value in error texts
// ("message" gives "message.parts[0].text must be a string"). A member holding null counts
// as absent; members the records do not keep are ignored.
base::Result<Part> DecodePart(const nlohmann::json& v, std::string_view where);
base::Result<Message> DecodeMessage(const nlohmann::json& v, std::string_view where);
base::Result<TaskStatus> DecodeTaskStatus(const nlohmann::json& v, std::string_view where);
base::Result<Artifact> DecodeArtifact(const nlohmann::json& v, std::string_view where);
base::Result<Task> DecodeTask(const nlohmann::json& v, std::string_view where);

}  // namespace a2a
