# The mock-server handler: its management routes and the mock calls.
add_library(velquin_api_mock STATIC
  mock_handler.cpp
  mock_routes.cpp
)
target_include_directories(velquin_api_mock PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_mock PRIVATE ${VELQUIN_WARNINGS})
# velquin_api_workbench for the environments' owner rule, which mock servers share.
target_link_libraries(velquin_api_mock PUBLIC velquin_api_common velquin_api_workbench
  velquin_repository velquin_requestprep velquin_database velquin_web)

velquin_add_test(mock_handler_test POSTGRES SOURCES mock_handler_test.cpp LIBS velquin_api_mock)
