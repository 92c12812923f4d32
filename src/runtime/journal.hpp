#pragma once

#include <optional>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The project's append-only record of run boundaries and tool calls, `.qorvane/events.jsonl`.
namespace qorvane::runtime::journal {

/// Writes one record and returns its sequence number, or -1. Never throws: losing a record must not
/// end the turn that wrote it. An admission is in the file on return and reaches the disk on a thread of
/// its own, so that the turn prepares its first request meanwhile; `wait_until_on_disk` waits for that.
int64_t append(std::string_view type, Json fields = Json::object());
/// Returns once every admission written so far is on the disk. A request to the model comes after this, so
/// that a run whose admission a crash could still lose has done nothing yet.
void wait_until_on_disk();
/// The fields that the type requires and the record lacks.
Strings schema_gaps(std::string_view type, const Json& fields);

/// The file of the working directory's project.
Path path();
/// The last `count` `prompt_admitted` records, oldest first.
Json::Array recent_admissions(size_t count);
/// The newest `prompt_admitted` record of a run that never ended. Reads from the file's tail.
std::optional<Json> last_incomplete_task();
/// Closes such an admission, so that it is not offered again.
int64_t acknowledge_incomplete(const Json& admission, std::string_view reason = "crash_recovered");
/// Whether the process that wrote an admission may still be running.
bool owner_process_is_alive(const Json& admission);
/// `pid` and `hostname`, which an admission carries for that question.
Json owner_fields();

}  // namespace qorvane::runtime::journal
