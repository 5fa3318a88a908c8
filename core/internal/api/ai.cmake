# The AI documentation handler. Its default endpoint is a setting of the
# build; there is no default key.
set(VELQUIN_AI_DEFAULT_API_URL "" CACHE STRING "Chat-completions endpoint used when AI_API_URL is unset (empty: none)")

add_library(velquin_api_ai STATIC ai_handler.cpp)
target_include_directories(velquin_api_ai PUBLIC ${CMAKE_SOURCE_DIR}/core)
target_compile_options(velquin_api_ai PRIVATE ${VELQUIN_WARNINGS})
target_compile_definitions(velquin_api_ai PRIVATE "VELQUIN_AI_DEFAULT_API_URL=\"${VELQUIN_AI_DEFAULT_API_URL}\"")
target_link_libraries(velquin_api_ai PUBLIC velquin_web velquin_httpclient velquin_base)

velquin_add_test(ai_handler_test SOURCES ai_handler_test.cpp LIBS velquin_api_ai)
