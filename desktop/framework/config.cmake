# The application context, the embedded asset table and the build step that
# turns an interface folder into a table. Included by desktop/framework/CMakeLists.txt.

velquin_add_library(velquin_framework_context
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context.cpp LIBS nlohmann_json::nlohmann_json)

velquin_add_library(velquin_assets SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets.cpp LIBS PkgConfig::BROTLI)

# The generator: every file of a folder, brotli-compressed, behind a perfect hash.
add_executable(velquin_embed_assets ${CMAKE_CURRENT_LIST_DIR}/tools/embed_assets.cpp)
target_include_directories(velquin_embed_assets PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(velquin_embed_assets PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# velquin_asset_table(TARGET DIR FUNCTION): a static library defining
# `const AssetTable& FUNCTION()` over every file under DIR. The source is
# regenerated when a file of DIR changes (or one is added: CONFIGURE_DEPENDS)
# and rewritten only when its content changes.
function(velquin_asset_table target dir function)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND velquin_embed_assets ${dir} ${out} ${function}
    DEPENDS velquin_embed_assets ${inputs}
    COMMENT "Embedding ${dir} as ${function}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC velquin_assets)
endfunction()

# The interface the shell embeds.
velquin_asset_table(velquin_dist_assets ${CMAKE_SOURCE_DIR}/dist velquin::framework::dist_assets)

velquin_asset_table(velquin_assets_testdata ${CMAKE_CURRENT_LIST_DIR}/testdata/assets
  velquin::framework::test_assets)
velquin_asset_table(velquin_assets_testdata_noindex ${CMAKE_CURRENT_LIST_DIR}/testdata/assets_noindex
  velquin::framework::test_assets_noindex)
velquin_add_test(framework_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp
  LIBS velquin_assets_testdata velquin_assets_testdata_noindex velquin_dist_assets
       velquin_framework_context velquin_base OpenSSL::Crypto)
target_compile_definitions(framework_config_test PRIVATE
  VELQUIN_EMBED_ASSETS="$<TARGET_FILE:velquin_embed_assets>"
  VELQUIN_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
add_dependencies(framework_config_test velquin_embed_assets)
