// Confusable letters come from the Unicode security data of the ICU library, which loads at the first page
// whose text holds a character beyond ASCII.
#include "web/lookalikes.hpp"

#include <unicode/uspoof.h>
#include <utf8proc.h>

#include <mutex>
#include <unordered_map>

#include "base/error.hpp"
#include "base/lazy_library.hpp"
#include "base/utf8.hpp"

namespace qorvane::web {
namespace {

#define QORVANE_ICU_TEXT(name) #name
#define QORVANE_ICU_NAME(name) QORVANE_ICU_TEXT(name)

LazyLibrary libicu("libicui18n.so." QORVANE_ICU_NAME(U_ICU_VERSION_MAJOR_NUM));

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// The checker's skeletons, or nothing where the library cannot be had: then compatibility forms alone fold.
class Skeletons {
 public:
  Skeletons() {
    try {
      open_ = lazy_function<decltype(uspoof_open)>(libicu, QORVANE_ICU_NAME(uspoof_open));
      skeleton_ = lazy_function<decltype(uspoof_getSkeletonUTF8)>(libicu, QORVANE_ICU_NAME(uspoof_getSkeletonUTF8));
      UErrorCode status = U_ZERO_ERROR;
      checker_ = open_(&status);
      if (U_FAILURE(status)) checker_ = nullptr;
    } catch (const Error&) {
      checker_ = nullptr;
    }
  }

  std::string of(const std::string& text) const {
    if (!checker_) return text;
    char out[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = skeleton_(checker_, 0, text.data(), int32_t(text.size()), out, sizeof out, &status);
    return U_FAILURE(status) ? text : std::string(out, size_t(length));
  }

 private:
  decltype(uspoof_open)* open_ = nullptr;
  decltype(uspoof_getSkeletonUTF8)* skeleton_ = nullptr;
  USpoofChecker* checker_ = nullptr;  // read-only once made, which the library allows from any thread
};

std::string fold_one(char32_t c) {
  const auto point = static_cast<utf8proc_int32_t>(c);
  // Invisible characters, and marks that only sit on the letter before them, are folded away.
  const utf8proc_category_t category = utf8proc_category(point);
  if (category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME) {
    return {};
  }
  std::string alone;
  append_utf8(alone, c);
  // Compatibility forms to their plain letters, case folded, accents and ignorable characters dropped.
  utf8proc_uint8_t* mapped = nullptr;
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE |
                                     UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK | UTF8PROC_IGNORE);
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(alone.c_str()), 0, &mapped, options);
  std::string folded =
      length >= 0 && mapped ? std::string(reinterpret_cast<const char*>(mapped), size_t(length)) : alone;
  std::free(mapped);
  if (is_ascii(folded)) return lower_ascii(std::move(folded));
  static const Skeletons skeletons;
  std::string skeleton = skeletons.of(folded);
  return is_ascii(skeleton) ? lower_ascii(std::move(skeleton)) : folded;
}

const std::string& folded_char(char32_t c) {
  static std::mutex mutex;
  static auto* cache = new std::unordered_map<char32_t, std::string>();
  std::lock_guard lock(mutex);
  auto found = cache->find(c);
  if (found == cache->end()) found = cache->emplace(c, fold_one(c)).first;
  return found->second;
}

}  // namespace

FoldedText fold_lookalikes(std::string_view original) {
  FoldedText folded;
  folded.text.reserve(original.size());
  folded.begin.reserve(original.size());
  folded.end.reserve(original.size());
  for (size_t at = 0; at < original.size();) {
    const size_t start = at;
    const auto byte = static_cast<unsigned char>(original[at]);
    if (byte < 0x80) {
      ++at;
      folded.text.push_back(static_cast<char>(std::tolower(byte)));
    } else {
      const char32_t c = next_char(original, at);
      folded.text += folded_char(c);
    }
    folded.begin.resize(folded.text.size(), start);
    folded.end.resize(folded.text.size(), at);
  }
  return folded;
}

}  // namespace qorvane::web
