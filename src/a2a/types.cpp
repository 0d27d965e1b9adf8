#include "a2a/types.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <utility>

#include "base/format.h"

namespace a2a {
namespace {

constexpr std::array<std::pair<TaskState, std::string_view>, 9> kStates = {{
    {TaskState::Submitted, "submitted"},
    {TaskState::Working, "working"},
    {TaskState::InputRequired, "input-required"},
    {TaskState::Completed, "completed"},
    {TaskState::Canceled, "canceled"},
    {TaskState::Failed, "failed"},
    {TaskState::Rejected, "rejected"},
    {TaskState::AuthRequired, "auth-required"},
    {TaskState::Unknown, "unknown"},
}};

std::string_view RoleName(Role r) { return r == Role::User ? "user" : "agent"; }

using Json = nlohmann::json;

// The member, or nullptr when it is missing or null.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string field(std::string_view where, std::string_view key) {
  return std::string(where) + "." + std::string(key);
}

base::Error notObject(std::string_view where) { return base::Errorf("%s must be an object", where); }

// A string member: absent leaves out unchanged; required makes absence an error.
base::Error readString(const Json& obj, std::string_view where, std::string_view key, std::string& out,
                       bool required) {
  const Json* v = member(obj, key);
  if (v == nullptr) return required ? base::Errorf("%s is required", field(where, key)) : base::Error{};
  if (!v->is_string()) return base::Errorf("%s must be a string", field(where, key));
  out = v->get_ref<const std::string&>();
  if (required && out.empty()) return base::Errorf("%s is required", field(where, key));
  return {};
}

base::Error readMetadata(const Json& obj, std::string_view where, Json& out) {
  const Json* v = member(obj, "metadata");
  if (v == nullptr) return {};
  if (!v->is_object()) return base::Errorf("%s must be an object", field(where, "metadata"));
  out = *v;
  return {};
}

base::Error readKind(const Json& obj, std::string_view where, std::string_view want) {
  std::string kind;
  if (base::Error err = readString(obj, where, "kind", kind, true)) return err;
  if (kind != want) return base::Errorf("%s must be %q", field(where, "kind"), want);
  return {};
}

base::Result<std::vector<Part>> readParts(const Json& obj, std::string_view where) {
  const Json* v = member(obj, "parts");
  if (v == nullptr) return base::Fail(base::Errorf("%s is required", field(where, "parts")));
  if (!v->is_array()) return base::Fail(base::Errorf("%s must be an array", field(where, "parts")));
  std::vector<Part> parts;
  parts.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto p = DecodePart((*v)[i], base::Sprintf("%s.parts[%d]", where, i));
    if (!p) return base::Fail(p.error());
    parts.push_back(std::move(*p));
  }
  return parts;
}

void writeMetadata(base::json::Writer& w, const Json& metadata) {
  if (metadata.is_object()) w.Key("metadata").Value(metadata);
}

void writeParts(base::json::Writer& w, const std::vector<Part>& parts) {
  w.Key("parts").BeginArray();
  for (const Part& p : parts) WritePart(w, p);
  w.EndArray();
}

}  // namespace

std::string_view StateName(TaskState s) {
  for (const auto& [state, name] : kStates)
    if (state == s) return name;
  return "unknown";
}

std::optional<TaskState> ParseState(std::string_view name) {
  for (const auto& [state, n] : kStates)
    if (n == name) return state;
  return std::nullopt;
}

bool IsTerminal(TaskState s) {
  return s == TaskState::Completed || s == TaskState::Canceled || s == TaskState::Failed ||
         s == TaskState::Rejected;
}

Part TextPart(std::string text) {
  Part p;
  p.text = std::move(text);
  return p;
}

Message AgentTextMessage(std::string text) {
  Message m;
  m.role = Role::Agent;
  m.parts.push_back(TextPart(std::move(text)));
  m.message_id = NewID();
  return m;
}

std::string NewID() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, 16> b;
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

void WritePart(base::json::Writer& w, const Part& p) {
  w.BeginObject();
  switch (p.kind) {
    case PartKind::Text:
      w.Key("kind").String("text").Key("text").String(p.text);
      break;
    case PartKind::File:
      w.Key("kind").String("file").Key("file").Value(p.content);
      break;
    case PartKind::Data:
      w.Key("kind").String("data").Key("data").Value(p.content);
      break;
  }
  writeMetadata(w, p.metadata);
  w.EndObject();
}

void WriteMessage(base::json::Writer& w, const Message& m) {
  w.BeginObject().Key("role").String(RoleName(m.role));
  writeParts(w, m.parts);
  w.Key("messageId").String(m.message_id);
  if (!m.task_id.empty()) w.Key("taskId").String(m.task_id);
  if (!m.context_id.empty()) w.Key("contextId").String(m.context_id);
  writeMetadata(w, m.metadata);
  w.Key("kind").String("message").EndObject();
}

void WriteTaskStatus(base::json::Writer& w, const TaskStatus& s) {
  w.BeginObject().Key("state").String(StateName(s.state));
  if (s.message) {
    w.Key("message");
    WriteMessage(w, *s.message);
  }
  if (s.timestamp) w.Key("timestamp").String(s.timestamp->UTC().Format());
  w.EndObject();
}

void WriteArtifact(base::json::Writer& w, const Artifact& a) {
  w.BeginObject().Key("artifactId").String(a.artifact_id);
  if (!a.name.empty()) w.Key("name").String(a.name);
  writeParts(w, a.parts);
  w.EndObject();
}

void WriteTask(base::json::Writer& w, const Task& t) {
  w.BeginObject().Key("id").String(t.id).Key("contextId").String(t.context_id).Key("status");
  WriteTaskStatus(w, t.status);
  if (!t.artifacts.empty()) {
    w.Key("artifacts").BeginArray();
    for (const Artifact& a : t.artifacts) WriteArtifact(w, a);
    w.EndArray();
  }
  if (!t.history.empty()) {
    w.Key("history").BeginArray();
    for (const Message& m : t.history) WriteMessage(w, m);
    w.EndArray();
  }
  w.Key("kind").String("task").EndObject();
}

std::string MarshalMessage(const Message& m) {
  base::json::Writer w;
  WriteMessage(w, m);
  return w.Take();
}

std::string MarshalTask(const Task& t) {
  base::json::Writer w;
  WriteTask(w, t);
  return w.Take();
}

base::Result<Part> DecodePart(const Json& v, std::string_view where) {
  if (!v.is_object()) return base::Fail(notObject(where));
  std::string kind;
  if (base::Error err = readString(v, where, "kind", kind, true)) return base::Fail(err);
  Part p;
  if (kind == "text") {
    p.kind = PartKind::Text;
    if (base::Error err = readString(v, where, "text", p.text, false)) return base::Fail(err);
    if (member(v, "text") == nullptr) return base::Fail(base::Errorf("%s is required", field(where, "text")));
  } else if (kind == "file") {
    p.kind = PartKind::File;
    const Json* file = member(v, "file");
    if (file == nullptr) return base::Fail(base::Errorf("%s is required", field(where, "file")));
    if (!file->is_object()) return base::Fail(notObject(field(where, "file")));
    const Json* bytes = member(*file, "bytes");
    const Json* uri = member(*file, "uri");
    if ((bytes == nullptr || !bytes->is_string()) && (uri == nullptr || !uri->is_string()))
      return base::Fail(base::Errorf("%s needs a \"bytes\" or \"uri\" string", field(where, "file")));
    p.content = *file;
  } else if (kind == "data") {
    p.kind = PartKind::Data;
    const Json* data = member(v, "data");
    if (data == nullptr) return base::Fail(base::Errorf("%s is required", field(where, "data")));
    if (!data->is_object()) return base::Fail(notObject(field(where, "data")));
    p.content = *data;
  } else {
    return base::Fail(base::Errorf("%s must be \"text\", \"file\" or \"data\"", field(where, "kind")));
  }
  if (base::Error err = readMetadata(v, where, p.metadata)) return base::Fail(err);
  return p;
}

base::Result<Message> DecodeMessage(const Json& v, std::string_view where) {
  if (!v.is_object()) return base::Fail(notObject(where));
  if (base::Error err = readKind(v, where, "message")) return base::Fail(err);
  Message m;
  std::string role;
  if (base::Error err = readString(v, where, "role", role, true)) return base::Fail(err);
  if (role == "user") m.role = Role::User;
  else if (role == "agent") m.role = Role::Agent;
  else return base::Fail(base::Errorf("%s must be \"user\" or \"agent\"", field(where, "role")));
  auto parts = readParts(v, where);
  if (!parts) return base::Fail(parts.error());
  m.parts = std::move(*parts);
  if (base::Error err = readString(v, where, "messageId", m.message_id, true)) return base::Fail(err);
  if (base::Error err = readString(v, where, "taskId", m.task_id, false)) return base::Fail(err);
  if (base::Error err = readString(v, where, "contextId", m.context_id, false)) return base::Fail(err);
  if (base::Error err = readMetadata(v, where, m.metadata)) return base::Fail(err);
  return m;
}

base::Result<TaskStatus> DecodeTaskStatus(const Json& v, std::string_view where) {
  if (!v.is_object()) return base::Fail(notObject(where));
  TaskStatus s;
  std::string state;
  if (base::Error err = readString(v, where, "state", state, true)) return base::Fail(err);
  auto parsed = ParseState(state);
  if (!parsed) return base::Fail(base::Errorf("%s: unknown state %q", field(where, "state"), state));
  s.state = *parsed;
  if (const Json* m = member(v, "message")) {
    auto msg = DecodeMessage(*m, field(where, "message"));
    if (!msg) return base::Fail(msg.error());
    s.message = std::move(*msg);
  }
  std::string ts;
  if (base::Error err = readString(v, where, "timestamp", ts, false)) return base::Fail(err);
  if (!ts.empty()) {
    auto t = base::Instant::Parse(ts);
    if (!t) return base::Fail(base::Errorf("%s must be an RFC 3339 instant", field(where, "timestamp")));
    s.timestamp = *t;
  }
  return s;
}

base::Result<Artifact> DecodeArtifact(const Json& v, std::string_view where) {
  if (!v.is_object()) return base::Fail(notObject(where));
  Artifact a;
  if (base::Error err = readString(v, where, "artifactId", a.artifact_id, true)) return base::Fail(err);
  if (base::Error err = readString(v, where, "name", a.name, false)) return base::Fail(err);
  auto parts = readParts(v, where);
  if (!parts) return base::Fail(parts.error());
  a.parts = std::move(*parts);
  return a;
}

base::Result<Task> DecodeTask(const Json& v, std::string_view where) {
  if (!v.is_object()) return base::Fail(notObject(where));
  if (base::Error err = readKind(v, where, "task")) return base::Fail(err);
  Task t;
  if (base::Error err = readString(v, where, "id", t.id, true)) return base::Fail(err);
  if (base::Error err = readString(v, where, "contextId", t.context_id, true)) return base::Fail(err);
  const Json* status = member(v, "status");
  if (status == nullptr) return base::Fail(base::Errorf("%s is required", field(where, "status")));
  auto s = DecodeTaskStatus(*status, field(where, "status"));
  if (!s) return base::Fail(s.error());
  t.status = std::move(*s);
  for (std::string_view key : {"artifacts", "history"}) {
    const Json* list = member(v, key);
    if (list == nullptr) continue;
    if (!list->is_array()) return base::Fail(base::Errorf("%s must be an array", field(where, key)));
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string at = base::Sprintf("%s.%s[%d]", where, key, i);
      if (key == "artifacts") {
        auto a = DecodeArtifact((*list)[i], at);
        if (!a) return base::Fail(a.error());
        t.artifacts.push_back(std::move(*a));
      } else {
        auto m = DecodeMessage((*list)[i], at);
        if (!m) return base::Fail(m.error());
        t.history.push_back(std::move(*m));
      }
    }
  }
  return t;
}

}  // namespace a2a
