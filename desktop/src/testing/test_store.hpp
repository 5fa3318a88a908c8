// Test aid for the shell's command tests: a local store on a fresh file with
// every migration run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/migrations.hpp"

namespace velquin::testing {

inline std::shared_ptr<store::LocalStore> open_store(const std::string& path) {
  auto conn = store::Connection::open(path);
  EXPECT_TRUE(conn) << conn.error().text();
  auto st = store::run_migrations(**conn);
  EXPECT_TRUE(st) << st.error().text();
  return std::make_shared<store::LocalStore>(std::move(*conn));
}

}  // namespace velquin::testing
