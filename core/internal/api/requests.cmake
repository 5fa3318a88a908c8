# Saved requests, history, single-request execution and the collection runner.
# The tests run the store-facing routes on SQLite and on PostgreSQL.
add_library(velquin_api_requests STATIC
  request_handler.cpp
  request_routes.cpp
  runner_handler.cpp
)
target_include_directories(velquin_api_requests PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_requests PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_api_requests PUBLIC velquin_api_common velquin_repository velquin_requestprep
  velquin_httpclient velquin_script velquin_web)

velquin_add_test(requests_test POSTGRES
  SOURCES request_handler_test.cpp runner_handler_test.cpp
  LIBS velquin_api_requests)
