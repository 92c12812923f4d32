#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "context/snapshot/errors.hpp"
#include "context/snapshot/retention.hpp"

namespace qorvane::context {

/// What one request showed the model.
struct SnapshotCall {
  std::string call_id;  ///< drawn at random when appended without one
  std::string created_at;
  Json system_prompt;
  Json messages;
  Json tool_schemas;
  Json metadata;
  Json system_sections;
  Json gateway_context_receipt;
  /// When not empty, the canonical text of the messages or of the tool schemas, which are then not read: a caller
  /// that keeps the texts of what did not change since its last call need not have them serialised again.
  std::string messages_text;
  std::string tool_schemas_text;
};

struct ConversationSummary {
  std::string session_id;
  std::string conversation_id;
  size_t call_count = 0;
  std::string created_at;
  std::string updated_at;
  int64_t updated_sequence = 0;
};

/// The calls of one turn, oldest first, as its manifest lists them: `expand_call` loads one.
struct SnapshotConversation {
  ConversationSummary summary;
  Json::Array calls;
};

/// A bounded, private store of exact copies of model requests. Large parts are kept once, under
/// their hash. Safe to share between threads and processes. Throws the errors of errors.hpp.
class ContextSnapshotStore {
 public:
  /// The canonical text of a value that was stored last, and of its members.
  struct TextMemo {
    bool known = false;
    Json value;
    std::string text;
    std::map<std::string, TextMemo> members;
  };

  /// The selected account's `sessions/contexts`.
  static Path default_root();
  explicit ContextSnapshotStore(Path root = default_root(), SnapshotLimits limits = {});

  /// Adds all of the calls or none, then applies the limits to the whole store.
  void append_calls(const std::string& session_id, const std::string& conversation_id,
                    std::span<const SnapshotCall> calls);
  void append_call(const std::string& session_id, const std::string& conversation_id, const SnapshotCall& call) {
    append_calls(session_id, conversation_id, {&call, 1});
  }

  /// Writes what the appends of this process have left for the end: call it as the process ends.
  void settle();

  /// Newest first; a damaged one is left out.
  std::vector<ConversationSummary> list_conversations(const std::string& session_id) const;
  /// Index 1 is the most recently updated one.
  SnapshotConversation load_conversation(const std::string& session_id, size_t newest_index = 1) const;
  SnapshotConversation load_conversation(const std::string& session_id, const std::string& conversation_id) const;
  /// Index 1 is the newest call.
  SnapshotCall load_call(const SnapshotConversation& conversation, size_t call_index = 1) const;
  /// Loads and verifies the parts that a manifest's call refers to.
  SnapshotCall expand_call(const Json& record) const;

 private:
  struct Manifest {
    Json json;
    Strings call_texts;  ///< the canonical text of each of its calls
  };
  Manifest take_manifest(const Path& path, const std::string& session_id, const std::string& conversation_id);

  Path root_;
  SnapshotLimits limits_;
  /// The content and hash of the blob that each field stored last: the system prompt and the tools seldom
  /// change within a turn, and are not hashed again.
  std::map<std::string, std::pair<std::string, std::string>> last_blobs_;
  /// By field: what the last call's metadata, sections and receipt were, and their texts.
  std::map<std::string_view, TextMemo> memos_;
  std::mutex mutex_;
  snapshot::Retention retention_;
  /// The manifest written last: most likely the one that the next call extends.
  struct {
    Path path;
    std::optional<FileStamp> stamp;
    Manifest manifest;
  } written_;
};

}  // namespace qorvane::context
