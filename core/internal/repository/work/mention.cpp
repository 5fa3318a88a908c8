/*
 * Finds the mentions in a comment and decides whether one of them means a given member. Both sides
 * are lower-cased with lowerText and trimmed, so the comparisons can be plain equality.
 */
#include "internal/repository/work/mention.hpp"

#include <re2/re2.h>

#include "base/utf8.hpp"
#include "internal/repository/work/project_repo.hpp"

namespace velquin::repository {

namespace {

// RE2 prefers the leftmost alternative and greedy repeats, as the rule asks.
const re2::RE2& mentionPattern() {
  static const re2::RE2 re(
      R"re(@"([^"]+)"|@([A-Za-z0-9._%+\-]+(?:@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})?))re");
  return re;
}

std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ') out.push_back(ch);
  }
  return out;
}

}  // namespace

// Each match is cut from the front of the input, so the search goes on behind it.
std::vector<std::string> extractMentions(std::string_view content) {
  std::vector<std::string> out;
  re2::StringPiece input(content.data(), content.size());
  re2::StringPiece quoted, token;
  while (re2::RE2::FindAndConsume(&input, mentionPattern(), &quoted, &token)) {
    // The quoted form needs at least one character, so an empty group means that the other form
    // matched. For example, @"Ann Lee" gives "ann lee".
    std::string_view text = quoted.empty() ? std::string_view(token.data(), token.size())
                                           : std::string_view(quoted.data(), quoted.size());
    out.push_back(lowerText(base::TrimSpace(text)));
  }
  return out;
}

bool isGroupMention(std::string_view mention) {
  return mention == "all" || mention == "everyone" || mention == "team";
}

bool mentionMatchesMember(std::string_view mention, const models::ProjectMember& member) {
  const std::string email = lowerText(member.Email);
  if (mention == email) return true;
  // An address without an at sign is compared whole, since the search then yields the largest
  // length.
  if (mention == std::string_view(email).substr(0, email.find('@'))) return true;
  if (!member.DisplayName) return false;
  const std::string name = lowerText(base::TrimSpace(*member.DisplayName));
  if (mention == name) return true;
  return withoutBlanks(mention) == withoutBlanks(name);
}

}  // namespace velquin::repository
