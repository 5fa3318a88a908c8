# The Postman import and export handlers.
add_library(velquin_api_importexport STATIC
  export_handler.cpp
  import_handler.cpp
  importexport_routes.cpp
)
target_include_directories(velquin_api_importexport PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_importexport PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_api_importexport PUBLIC velquin_api_common velquin_repository
  velquin_importexport velquin_web)

velquin_add_test(importexport_handler_test POSTGRES SOURCES importexport_handler_test.cpp
  LIBS velquin_api_importexport velquin_requestprep)
