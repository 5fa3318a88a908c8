# The workbench's collection, environment, example and workspace handlers.
add_library(velquin_api_workbench STATIC
  collection_handler.cpp
  environment_handler.cpp
  example_handler.cpp
  workbench_routes.cpp
  workspace_handler.cpp
)
target_include_directories(velquin_api_workbench PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_workbench PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_api_workbench PUBLIC velquin_api_common velquin_repository velquin_web)

velquin_add_test(workbench_test POSTGRES SOURCES workbench_test.cpp LIBS velquin_api velquin_api_workbench)
