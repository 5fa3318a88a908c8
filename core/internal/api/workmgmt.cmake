# The work-management handler: custom fields, views, automations, dashboard,
# time entries, notifications, relationships, documents and forms.
add_library(velquin_api_workmgmt STATIC
  work_management_handler.cpp
  workmgmt_routes.cpp
)
target_include_directories(velquin_api_workmgmt PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_workmgmt PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_api_workmgmt PUBLIC velquin_api_common velquin_api_work
  velquin_work_repository velquin_web)

velquin_add_test(workmgmt_api_test POSTGRES SOURCES work_management_handler_test.cpp
  LIBS velquin_api_workmgmt)
