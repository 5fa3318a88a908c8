#include "internal/api/importexport/export_handler.hpp"

#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"
#include "internal/import_export/importexport.hpp"

namespace velquin::api {

namespace {

namespace ie = importexport;

// The form nearly every stored list has, read without a document: a list of
// objects whose members are "key" and "value" texts without escapes and an
// "enabled" flag, each at most once. The enabled entries are given as views
// into `text`. False for anything else (nothing then counts), which the full
// reader decides.
bool plainStoredHeaders(std::string_view text, std::vector<ie::PostmanPairView>& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  auto eat = [&](char ch) {
    ws();
    if (i >= text.size() || text[i] != ch) return false;
    ++i;
    return true;
  };
  auto plainText = [&](std::string_view& v) {
    if (!eat('"')) return false;
    const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
    if (quote == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    v = text.substr(i, end - i);
    i = end + 1;
    bool ascii = true;
    for (const char ch : v) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\\' || c < 0x20) return false;
      ascii = ascii && c < 0x80;
    }
    return ascii || base::IsValidUTF8(v);
  };
  if (!eat('[')) return false;
  ws();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    do {
      if (!eat('{')) return false;
      ie::PostmanPairView h;
      bool enabled = false;
      bool seenKey = false, seenValue = false, seenEnabled = false;
      ws();
      if (i < text.size() && text[i] == '}') {
        ++i;
      } else {
        do {
          std::string_view name;
          if (!plainText(name) || !eat(':')) return false;
          ws();
          if (name == "key" || name == "value") {
            bool& seen = name == "key" ? seenKey : seenValue;
            if (seen || !plainText(name == "key" ? h.Key : h.Value)) return false;
            seen = true;
          } else if (name == "enabled" && !seenEnabled) {
            seenEnabled = true;
            if (text.substr(i, 4) == "true") {
              enabled = true;
              i += 4;
            } else if (text.substr(i, 5) == "false") {
              i += 5;
            } else {
              return false;
            }
          } else {
            return false;
          }
        } while (eat(','));
        if (!eat('}')) return false;
      }
      if (enabled) out.push_back(h);
    } while (eat(','));
    if (!eat(']')) return false;
  }
  ws();
  return i == text.size();
}

// The enabled headers of a stored list, as views into `text` or into
// `owned`; a stored list that is not a JSON list gives none.
void storedHeaders(std::string_view text, std::vector<InternalHeader>& owned,
                   std::vector<ie::PostmanPairView>& out) {
  out.clear();
  if (plainStoredHeaders(text, out)) return;
  out.clear();
  owned.clear();
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_array()) return;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    auto enabled = e.find("enabled");
    if (enabled == e.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    auto textOf = [&e](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    owned.push_back({textOf("key"), textOf("value"), true});
  }
  for (const auto& h : owned) out.push_back({h.Key, h.Value});
}

// What of an export may wait unwritten for its client.
constexpr size_t kMaxUnsentBytes = 1 << 20;

bool safeFilenameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '_' || ch == '-';
}

}  // namespace

std::unique_ptr<ExportHandler> NewExportHandler(repository::CollectionRepository& collectionRepo,
                                                repository::RequestRepository& requestRepo) {
  return std::make_unique<ExportHandler>(collectionRepo, requestRepo);
}

std::string sanitizeFilename(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  bool inRun = false;
  for (char ch : trimmed) {
    if (safeFilenameChar(ch)) {
      out.push_back(ch);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "collection";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

void ExportHandler::ExportCollection(web::Context& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return Fail(c, 400, "Collection ID required");
  auto col = collectionRepo.GetByID(id);
  if (!col) return Fail(c, 404, "Collection not found");
  const std::string userID = caller::CallerOrQueryUser(c);
  if (userID.empty()) return Fail(c, 400, "user_id is required");
  // The requests are read by collection id alone: another user's collection
  // must not be readable by naming its id.
  if (col->UserID != userID) return Fail(c, 404, "Collection not found");
  auto all = collectionRepo.GetAll(userID);
  if (!all) return Fail(c, 500, "Failed to fetch collections");

  // Sent as it is written: a large collection is never held whole. The plan
  // is checked before a byte is written, so a failure still answers 500.
  c.Header("Content-Type", web::kJSONContentType);
  c.Header("Content-Disposition",
           "attachment; filename=\"" + sanitizeFilename(col->Name) + ".json\"");
  web::BodyWriter& body = c.BeginBody(200, web::kJSONContentType);
  // A slow client holds this request's thread, not the file.
  body.LimitUnsent(kMaxUnsentBytes);
  ie::PostmanWriter file({col->ID, col->Name, std::string(ie::kSchemaV21)}, body.Buffer());
  if (auto st = buildPostmanItemRecursive(*col, *all, file, &body); !st) {
    if (!body.Cancel()) return;  // pieces left already: the connection is cut
    c.Header("Content-Type", "");
    c.Header("Content-Disposition", "");
    return Fail(c, 500, "Failed to export collection: " + st.error().text());
  }
  file.Close();
}

struct ExportHandler::RequestScratch {
  std::vector<InternalHeader> headers;
  std::vector<ie::PostmanPairView> headerViews;
  std::vector<ie::PostmanUrlEncoded> pairs;
  std::vector<ie::PostmanPairView> pairViews;
};

base::Status ExportHandler::buildPostmanItemRecursive(const models::Collection& col,
                                                      const std::vector<models::Collection>& all,
                                                      ie::PostmanWriter& out,
                                                      web::BodyWriter* pieces) const {
  std::unordered_map<std::string_view, std::vector<const models::Collection*>> children;
  for (const auto& c : all) {
    if (c.ParentID.Valid) children[c.ParentID.String].push_back(&c);
  }
  // The walk is planned whole first: a loop or a tree too deep fails the
  // export before a byte is written. Each collection has one parent, so
  // meeting one twice means the walk came back round a loop.
  struct Step {
    const models::Collection* at;
    bool opens;  // else it closes: the collection's requests, then its end
  };
  std::vector<Step> steps;
  std::unordered_set<std::string_view> seen;
  auto plan = [&](auto& self, const models::Collection& at, int depth) -> base::Status {
    if (!seen.insert(at.ID).second) {
      return base::fail("the folders loop back to \"" + at.Name + "\"");
    }
    if (depth > ie::kMaxFolderDepth) {
      return base::fail("folders nested deeper than " + std::to_string(ie::kMaxFolderDepth) +
                        " levels");
    }
    steps.push_back({&at, true});
    if (auto it = children.find(at.ID); it != children.end()) {
      for (const auto* child : it->second) {
        if (auto st = self(self, *child, depth + 1); !st) return st;
      }
    }
    steps.push_back({&at, false});
    return {};
  };
  if (auto st = plan(plan, col, 0); !st) return st;

  // The collection itself is the file: its items go into the top-level list.
  // Every collection's requests are written at its close, all of them read
  // in one pass; `next` is the first step not yet written.
  std::vector<std::string> ids;
  std::vector<size_t> closeAt;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].opens) {
      ids.push_back(steps[i].at->ID);
      closeAt.push_back(i);
    }
  }
  size_t next = 0;
  bool gone = false;
  auto writeUpTo = [&](size_t end) {
    for (; next < end; ++next) {
      const auto& step = steps[next];
      const bool isRoot = step.at == &col;
      if (step.opens) {
        if (!isRoot) out.BeginFolder(step.at->Name);
        continue;
      }
      if (!isRoot) out.EndFolder();
    }
  };
  // Where the requests of the collection being written begin: a read that
  // fails gives the collection no requests.
  std::optional<size_t> current;
  auto mark = out.Position();
  auto reach = [&](size_t i) {
    if (current == i) return;
    writeUpTo(closeAt[i]);
    current = i;
    mark = out.Position();
    next = closeAt[i];  // its close is written once its requests are
  };
  // A collection read again, or whose read failed, loses what was written
  // of its requests.
  auto drop = [&](size_t i) {
    reach(i);
    if (current == i) out.Rewind(mark);
  };
  // What is written leaves only between reads, never while one holds the
  // database: the read pauses at the start of a collection once the text
  // before it has grown to holdBytes (never at the first collection of a
  // read, so that each read moves on), and a collection whose own text
  // passes that is dropped and written again the large way, leaving as it
  // is written. Without `pieces` everything stays in `out`.
  auto flush = [&] {
    if (pieces && !pieces->Flush()) gone = true;  // the client is gone
    return !gone;
  };
  RequestScratch scratch;
  size_t from = 0;  // the first collection not read yet
  while (from < ids.size() && !gone) {
    std::optional<size_t> pause, large;
    auto st = requestRepo.EachForExportIn(
        std::span<const std::string>(ids).subspan(from),
        [&](size_t j, const repository::ExportedRequest& r) {
          const size_t i = from + j;
          if (pieces && i > from && current != i && out.Position().size >= holdBytes) {
            pause = i;
            return false;
          }
          reach(i);
          if (pieces && out.Position().size - mark.size >= holdBytes) {
            large = i;
            return false;
          }
          mapRequestToPostman(r.Name, r, scratch, out);
          return true;
        },
        [&](size_t j) { drop(from + j); }, [&](size_t j, const base::Error&) { drop(from + j); });
    if (!st) return st;
    if (pause) {
      from = *pause;
      flush();
    } else if (large) {
      drop(*large);
      if (!flush()) break;
      size_t given = 0;
      st = requestRepo.EachForExportLarge(ids[*large], [&](const repository::ExportedRequest& r) {
        mapRequestToPostman(r.Name, r, scratch, out);
        ++given;
        return flush();
      });
      // A read that fails before anything of it was written gives the
      // collection no requests, as any read that fails; later the text is
      // not whole.
      if (!st && given > 0) return st;
      from = *large + 1;
    } else {
      from = ids.size();
    }
  }
  writeUpTo(steps.size());
  return {};
}

namespace {

// "a=1&b=x%20y" as its pairs, decoded; empty pieces dropped.
std::vector<ie::PostmanUrlEncoded> urlencodedPairs(std::string_view text) {
  std::vector<ie::PostmanUrlEncoded> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.push_back({ie::FormDecode(pair.substr(0, eq)),
                   eq == std::string_view::npos ? "" : ie::FormDecode(pair.substr(eq + 1)), ""});
  }
  return out;
}

}  // namespace

void ExportHandler::mapRequestToPostman(std::string_view name,
                                        const repository::ExportedRequest& req,
                                        RequestScratch& scratch, ie::PostmanWriter& out) const {
  ie::PostmanRequestView view;
  view.Method = req.Method;
  view.URL = req.URL;
  storedHeaders(req.Headers, scratch.headers, scratch.headerViews);
  view.Header = scratch.headerViews;
  std::optional<std::string> mode;
  if (req.BodyType) mode = ie::PostmanBodyMode(*req.BodyType);
  if (mode) {
    view.BodyMode = *mode;
    scratch.pairViews.clear();
    if (*mode == "urlencoded") {
      // The format's key/value list, so the pairs survive a round trip.
      scratch.pairs = req.BodyContent ? urlencodedPairs(*req.BodyContent)
                                      : std::vector<ie::PostmanUrlEncoded>{};
      for (const auto& p : scratch.pairs) scratch.pairViews.push_back({p.Key, p.Value});
      view.BodyUrlencoded = scratch.pairViews;
    } else if (req.BodyContent) {
      view.BodyRaw = *req.BodyContent;
    }
  }
  std::optional<std::string> authType;
  if (req.AuthType) authType = ie::PostmanAuthType(*req.AuthType);
  if (authType) view.AuthType = *authType;
  out.Request(name, view);
}

}  // namespace velquin::api
