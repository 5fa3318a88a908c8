// EnvironmentRepository: named sets of variables. With an encryption key the
// variables are sealed at rest (AES-256-GCM, package crypto); without one, as
// the router builds it, they are stored as plain JSON text. Built and owned
// by the router's set-up (WorkbenchHandlers); holds the shared Manager and
// the key, both fixed at construction; safe to call from many request threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/workbench.hpp"

namespace velquin::repository {

class EnvironmentRepository {
 public:
  EnvironmentRepository(database::Manager& db, std::string encryptionKey)
      : db(db), encryptionKey(std::move(encryptionKey)) {}

  // By name; no rows gives an empty list. With a key, each text is opened;
  // one that does not open (a row stored in plain) is returned as stored.
  base::Result<std::vector<models::Environment>> GetAll(const std::string& userID) const;
  // Missing variables store "[]". The record returned, and queued for sync,
  // carries the variables as JSON also when the row holds them sealed: the
  // seal protects the file, the record's contract stays JSON.
  base::Result<models::Environment> Create(const std::string& userID,
                                           const models::EnvironmentInput& input) const;
  // "environment not found" when there is no such row.
  base::Result<models::Environment> Update(const std::string& id,
                                           const models::EnvironmentInput& input) const;
  base::Status Delete(const std::string& id) const;

 private:
  base::Result<std::string> storedVariables(const models::EnvironmentInput& input) const;
  base::Result<models::Environment> write(const std::string& op, const std::string& query,
                                          const base::sql::Args& args,
                                          const std::string& plain) const;

  database::Manager& db;
  const std::string encryptionKey;
};

std::unique_ptr<EnvironmentRepository> NewEnvironmentRepository(database::Manager& db,
                                                                std::string encryptionKey = "");

}  // namespace velquin::repository
