#include "safety/credential_stream.hpp"

#include <algorithm>

#include "safety/credential_content.hpp"

namespace qorvane::safety {
namespace {

constexpr size_t npos = std::string_view::npos;
/// The most that is held: past it, what is held goes up to its last line's end, or all of it without one.
constexpr size_t most_held = 64 * 1024;
/// The most of a line that went out unfinished that a secret going on in the next piece is looked for in.
constexpr size_t most_released = 4096;
/// The fewest characters of a secret's beginning that a flush masks: fewer would mask ordinary text too often,
/// and tell little of the secret.
constexpr size_t least_begun = 6;

bool is_base64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
}
bool is_dump(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ' ' || c == '\t'; }

/// A line that another line may go on as an encoding. Its end ("\n", "\r\n") is not part of it.
bool may_go_on(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return !line.empty() && (std::ranges::all_of(line, is_base64) || std::ranges::all_of(line, is_dump));
}

/// Where the last private key block that has not ended begins.
size_t open_key_block(std::string_view text) {
  for (size_t begin = text.rfind("-----BEGIN "); begin != npos;
       begin = begin == 0 ? npos : text.rfind("-----BEGIN ", begin - 1)) {
    const size_t head_end = text.find("-----", begin + 11);
    if (head_end == npos || text.substr(begin, head_end - begin).ends_with("PRIVATE KEY"))
      return text.find("-----END ", begin + 11) == npos ? begin : npos;
  }
  return npos;
}

/// How much of `text` no later piece can change the masking of.
size_t settled(std::string_view text) {
  size_t end = text.rfind('\n');
  if (end == npos) return 0;
  ++end;
  while (end > 0) {
    const size_t before = end >= 2 ? text.rfind('\n', end - 2) : npos;
    const size_t begin = before == npos ? 0 : before + 1;
    if (!may_go_on(text.substr(begin, end - begin))) break;
    end = begin;
  }
  return std::min(end, open_key_block(text.substr(0, end)));
}

/// Drops what is left of a key block that went out unfinished: up to the end of its end line's mark.
void skip_key_rest(std::string& text, bool& in_key_block) {
  if (!in_key_block) return;
  const size_t closing = text.find("-----END ");
  const size_t closed = closing == npos ? npos : text.find("-----", closing + 9);
  if (closed == npos) {
    // Keep what could be the start of the end mark.
    const size_t keep = std::min<size_t>(text.size(), 64);
    text.erase(0, text.size() - keep);
    return;
  }
  text.erase(0, closed + 5);
  in_key_block = false;
}

}  // namespace

std::string StreamMask::feed(std::string_view piece) {
  held_.append(piece);
  skip_key_rest(held_, in_key_block_);
  if (in_key_block_) return {};
  if (held_.size() > most_held && open_key_block(held_) != npos) return flush();
  size_t end = settled(held_);
  if (held_.size() > most_held && end == 0) end = held_.rfind('\n') == npos ? held_.size() : held_.rfind('\n') + 1;
  if (end == 0) return {};
  std::string out = let_go(std::string_view(held_).substr(0, end));
  held_.erase(0, end);
  return out;
}

std::string StreamMask::flush() {
  if (held_.empty()) return {};
  if (in_key_block_) {
    held_.clear();
    return {};
  }
  in_key_block_ = open_key_block(held_) != npos;
  if (in_key_block_) released_.clear();  // what follows is dropped up to the block's end
  const size_t begun = in_key_block_ ? 0 : CredentialMask().secret_begun_at_end(released_ + held_, least_begun);
  std::string out;
  if (begun == 0) {
    out = let_go(held_);
  } else if (begun_masked_ && begun >= held_.size()) {
    released_ += held_;  // more of the beginning that went out as the mark
  } else {
    // Read on from as the rest comes, which then goes out without the mark a second time.
    const size_t kept = held_.size() - std::min(begun, held_.size());
    out = let_go(std::string_view(held_).substr(0, kept)) + std::string(masked_credential);
    released_ += held_.substr(kept);
    begun_masked_ = true;
  }
  if (in_key_block_) released_.clear();
  held_.clear();
  return out;
}

std::string StreamMask::let_go(std::string_view raw) {
  const CredentialMask mask;
  std::string out;
  if (released_.empty()) {
    out = mask.mask(raw);
  } else {
    // The part of a secret that went out before is out; the mark goes from there on, once.
    const std::string before = mask.mask(released_);
    const std::string joined = mask.mask(released_ + std::string(raw));
    size_t same = 0;
    while (same < before.size() && same < joined.size() && before[same] == joined[same]) ++same;
    out = joined.substr(same == before.size() ? before.size() : same);
    if (std::exchange(begun_masked_, false) && out.starts_with(masked_credential))
      out.erase(0, masked_credential.size());
  }
  const size_t line_end = raw.rfind('\n');
  released_ = line_end == npos ? released_ + std::string(raw) : std::string(raw.substr(line_end + 1));
  if (released_.size() > most_released) released_.erase(0, released_.size() - most_released);
  return out;
}

}  // namespace qorvane::safety
