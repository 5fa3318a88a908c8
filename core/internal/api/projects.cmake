# The project and task handlers with their routes, the task stream included.
add_library(velquin_api_projects STATIC
  project_handler.cpp
  project_routes.cpp
  task_handler.cpp
)
target_include_directories(velquin_api_projects PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_projects PRIVATE ${VELQUIN_WARNINGS})
# velquin_middleware for CanAccessProject, which task creation and update call.
target_link_libraries(velquin_api_projects PUBLIC velquin_api_common velquin_api_work
  velquin_work_repository velquin_middleware velquin_web)

velquin_add_test(projects_api_test POSTGRES SOURCES project_routes_test.cpp
  LIBS velquin_api_projects)
velquin_add_test(resource_authorization_test POSTGRES
  SOURCES middleware/resource_authorization_test.cpp
  LIBS velquin_middleware velquin_work_repository)
