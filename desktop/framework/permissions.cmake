# The permission set. Included by each plugin folder that uses it (and by
# whoever else links it); the guard keeps it declared once.
include_guard(GLOBAL)

velquin_add_library(velquin_permissions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp LIBS velquin_framework_api)

velquin_add_test(velquin_permissions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp
  LIBS velquin_permissions)
