# The browser files built by npm from web/client (see build.mjs), and the
# about pages (about_pages.mjs). Each name in
# qx_web_client_outputs is a file below the build tree's web_client folder,
# "app/..." or "classic/..."; embed_files.cmake embeds them beside the
# committed files of web/files. A build runs npm only when an output is
# missing or older than the project's files.

find_program(QX_NPM npm REQUIRED)
find_program(QX_NODE node REQUIRED)

set(qx_web_client_dir ${CMAKE_SOURCE_DIR}/web/client)
set(qx_web_client_out ${CMAKE_BINARY_DIR}/web_client)
# The npm packages the build installs, in the build tree (node_modules below it).
set(qx_web_client_npm ${CMAKE_BINARY_DIR}/web_client_npm)
set(qx_web_client_outputs
  classic/jquery-1.8.3.min.js
  app/index.html
  app/layout.json
  app/css/styles.css
  app/css/styles_ruk.css
  app/css/styles_talvern.css
  app/css/styles_qiv.css
  app/fonts/fa-solid-900.eot
  app/fonts/fa-solid-900.svg
  app/fonts/fa-solid-900.ttf
  app/fonts/fa-solid-900.woff
  app/fonts/fa-solid-900.woff2
  app/images/logo.svg
  app/images/logo_talvern.svg
  app/js/dynamic-min.js
  app/js/encoding.js
  app/js/objectsloader-min.js
)

list(TRANSFORM qx_web_client_outputs PREPEND ${qx_web_client_out}/ OUTPUT_VARIABLE qx_web_client_paths)
file(GLOB_RECURSE qx_web_client_sources CONFIGURE_DEPENDS ${qx_web_client_dir}/src/*)
add_custom_command(
  OUTPUT ${qx_web_client_paths}
  COMMAND ${CMAKE_COMMAND} -DCLIENT_DIR=${qx_web_client_dir} -DNPM_DIR=${qx_web_client_npm}
          -DOUT=${qx_web_client_out} -DNPM=${QX_NPM} -DNODE=${QX_NODE} -P ${qx_web_client_dir}/npm_build.cmake
  DEPENDS ${qx_web_client_dir}/package.json ${qx_web_client_dir}/package-lock.json ${qx_web_client_dir}/.npmrc
          ${qx_web_client_dir}/build.mjs ${qx_web_client_dir}/npm_build.cmake ${qx_web_client_sources}
  COMMENT "Building the browser files with npm"
  VERBATIM)

# The about pages of the classic table, with the notices of the libraries the
# program links (from their Debian packages' copyright files) and of those it
# serves (from the npm packages, which the npm build installs first). The
# depfile lists every file the pages were made from.
set(qx_web_about_pages classic/AboutQuendrixDecoder.html classic/AboutQuendrixEncoder.html)
list(TRANSFORM qx_web_about_pages PREPEND ${qx_web_client_out}/ OUTPUT_VARIABLE qx_web_about_paths)
add_custom_command(
  OUTPUT ${qx_web_about_paths}
  COMMAND ${QX_NODE} ${qx_web_client_dir}/about_pages.mjs ${qx_web_client_out} --version ${PROJECT_VERSION}
          --modules ${qx_web_client_npm}/node_modules
          --boost-package libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev
          --depfile ${qx_web_client_out}/about_pages.d
  DEPENDS ${qx_web_client_dir}/about_pages.mjs ${qx_web_client_paths}
  DEPFILE ${qx_web_client_out}/about_pages.d
  COMMENT "Writing the about pages"
  VERBATIM)
list(APPEND qx_web_client_outputs ${qx_web_about_pages})

# The modern client's scripts and the pinned versions, under node's own test
# runner. They read the npm project's packages, so they run after a build.
add_test(NAME web_client_node COMMAND ${QX_NODE} --test ${qx_web_client_dir}/test/)
set_tests_properties(web_client_node PROPERTIES LABELS web)
