// The file-name rules of the Tessaro format (file_names.h).

#include "formats/tessaro/file_names.h"

namespace converter::formats::tessaro {

namespace {

constexpr std::string_view k_pending_suffix = ".tessaro-tmp";
// Four bits to a digit, 16 digits hold the 64 bits of a token. The loop in pending_file_name must
// write exactly this many, since is_pending_file_name cuts the token out by this length.
constexpr std::size_t k_token_digits = 16;

}  // namespace

bool is_source_name(std::string_view name) noexcept {
  return name.ends_with(k_source_suffix) && !name.starts_with(k_summary_prefix);
}

std::string summary_file_name(const GroupKey& key, const std::optional<std::string>& extension) {
  std::string name(k_summary_prefix);
  for (std::size_t field = 0; field < key.size(); ++field) {
    name += '_';
    name += key[field];
  }
  name += '.';
  // Only a missing extension gives "txt"; an empty one, as from "a.", is kept and the name ends in
  // a dot.
  name += extension ? std::string_view(*extension) : k_default_extension;
  return name;
}

std::string pending_file_name(std::uint64_t token) {
  std::string name(k_summary_prefix);
  name += '.';
  // Highest four bits first, zeros included: 42 becomes fourteen zeros and "2a".
  for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(token >> shift) & 0xF];
  name += k_pending_suffix;
  return name;
}

bool is_pending_file_name(std::string_view name) noexcept {
  // The length, 44 in all, is compared first, so the index and the substr below stay inside the
  // name.
  if (name.size() != k_summary_prefix.size() + 1 + k_token_digits + k_pending_suffix.size() ||
      !name.starts_with(k_summary_prefix) || name[k_summary_prefix.size()] != '.' ||
      !name.ends_with(k_pending_suffix)) {
    return false;
  }
  std::string_view token = name.substr(k_summary_prefix.size() + 1, k_token_digits);
  return token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace converter::formats::tessaro
