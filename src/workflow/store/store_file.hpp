#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"

/// One JSON store file whose top-level `collection` maps keys to records, as the run store and the node
/// cache are. A change of one record takes the file's lock, reads the file again and replaces it whole.
namespace qorvane::workflow::store {

class StoreFile {
 public:
  StoreFile(Path path, std::string collection) : path_(std::move(path)), collection_(std::move(collection)) {}

  /// The whole document, `collection` always an object. Never throws: what cannot be read reads as empty.
  Json read() const;
  /// Sets the record of `key`, or removes it without a value. Throws OsError; a file that is there but
  /// cannot be read is left as it is, and one that cannot be understood is first set aside. A stored
  /// `status` of "cancelled" is kept over any other; the answer says whether that happened.
  bool put(const std::string& key, const std::optional<Json>& record);
  /// Drops what this process kept of the files it wrote, for when no run is writing for a while.
  static void forget_written();

 private:
  Path path_;
  std::string collection_;
};

}  // namespace qorvane::workflow::store
