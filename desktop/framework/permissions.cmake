# The permission set. Included by each plugin folder that uses it (and by
# whoever else links it); the guard keeps it declared once.
include_guard(GLOBAL)

add_library(velquin_permissions STATIC ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp)
target_compile_options(velquin_permissions PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_permissions PUBLIC velquin_framework_api)

velquin_add_test(velquin_permissions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp
  LIBS velquin_permissions)
