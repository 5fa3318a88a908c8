# Users, teams, the sign-in hand-off, access-key and administration routes.
add_library(velquin_api_accounts_extra STATIC
  accounts_extra_routes.cpp
  admin_handler.cpp
  user_handler.cpp
)
target_include_directories(velquin_api_accounts_extra PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_accounts_extra PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_api_accounts_extra PUBLIC velquin_access_keys velquin_repository
  velquin_middleware velquin_api_common velquin_web)

velquin_add_test(accounts_extra_test POSTGRES
  SOURCES accounts_extra_test.cpp
  LIBS velquin_api_accounts_extra velquin_handlers velquin_firebase_testing)
