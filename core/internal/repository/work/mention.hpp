// Mentions in task comments: which texts a comment mentions, and whether a
// mention names a project member. Owned by the repository package; used by
// the comment writer of TaskRepository. Pure functions; thread-safe (the
// compiled pattern is shared read-only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/models/work.hpp"

namespace velquin::repository {

// Every mention, left to right, repeats kept: the quoted name or the token
// after an at sign, trimmed and lower-cased.
std::vector<std::string> extractMentions(std::string_view content);

// "all", "everyone" and "team" mean every candidate member.
bool isGroupMention(std::string_view mention);

// By e-mail address, its part before the at sign, the display name, or the
// display name with every blank removed; `mention` is already lower-cased.
bool mentionMatchesMember(std::string_view mention, const models::ProjectMember& member);

}  // namespace velquin::repository
