#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// The ledger of model calls: one line each in a monthly file that the account's instances share.
namespace qorvane::gateway::usage {

struct Call {
  std::string model;
  int64_t prompt_tokens = 0;
  int64_t cached_prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cost_cents = 0;
  bool official = false;
  std::string backend_kind;
  bool estimated = false;
  bool truncated = false;
};
/// Never throws: a line that cannot be written still counts for this run.
void record(const Call& call);

struct Bucket {
  int64_t calls = 0;
  int64_t in = 0;
  int64_t cached_in = 0;
  int64_t out = 0;
  int64_t cost_cents = 0;
  bool estimated = false;  ///< some call was
  int64_t truncated = 0;
};

/// What this process has used. Reads no file.
Bucket session_totals();

struct Aggregate {
  Bucket totals;
  std::map<std::string, Bucket> models;
  std::vector<std::string> model_order;  ///< by first appearance in the ledger
};

struct Summary {
  Aggregate session;  ///< this process
  Aggregate today;    ///< every instance, since local midnight
  Aggregate range;    ///< every instance, over `days`
  int days = 0;
};
/// Never throws; what cannot be read is left out.
Summary summarize(int days = 30);

}  // namespace qorvane::gateway::usage
