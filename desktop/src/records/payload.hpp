// Brings a pulled sync payload to the shape its record's reader expects.
//
// A team server sends a record's id as the sync item's `item_id`, leaves out
// keys it does not keep (`user_id`, `created_at`), sends a due date as a date
// text and environment variables as the JSON they are. The readers stay
// strict; this step, which the apply step runs on each payload before reading
// it, fills only what is absent or in one of those known forms. A value that
// is present otherwise stays as it is and meets the reader's rules.
//
// Pure functions over the caller's value; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace velquin::records {

// For an object payload of a known item type (item_types.hpp) whose record
// has an id of its own (not "user_preferences", whose user id is its identity):
// - an absent `id` takes `item_id`;
// - an absent `user_id` takes default_user_id();
// - an absent `created_at` takes the value of `updated_at`, when that is there;
// - for "task", a `due_date` text in RFC 3339 form or a plain date
//   (YYYY-MM-DD, midnight UTC) becomes Unix seconds (fractions cut toward the
//   past); any other text stays and fails the read;
// - for "environment", `variables` given as an array or object becomes its
//   compact JSON text;
// - for "request", an `auth_config` text that is the JSON text of a string
//   becomes that string. A team server keeps the JSON text of what was pushed
//   and sends that text back, so a string pushed as "abc" returns as "\"abc\""
//   and is brought back to "abc", and a pushed null, which returns as the
//   text "null", to null; an object's text stays as it came.
// Anything else, and a payload that is not an object, is left unchanged.
void prepare_pulled_payload(std::string_view item_type, std::string_view item_id,
                            nlohmann::json& payload);

// The types' own steps above, which their item type entries name.
void prepare_task_payload(nlohmann::json::object_t& payload);
void prepare_request_payload(nlohmann::json::object_t& payload);
void prepare_environment_payload(nlohmann::json::object_t& payload);

// The request headers conversion the apply step runs on a request payload:
// a `headers` value that is neither text nor null becomes its compact JSON
// text.
void convert_request_headers(nlohmann::json& payload);

}  // namespace velquin::records
