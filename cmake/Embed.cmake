# Turns files into C++ sources at build time (tools/embed.cpp).

add_executable(orsel_embed_tool ${CMAKE_SOURCE_DIR}/tools/embed.cpp)
target_link_libraries(orsel_embed_tool PRIVATE PkgConfig::PIXBUF)

function(_orsel_embed out_var mode symbol input tag)
  string(REPLACE "::" "_" stem "${symbol}")
  set(output "${CMAKE_BINARY_DIR}/embedded/${stem}_${tag}.cpp")
  get_filename_component(abs "${input}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  set(depends "${abs}")
  if(mode STREQUAL "assets")
    file(GLOB_RECURSE depends CONFIGURE_DEPENDS "${abs}/*")
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND orsel_embed_tool ${mode} "${output}" "${symbol}" "${abs}" ${ARGN}
    DEPENDS orsel_embed_tool ${depends}
    COMMENT "Embedding ${input}"
    VERBATIM)
  set_source_files_properties("${output}" PROPERTIES INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/tools")
  set(${out_var} ${${out_var}} "${output}" PARENT_SCOPE)
endfunction()

# The generated file name carries a hash of the input path, so one symbol can be embedded from
# different files for different programs.
function(orsel_embed_text out_var symbol input)
  string(MD5 tag "${input}")
  string(SUBSTRING "${tag}" 0 8 tag)
  _orsel_embed(result text "${symbol}" "${input}" ${tag})
  set(${out_var} ${${out_var}} ${result} PARENT_SCOPE)
endfunction()

function(orsel_embed_rgba out_var symbol input width height)
  _orsel_embed(result rgba "${symbol}" "${input}" ${width} ${width} ${height})
  set(${out_var} ${${out_var}} ${result} PARENT_SCOPE)
endfunction()

function(orsel_embed_assets out_var symbol dir)
  string(MD5 tag "${dir}")
  string(SUBSTRING "${tag}" 0 8 tag)
  _orsel_embed(result assets "${symbol}" "${dir}" ${tag})
  set(${out_var} ${${out_var}} ${result} PARENT_SCOPE)
endfunction()
