// ExportHandler: writes one collection, its sub-collections and requests as
// a Postman v2.1 collection file for download, straight as text while the
// requests are read. Holds references to stores owned by
// ImportExportHandlers and keeps no state between calls, so it is safe to
// call from many request threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/import_export/postman.hpp"
#include "internal/models/request.hpp"
#include "internal/models/workbench.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

// One entry of a saved request's header list, as export reads it.
struct InternalHeader {
  std::string Key;
  std::string Value;
  bool Enabled = false;
};

class ExportHandler {
 public:
  // What an answer holds of its text before it lets it go (see
  // buildPostmanItemRecursive); a test may make it small.
  static constexpr size_t kHoldBytes = web::BodyWriter::kPieceBytes;

  ExportHandler(repository::CollectionRepository& collectionRepo,
                repository::RequestRepository& requestRepo, size_t holdBytes = kHoldBytes)
      : collectionRepo(collectionRepo), requestRepo(requestRepo), holdBytes(holdBytes) {}

  // GET /export/collection/:id, query `user_id`.
  void ExportCollection(web::Context& c);

  // Writes the collection's items: its sub-collections from `all` (in that
  // list's order) as folders, then its requests. Fails, before anything is
  // written, on a tree that loops or nests deeper than
  // importexport::kMaxFolderDepth; fails later, the text left unfinished,
  // only when the store gives requests out of its order (see
  // RequestRepository::EachForExportIn). With `pieces` (the answer `out`
  // writes into), what is written leaves between the reads, about
  // holdBytes at a time, and a collection with more text than that is read
  // and sent a batch at a time (RequestRepository::EachForExportLarge), so
  // the answer is never held whole; the writing stops early once the client
  // is gone, and a collection that fails to read after part of it left
  // fails the export (the answer is then cut).
  base::Status buildPostmanItemRecursive(const models::Collection& col,
                                         const std::vector<models::Collection>& all,
                                         importexport::PostmanWriter& out,
                                         web::BodyWriter* pieces = nullptr) const;

  // Method, URL, enabled headers, body mode with its raw text, auth type
  // only; `scratch` holds the texts the item's views point into.
  struct RequestScratch;
  void mapRequestToPostman(std::string_view name, const repository::ExportedRequest& req,
                           RequestScratch& scratch, importexport::PostmanWriter& out) const;

 private:
  repository::CollectionRepository& collectionRepo;
  repository::RequestRepository& requestRepo;
  const size_t holdBytes;
};

std::unique_ptr<ExportHandler> NewExportHandler(repository::CollectionRepository& collectionRepo,
                                                repository::RequestRepository& requestRepo);

// The download's file name without ".json": runs of characters other than
// ASCII letters, digits, ".", "_" and "-" become one "-", dots and dashes at
// the ends go, and an empty result is "collection".
std::string sanitizeFilename(std::string_view name);

}  // namespace velquin::api
