// The sync item types the shell knows: one entry per type, read by the step
// that brings a pulled payload to its record's shape (payload.hpp) and by the
// sync apply, which writes every type the same way from its entry and its
// record's field table. A new item type is one entry here and the field table
// of its record (records.cpp).
//
// Item types are matched exactly, byte for byte. Constant data: safe from any
// thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/records/fields.hpp"

namespace velquin::records {

// How a pulled record (of an operation other than "delete") is written.
enum class Write : uint8_t {
  // INSERT of every column; on a conflict of ids only the columns the payload
  // carried, and the sync status where the table has that column.
  kUpsert,
  // The row of the item id deleted, then the record inserted whole; columns
  // the table lacks are left out (a table the sidecar made on its file).
  kReplace,
  // INSERT OR REPLACE of the record under its own key, whatever the
  // operation: the type has no delete.
  kReplaceByKey,
};

// An owned record of any type.
using AnyRecord = std::unique_ptr<void, void (*)(void*)>;

// A record type as an item type names it: its field table and how to make an
// empty one.
struct RecordKind {
  const RecordSpec& (*fields)() = nullptr;
  AnyRecord (*make)() = nullptr;
};

template <class R>
AnyRecord make_record() {
  return AnyRecord(new R{}, [](void* p) { delete static_cast<R*>(p); });
}

template <class R>
inline constexpr RecordKind kRecord{&record_spec<R>, &make_record<R>};

struct ItemType {
  std::string_view name;   // "task", on the wire
  std::string_view table;  // never taken from the wire
  // Whether a pending local change of the row may keep it from the pulled
  // record (see the sync apply).
  bool conflict_check = true;
  Write write = Write::kUpsert;
  RecordKind record;
  // Whether the apply brings the payload to its record's shape
  // (prepare_pulled_payload) before reading it; when not, it is read as it came.
  bool apply_prepares = true;
  // Names the type in the message of a payload its reader refuses:
  // "Failed to parse {what} payload: ...".
  std::string_view what;
  // The payload key of the time the record was last changed.
  std::string_view changed_at = "updated_at";
  // The type's own conversion of a pulled payload object, run by
  // prepare_pulled_payload after the fills common to records with an id.
  void (*prepare)(nlohmann::json::object_t& payload) = nullptr;
  // A conversion the apply runs on the payload before anything else.
  void (*before_apply)(nlohmann::json& payload) = nullptr;
};

std::span<const ItemType> item_types();
// Nothing for a type outside the table.
const ItemType* find_item_type(std::string_view name);

// A pulled payload read into a record of its type as the sync apply reads it:
// the type's own conversion, the shape of its record when the type asks for
// it, then its field table. The payload is changed on the way. A payload the
// reader refuses is the error "Failed to parse {what} payload: ...".
base::Result<AnyRecord> read_pulled_record(const ItemType& type, std::string_view item_id,
                                           nlohmann::json& payload);

// Whether the type's record carries an `id` of its own (its primary key),
// which pulled items give as their `item_id`.
bool has_item_id(const ItemType& type);

}  // namespace velquin::records
