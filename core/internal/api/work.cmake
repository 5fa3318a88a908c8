# The work manager's handler bodies: for now the task and notification event streams.
add_library(velquin_api_work STATIC stream_handlers.cpp)
target_include_directories(velquin_api_work PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_work PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_api_work PUBLIC velquin_api_common velquin_realtime velquin_web Threads::Threads)

velquin_add_test(work_stream_test SOURCES stream_handlers_test.cpp
  LIBS velquin_api_work velquin_work_repository)
