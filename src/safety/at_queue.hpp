#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"

/// The jobs that this account has handed to the at queue, which run later, outside every program of the person's.
namespace qorvane::safety::at_queue {

/// The folder that holds the jobs: it changes whenever one is added or taken away, which a look at it alone tells.
inline const Path spool{"/var/spool/cron/atjobs"};

struct Job {
  std::string id;
  std::string when;  ///< as the queue lists it: "Wed Dec 30 06:57:00 2026"
};

/// None where the queue's programs are missing.
std::vector<Job> jobs();
/// What the job runs, as the queue keeps it.
std::string script_of(const std::string& id);
bool remove(const std::string& id);
/// Hands `script` to the queue again, for the time that `when` names.
bool submit(const Path& script, const std::string& when);

}  // namespace qorvane::safety::at_queue

/// The account's crontab, whose lines run at their times, outside every program of the person's.
namespace qorvane::safety::crontab {

/// The folder of every account's crontab: replacing one renames into it, which a look at it alone tells.
inline const Path spool{"/var/spool/cron/crontabs"};

/// None when the account has no crontab, or the program is missing.
std::optional<std::string> read();
/// Installs `lines` as the crontab, or removes it for none.
bool write(const std::optional<std::string>& lines);

}  // namespace qorvane::safety::crontab
