/*
 * Keeps a session's conversations on disk as blobs stored by hash, plus one manifest per
 * conversation whose call records refer to them. An append serialises its calls first, then under
 * the store's file lock puts the blobs, adds the records to the manifest, commits, and last lets
 * retention trim the store. Texts, hashes and the last manifest are carried from one append to the
 * next, so that a long conversation isn't serialised afresh at each step; the object's mutex
 * guards them. Reading goes from manifest to record to blobs and takes neither lock here.
 */
#include "context/snapshot/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "context/snapshot/records.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/paths.hpp"

namespace qorvane::context {

using namespace snapshot;

namespace {

void require_id(std::string_view name, const std::string& id) {
  if (id.empty()) throw ValueError(fmt::format("{} must be a non-empty string", name));
}

// Positions count from 1 at the newest. A 0 has to be refused before `newest_index - 1` wraps
// around or `size - call_index` points one past the end.
void require_index(std::string_view name, size_t index) {
  if (index == 0) throw ValueError(fmt::format("{} must be a positive integer", name));
}

int64_t nanoseconds_now() {
  return std::chrono::nanoseconds(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Cuts to whole microseconds and drops a zero fraction: 5'000'042'999 gives 5 seconds and 42
// micros, so "1970-01-01T00:00:05.000042Z", while 5'000'000'999 gives "1970-01-01T00:00:05Z".
std::string utc_text(int64_t nanoseconds) {
  const auto [seconds, micros] = std::div(nanoseconds / 1000, int64_t{1'000'000});
  return format_utc("%Y-%m-%dT%H:%M:%S", static_cast<double>(seconds)) +
         (micros == 0 ? "Z" : fmt::format(".{:06}Z", micros));
}

ConversationSummary summary_of(const Json& manifest) {
  return {manifest["session_id"].str(), manifest["conversation_id"].str(), manifest["calls"].size(),
          manifest["created_at"].str(), manifest["updated_at"].str(),      manifest["updated_sequence"].as_int()};
}

// The record holds no hashes yet: append_calls stores each blob and sets its hash in the record
// under the name paired with it here.
struct SerializedCall {
  Json record;
  std::vector<std::pair<std::string_view, std::string>> blobs;  ///< member of the record, content
};

/// An object's members are serialised apart, to this depth: a step's metadata differs from the last one's in a few
/// counts, beside large members that are as they were.
constexpr int memo_depth = 2;

/// Whether the two have the same canonical text: unlike `==`, an integer is not a float of the same value, nor zero
/// a negative zero; members are taken in their order, which a step's values keep.
bool same_text(const Json& one, const Json& other) {
  // Floats are compared by their bytes, so 0.0 and -0.0 differ and a NaN equals one with the same
  // bits. 1 against 1.0 ends here as different.
  if (one.is_float() || other.is_float()) {
    if (!one.is_float() || !other.is_float()) return false;
    const double a = one.as_double(), b = other.as_double();
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  if (one.is_array() || other.is_array()) {
    return one.is_array() && other.is_array() && std::ranges::equal(one.items(), other.items(), same_text);
  }
  if (one.is_object() || other.is_object()) {
    // Members in another order count as different although remembered_json sorts them. That costs
    // a new serialisation, not a wrong text.
    return one.is_object() && other.is_object() &&
           std::ranges::equal(one.members(), other.members(), [](const Json::Member& a, const Json::Member& b) {
             return a.first == b.first && same_text(a.second, b.second);
           });
  }
  return one.is_int() == other.is_int() && one == other;
}

/// The canonical text of `value`, with the texts of its parts that are equal to the last value's taken from `memo`.
const std::string& remembered_json(const Json& value, ContextSnapshotStore::TextMemo& memo, int depth = memo_depth) {
  // Here the value is remembered as a whole. From depth 2, {"usage": {"input": 5}} is split into
  // "usage" at depth 1 and "input" at depth 0, where 5 is compared with its last value.
  if (depth == 0 || !value.is_object()) {
    if (memo.known && same_text(memo.value, value)) return memo.text;
    memo.text = canonical_json(value);
    memo.value = value;
    memo.known = true;
    // The last value may have been an object, whose parts mean nothing for this one.
    memo.members.clear();
  } else {
    // Its members are kept instead, each with its value: a copy of the whole would cost as much as its text.
    std::vector<const Json::Member*> members;
    for (const Json::Member& member : value.members()) members.push_back(&member);
    std::ranges::sort(members, {}, &Json::Member::first);
    std::map<std::string, ContextSnapshotStore::TextMemo> parts;
    std::string text = "{";
    for (const Json::Member* member : members) {
      if (text.size() > 1) text += ',';
      Json(member->first).dump_to(text, {.compact = true});
      text += ':';
      // Takes the member's memo out of the old map. Names that the new value lacks stay behind and
      // go when `parts` replaces that map, so the memo doesn't grow with names no longer used.
      auto known = memo.members.extract(member->first);
      ContextSnapshotStore::TextMemo part = known ? std::move(known.mapped()) : ContextSnapshotStore::TextMemo{};
      // The reference returned points into `part`, so its text is copied before `part` is moved
      // away.
      text += remembered_json(member->second, part, depth - 1);
      parts.emplace(member->first, std::move(part));
    }
    memo.text = text + '}';
    memo.members = std::move(parts);
    memo.value = Json();
    // The value kept is now null while the text is an object's. Were this left true, a null coming
    // next would match and get that text.
    memo.known = false;
  }
  return memo.text;
}

SerializedCall serialize(const SnapshotCall& call, std::map<std::string_view, ContextSnapshotStore::TextMemo>& memos) {
  if (call.system_prompt.is_null() || (call.messages.is_null() && call.messages_text.empty()))
    throw ValueError("system_prompt and messages are required");
  if (call.tool_schemas.is_null() && call.tool_schemas_text.empty())
    throw ValueError("tool_schemas (or tools) is required");
  SerializedCall serialized{Json::object({{"call_id", or_default(call.call_id, random_hex(32))}}), {}};
  serialized.blobs.emplace_back(blob_fields[0], canonical_json(call.system_prompt));
  // A ready-made text wins over the value and is stored as it stands, without being made canonical
  // here.
  for (const auto& [field, value, text] : {std::tuple{blob_fields[1], &call.messages, &call.messages_text},
                                           {blob_fields[2], &call.tool_schemas, &call.tool_schemas_text}})
    serialized.blobs.emplace_back(field, text->empty() ? canonical_json(*value) : *text);
  for (const auto& [field, value] : {std::pair{detached_fields[0], &call.metadata},
                                     {detached_fields[1], &call.system_sections},
                                     {detached_fields[2], &call.gateway_context_receipt}}) {
    // A null part gets no blob, just a null under its plain name; otherwise the hash goes under
    // `field.blob`. expand_call tells the two apart by whether the record has that second name.
    if (value->is_null()) {
      serialized.record.set(field.name, nullptr);
    } else {
      serialized.blobs.emplace_back(field.blob, remembered_json(*value, memos[field.blob]));
    }
  }
  return serialized;
}

/// A longer blob, such as a long thread's messages, changes at every call and is not worth a copy.
constexpr size_t remembered_blob_bytes = 256 * 1024;

void require_new_call_id(const Json& manifest, const std::string& call_id) {
  // Covers the calls of the same append too, as add_call has already put the earlier ones in the
  // manifest: of two calls sharing an id, the second throws.
  for (const Json& known : manifest["calls"].items()) {
    if (known["call_id"].str() == call_id) throw ContextSnapshotError("call_id already exists: " + call_id);
  }
}

/// Returns the record's canonical text.
std::string add_call(Json& manifest, Json record) {
  // One clock reading serves both record and manifest, so the manifest's updated_sequence equals
  // the sequence of the call added last.
  const int64_t sequence = nanoseconds_now();
  const std::string now = utc_text(sequence);
  if (manifest["calls"].empty()) manifest.set("created_at", now).set("created_sequence", sequence);
  manifest.set("updated_at", now).set("updated_sequence", sequence);
  record.set("created_at", now).set("sequence", sequence);
  // Taken after the record has its times and before it is moved into the manifest, so the text
  // matches what is kept there.
  std::string text = canonical_json(record);
  manifest.slot("calls").push_back(std::move(record));
  return text;
}

/// The manifest's canonical text, with its calls as `call_texts` holds them: a long turn's calls are
/// serialised once, not again at every step.
std::string manifest_text(const Json& manifest, const Strings& call_texts) {
  std::vector<const Json::Member*> members;
  for (const Json::Member& member : manifest.members()) members.push_back(&member);
  std::ranges::sort(members, {}, &Json::Member::first);
  std::string text = "{";
  for (const Json::Member* member : members) {
    if (text.size() > 1) text += ',';
    Json(member->first).dump_to(text, {.compact = true});
    text += ':';
    if (member->first != "calls") {
      text += canonical_json(member->second);
      continue;
    }
    text += '[';
    // The calls are written from `call_texts` alone. It must hold one text per call of the
    // manifest, in the same order: a text left out would drop that call from the file without an
    // error.
    for (size_t i = 0; i < call_texts.size(); ++i) text.append(i > 0 ? "," : "").append(call_texts[i]);
    text += ']';
  }
  return text + '}';
}

}  // namespace

Path ContextSnapshotStore::default_root() {
  return foundation::account_path(foundation::AccountPath::sessions_dir) / "contexts";
}

ContextSnapshotStore::ContextSnapshotStore(Path root, SnapshotLimits limits)
    : root_(std::move(root)), limits_(limits) {}

// Takes the mutex before the file lock, as settle does; opposite orders could deadlock.
// Serialising comes ahead of any disk access, so a call that lacks required content throws with
// the store untouched.
void ContextSnapshotStore::append_calls(const std::string& session_id, const std::string& conversation_id,
                                        std::span<const SnapshotCall> calls) {
  require_id("session_id", session_id);
  require_id("conversation_id", conversation_id);
  // Another writer's retention would take these blobs for garbage until the manifest names them.
  const std::lock_guard own_lock(mutex_);
  std::vector<SerializedCall> serialized;
  for (const SnapshotCall& call : calls) serialized.push_back(serialize(call, memos_));

  // The lock file lies in the root, which therefore has to exist first.
  ensure_dir(root_);
  const ScopeExit store_lock = foundation::guard(root_ / ".lock");
  for (const Path& directory : {blobs_dir(root_), sessions_dir(root_)}) ensure_dir(directory);
  const Path folder = session_dir(root_, session_id);
  // Making a new folder changes the sessions directory, which retention could take for another
  // writer's work if it looked afterwards.
  retention_.begin_append(root_, folder);
  ensure_dir(folder);

  const Path path = manifest_path(root_, session_id, conversation_id);
  auto [manifest, call_texts] = take_manifest(path, session_id, conversation_id);
  manifest.set("schema_version", schema_version);
  RecordBatch batch;
  for (auto& [record, blobs] : serialized) {
    require_new_call_id(manifest, record["call_id"].str());
    for (const auto& [field, bytes] : blobs) {
      auto& [last_bytes, last_hash] = last_blobs_[std::string(field)];
      // An empty hash means that nothing is remembered. Without that test, empty content would
      // match an entry that was never filled.
      const bool same = !last_hash.empty() && last_bytes == bytes;
      bool created = false;
      const std::string hash = put_blob(root_, bytes, same ? std::optional(last_hash) : std::nullopt, &created, &batch);
      if (!same) {
        // A blob of 262,144 bytes is still kept, one byte more is not. Both members are then
        // emptied together, so that no old hash stays beside other content.
        const bool kept = bytes.size() <= remembered_blob_bytes;
        last_bytes = kept ? bytes : "";
        last_hash = kept ? hash : "";
      }
      // Content that was already stored adds nothing to the size: a 2,000-byte prompt shared by
      // five calls counts once.
      if (created) retention_.note_blob(static_cast<int64_t>(bytes.size()));
      record.set(field, hash);
    }
    call_texts.push_back(add_call(manifest, std::move(record)));
  }
  batch.add(path, manifest_text(manifest, call_texts));
  // One commit serves the whole append. A duplicate id throws in the loop above, before the
  // manifest is even added to the batch.
  batch.commit();

  // Has to precede the next line, which moves the manifest away.
  retention_.note_written(path, manifest);
  written_ = {path, file_stamp(path), {std::move(manifest), std::move(call_texts)}};
  retention_.apply(root_, limits_);
}

void ContextSnapshotStore::settle() {
  const std::lock_guard own_lock(mutex_);
  // Without a root nothing has been stored, and there is no place for the lock file.
  if (!is_dir(root_)) return;
  const ScopeExit store_lock = foundation::guard(root_ / ".lock");
  retention_.write_pending(root_);
}

ContextSnapshotStore::Manifest ContextSnapshotStore::take_manifest(const Path& path, const std::string& session_id,
                                                                   const std::string& conversation_id) {
  // Asked before the remembered copy is tried: retention may have removed the file since, and the
  // conversation then starts again without calls.
  if (!entry_exists(path)) {
    return {Json::object(
                {{"schema_version", schema_version}, {"session_id", session_id}, {"conversation_id", conversation_id}}),
            {}};
  }
  // The copy serves only while the file bears the stamp taken after it was written; otherwise the
  // file is read again. The exchange empties `written_`, so a manifest half changed by an append
  // that throws isn't offered to the next one.
  if (written_.path == path && written_.stamp == file_stamp(path)) return std::exchange(written_, {}).manifest;
  Manifest read{read_manifest(path, session_id, conversation_id), {}};
  for (const Json& call : read.json["calls"].items()) read.call_texts.push_back(canonical_json(call));
  return read;
}

std::vector<ConversationSummary> ContextSnapshotStore::list_conversations(const std::string& session_id) const {
  require_id("session_id", session_id);
  std::vector<ConversationSummary> summaries;
  for (const Path& path : manifest_files(session_dir(root_, session_id))) {
    // An unreadable manifest is left out so that the rest can still be listed, and older
    // conversations move up one position. A security error ends the listing instead.
    try {
      summaries.push_back(summary_of(read_manifest(path, session_id)));
    } catch (const ContextSnapshotSecurityError&) {
      throw;
    } catch (const ContextSnapshotError&) {
      continue;
    }
  }
  // Newest first, with equal sequences ordered by descending id. The tuple holds references, so
  // the lambda must take its entry by reference.
  std::ranges::sort(summaries, std::greater{}, [](const ConversationSummary& entry) {
    return std::tie(entry.updated_sequence, entry.conversation_id);
  });
  return summaries;
}

SnapshotConversation ContextSnapshotStore::load_conversation(const std::string& session_id, size_t newest_index) const {
  require_index("newest_index", newest_index);
  const std::vector<ConversationSummary> summaries = list_conversations(session_id);
  // With three conversations, 3 picks the oldest and 4 throws. Positions hold for this listing
  // only; a later append can shift them.
  if (newest_index > summaries.size()) {
    throw ContextSnapshotNotFound(
        fmt::format("conversation {} does not exist for session {}", newest_index, session_id));
  }
  return load_conversation(session_id, summaries[newest_index - 1].conversation_id);
}

SnapshotConversation ContextSnapshotStore::load_conversation(const std::string& session_id,
                                                             const std::string& conversation_id) const {
  require_id("session_id", session_id);
  require_id("conversation_id", conversation_id);
  Json manifest = read_manifest(manifest_path(root_, session_id, conversation_id), session_id, conversation_id);
  // Braced initialisers run left to right, so the summary counts the calls before they are moved
  // out.
  return {summary_of(manifest), std::move(manifest.slot("calls").mutable_items())};
}

SnapshotCall ContextSnapshotStore::load_call(const SnapshotConversation& conversation, size_t call_index) const {
  require_index("call_index", call_index);
  if (call_index > conversation.calls.size())
    throw ContextSnapshotNotFound(fmt::format("call {} does not exist", call_index));
  // Records are kept in the order they were appended: of five calls, index 1 reads calls[4] and
  // index 5 reads calls[0].
  return expand_call(conversation.calls[conversation.calls.size() - call_index]);
}

SnapshotCall ContextSnapshotStore::expand_call(const Json& record) const {
  // Only the three required references are checked; the detached parts may be null.
  if (!std::ranges::all_of(blob_fields, [&](std::string_view field) { return record.has(field); })) {
    throw ContextSnapshotCorrupt("call is missing content references");
  }
  // The index is a position in `blob_fields`, so the order there must agree between serialize and
  // the fields filled below.
  const auto blob = [&](size_t index) { return load_blob(root_, record[blob_fields[index]]); };
  const auto detached = [&](size_t index) {
    const DetachedField& field = detached_fields[index];
    return record.has(field.blob) ? load_blob(root_, record[field.blob]) : record[field.name];
  };
  return {.call_id = record["call_id"].str(),
          .created_at = record["created_at"].str(),
          .system_prompt = blob(0),
          .messages = blob(1),
          .tool_schemas = blob(2),
          .metadata = detached(0),
          .system_sections = detached(1),
          .gateway_context_receipt = detached(2)};
}

}  // namespace qorvane::context
